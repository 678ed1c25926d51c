#include "access/tickets.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "access/clock.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace vt {

namespace {

constexpr auto kTicketLife = std::chrono::seconds(120);
constexpr size_t kTicketLen = 48;

std::mutex gTicketMu;
std::string gCookie;
std::unordered_map<std::string, AccessTime> gTickets;

const std::string& makeCookieLocked() {
  if (gCookie.empty()) gCookie = randHex(32);
  return gCookie;
}

}  // namespace

std::string randHex(int n) {
  std::string bytes(static_cast<size_t>(n), '\0');
  if (!platform::secureRandom(bytes.data(), bytes.size())) {
    // Without a secure random source nothing secret can be made; the process cannot go on safely.
    std::abort();
  }
  return hexEncode(bytes);
}

std::string localCookieValue() {
  std::lock_guard lock(gTicketMu);
  return makeCookieLocked();
}

bool hasLocalCookie() {
  std::lock_guard lock(gTicketMu);
  return !gCookie.empty();
}

bool isLocalCookie(std::string_view value) {
  std::lock_guard lock(gTicketMu);
  if (gCookie.empty()) return false;
  return constantTimeEquals(value, gCookie);
}

std::string localTicket() {
  std::lock_guard lock(gTicketMu);
  makeCookieLocked();
  AccessTime now = accessNow();
  for (auto it = gTickets.begin(); it != gTickets.end();) {
    it = it->second < now ? gTickets.erase(it) : std::next(it);
  }
  std::string t = randHex(static_cast<int>(kTicketLen / 2));
  gTickets[t] = now + kTicketLife;
  return t;
}

std::string withTicket(const std::string& address) {
  std::string out = address;
  if (size_t p = out.find("://"); p != std::string::npos && out.find('/', p + 3) == std::string::npos) {
    out += '/';
  }
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += "lt=";
  out += localTicket();
  return out;
}

bool useTicket(const std::string& ticket) {
  if (ticket.size() != kTicketLen) return false;
  std::lock_guard lock(gTicketMu);
  auto it = gTickets.find(ticket);
  if (it == gTickets.end()) return false;
  bool valid = accessNow() < it->second;
  gTickets.erase(it);
  return valid;
}

bool constantTimeEquals(std::string_view a, std::string_view b) { return crypto::equalConstantTime(a, b); }

size_t ticketCount() {
  std::lock_guard lock(gTicketMu);
  return gTickets.size();
}

void resetTickets() {
  std::lock_guard lock(gTicketMu);
  gTickets.clear();
  gCookie.clear();
}

}  // namespace vt
