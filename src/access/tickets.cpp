#include "access/tickets.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gTicketMu;
std::string gCookie;
std::unordered_map<std::string, Clock::time_point> gTickets;

std::string makeCookieLocked() {
  if (gCookie.empty()) gCookie = randHex(32);
  return gCookie;
}

}  // namespace

std::string randHex(int n) {
  static const char* hex = "0123456789abcdef";
  std::string bytes(static_cast<size_t>(n), '\0');
  if (!platform::secureRandom(bytes.data(), bytes.size())) {
    // Without a secure random source nothing secret can be made; the process cannot go on safely.
    std::abort();
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string localCookieValue() {
  std::lock_guard lock(gTicketMu);
  return makeCookieLocked();
}

bool hasLocalCookie() {
  std::lock_guard lock(gTicketMu);
  return !gCookie.empty();
}

std::string localTicket() {
  std::lock_guard lock(gTicketMu);
  makeCookieLocked();
  auto now = Clock::now();
  for (auto it = gTickets.begin(); it != gTickets.end();) {
    it = it->second < now ? gTickets.erase(it) : std::next(it);
  }
  std::string t = randHex(24);
  gTickets[t] = now + std::chrono::seconds(120);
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
  if (ticket.size() != 48) return false;
  std::lock_guard lock(gTicketMu);
  auto it = gTickets.find(ticket);
  if (it == gTickets.end()) return false;
  bool valid = Clock::now() < it->second;
  gTickets.erase(it);
  return valid;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vt
