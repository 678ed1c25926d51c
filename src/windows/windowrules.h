#pragma once
// The rules of the program's windows that do not depend on the windowing system: which addresses a
// page may hand to the default browser, the title-bar actions, the overlay size limits and the
// overlay look asked for in its address.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

// gnOpen: only http, https and mailto addresses (exact, case-sensitive prefixes) leave the window.
bool openableAddress(const std::string& url);

// gnWin actions of the page's own title bar.
enum class WinAction { none, max, min, close, drag, top, topLeft, topRight };
WinAction winActionOf(const std::string& name);

// "scheme://host[:port]" of an absolute http(s)-like address, scheme and host in lower case; empty
// when the address has no host.
std::string originOf(const std::string& url);

// What the main window does with a navigation of its view (see `mainNavigation`).
struct NavDecision {
  bool allow = false;       // let the view load it
  bool openOutside = false;  // hand it to the default browser
};
// Pages of the program's own origin load in the window; a click that leads elsewhere opens the
// default browser (http, https, mailto) and stays out of the window; new windows never open here.
NavDecision mainNavigation(const std::string& appOrigin, const std::string& url, bool newWindow, bool userGesture);

// Overlay window size limits: gnSize and gnRect (width by height, inclusive).
bool overlaySizeOK(int width, int height);
bool overlayRectOK(int width, int height);

// Argument `i` of a page call as an integer: a finite number, rounded. False when absent or no number.
bool intArg(const nlohmann::json& args, std::size_t i, int& out);

// The overlay's look, read from its address's query: "alpha" (opacity 40..255; lower values are raised
// to 40, anything unreadable keeps 255) and "lock" ("1" or "true": click-through).
struct OverlayLook {
  int alpha = 255;
  bool lock = false;
};
OverlayLook overlayLookOf(const std::string& url);

// "Vantor overlay · " followed by the widget name.
std::string overlayWindowTitle(const std::string& widget);

}  // namespace vt
