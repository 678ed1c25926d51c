#include "windows/windowrules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/http.h"

namespace vt {

bool openableAddress(const std::string& url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

WinAction winActionOf(const std::string& name) {
  if (name == "max") return WinAction::max;
  if (name == "min") return WinAction::min;
  if (name == "close") return WinAction::close;
  if (name == "drag") return WinAction::drag;
  if (name == "top") return WinAction::top;
  if (name == "topleft") return WinAction::topLeft;
  if (name == "topright") return WinAction::topRight;
  return WinAction::none;
}

std::string originOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = toLower(url.substr(0, colon));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  if (url.compare(colon + 1, 2, "//") != 0) return {};
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information never counts towards the origin, and an "@" in it must not fool the check.
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return {};
  return scheme + "://" + toLower(authority);
}

NavDecision mainNavigation(const std::string& appOrigin, const std::string& url, bool newWindow, bool userGesture) {
  NavDecision d;
  bool own = !appOrigin.empty() && originOf(url) == appOrigin;
  bool inPage = url.starts_with("about:") || url.starts_with("data:") || url.starts_with("blob:");
  if (newWindow) {
    // No second window: an outside address goes to the default browser, anything else is dropped.
    d.openOutside = !own && openableAddress(url);
    return d;
  }
  if (own || inPage) {
    d.allow = true;
    return d;
  }
  if (url.starts_with("mailto:")) {
    d.openOutside = userGesture;
    return d;
  }
  if (url.starts_with("http://") || url.starts_with("https://")) {
    // A click that leaves the program's pages opens the default browser. Loads that no click asked
    // for (frames of the page) stay in the window.
    if (userGesture) {
      d.openOutside = true;
      return d;
    }
    d.allow = true;
    return d;
  }
  return d;  // file:, javascript: and other schemes never load
}

bool overlaySizeOK(int width, int height) { return width >= 120 && width <= 4000 && height >= 50 && height <= 3000; }

bool overlayRectOK(int width, int height) { return width >= 120 && width <= 6000 && height >= 50 && height <= 4000; }

bool intArg(const nlohmann::json& args, std::size_t i, int& out) {
  if (!args.is_array() || i >= args.size() || !args[i].is_number()) return false;
  double v = args[i].get<double>();
  if (!std::isfinite(v) || v < -1e9 || v > 1e9) return false;
  out = static_cast<int>(std::lround(v));
  return true;
}

OverlayLook overlayLookOf(const std::string& url) {
  OverlayLook look;
  // The query runs from the first "?" to the fragment; a "?" inside the fragment starts no query.
  std::string_view rest(url);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  if (q == std::string_view::npos) return look;
  std::string_view raw = rest.substr(q + 1);
  for (auto& [k, v] : parseQuery(raw)) {
    if (k == "alpha") {
      char* end = nullptr;
      long a = std::strtol(v.c_str(), &end, 10);
      if (!v.empty() && end && *end == '\0' && a >= 0 && a <= 255) look.alpha = std::max<long>(a, 40);
    } else if (k == "lock") {
      look.lock = v == "1" || v == "true";
    }
  }
  return look;
}

std::string overlayWindowTitle(const std::string& widget) { return "Vantor overlay \xC2\xB7 " + widget; }

}  // namespace vt
