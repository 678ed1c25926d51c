#include "windows/overlay_rules.h"

#include <charconv>
#include <cmath>

#include "windows/windowrules.h"

namespace vt {

namespace {

struct sizeEntry {
  std::string_view name;
  int width, height;
};
constexpr sizeEntry kSizes[] = {
    {"flag", 520, 90},      {"dash", 560, 230},      {"timing", 440, 190},   {"map", 440, 480},
    {"relative", 600, 380}, {"fuel", 420, 220},      {"engine", 320, 260},   {"tyres", 420, 260},
    {"inputs", 560, 210},   {"standings", 720, 440}, {"radar", 260, 300},    {"boost", 360, 170},
    {"telemetry", 420, 300}, {"compare", 680, 320},  {"gg", 280, 300},       {"deltabar", 520, 90},
    {"stats", 420, 220},    {"pit", 440, 260},       {"sectors", 560, 150},  {"gaps", 560, 260},
    {"incidents", 380, 300}, {"coach", 520, 200},    {"brakes", 480, 170},   {"radio", 420, 230},
};

// The order that gives each widget its loopback host (its place plus 2).
constexpr std::string_view kHostOrder[] = {"flag",  "dash",      "timing",    "map",      "relative", "compare",
                                           "radar", "boost",     "inputs",    "fuel",     "engine",   "tyres",
                                           "standings", "telemetry", "gg",    "deltabar", "stats",    "pit",
                                           "sectors", "gaps",    "incidents", "coach",    "brakes",   "radio"};

}  // namespace

bool validWidget(std::string_view w, bool allowAll) {
  if (w == "*") return allowAll;
  if (w.size() < 2 || w.size() > 12) return false;
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

std::pair<int, int> defaultOverlaySize(std::string_view w) {
  for (auto& e : kSizes)
    if (e.name == w) return {e.width, e.height};
  return {460, 260};
}

int overlayHostNumber(std::string_view w) {
  for (size_t i = 0; i < std::size(kHostOrder); ++i)
    if (kHostOrder[i] == w) return static_cast<int>(i) + 2;
  return 250;
}

std::string overlayHost(std::string_view w) { return "127.0.0." + std::to_string(overlayHostNumber(w)); }

overlayReq namedOverlayRequest(const Config& c, const std::string& widget) {
  overlayReq r;
  r.widget = widget;
  auto [w, h] = defaultOverlaySize(widget);
  r.width = static_cast<int>(std::trunc(w * c.scale));
  r.height = static_cast<int>(std::trunc(h * c.scale));
  r.alpha = c.alpha;
  r.top = true;
  r.lock = c.effectiveLock();
  if (auto it = c.positions.find(widget); it != c.positions.end()) {
    r.x = it->second[0];
    r.y = it->second[1];
    r.width = it->second[2];
    r.height = it->second[3];
    r.hasPos = true;
  }
  return r;
}

void cascade(overlayReq& r, size_t open) {
  if (r.hasPos) return;
  r.x = r.y = 80 + 40 * static_cast<int>(std::min<size_t>(open, 1000));
}

bool overlayNameFromTitle(std::string_view title, std::string& name) {
  const std::string prefix = overlayWindowTitle("");
  auto at = title.find(prefix);
  if (at == std::string_view::npos) return false;
  std::string_view rest = title.substr(at + prefix.size());
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  auto cut = rest.find_first_of(" -");
  if (cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
  name.assign(rest);
  return true;
}

bool strictInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  int v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return false;
  out = v;
  return true;
}

std::vector<std::string> appOverlayArgs(const std::string& address, const overlayReq& r, const std::string& profileDir) {
  std::vector<std::string> a;
  if (!profileDir.empty()) a.push_back("--user-data-dir=" + profileDir);
  a.push_back("--no-first-run");
  a.push_back("--no-default-browser-check");
  a.push_back("--app=" + address);
  a.push_back("--window-size=" + std::to_string(r.width) + "," + std::to_string(r.height));
  if (r.hasPos) a.push_back("--window-position=" + std::to_string(r.x) + "," + std::to_string(r.y));
  return a;
}

std::vector<std::string> overlayProcessArgs(const std::string& address, const overlayReq& r) {
  return {"-overlay-window", r.widget, "-url", address, "-x", std::to_string(r.x), "-y", std::to_string(r.y),
          "-w", std::to_string(r.width), "-h", std::to_string(r.height)};
}

}  // namespace vt
