#pragma once
// The overlay manager's rules that need no window system: widget names, default sizes, the loopback
// host of each widget, the request that opens a widget, the cascade, reading an overlay's name from a
// window title, and the browser command line of the app-mode fallback.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"

namespace vt {

// A request to open or style one overlay.
struct overlayReq {
  std::string widget;  // widget name, or "*" for all (styling only)
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool hasPos = false;  // x, y (and the size) come from a saved rectangle
  int alpha = 255;
  bool top = true;
  bool lock = false;  // click-through (the effective lock)
};

// 2 to 12 lower-case ASCII letters, or "*" when `allowAll`.
bool validWidget(std::string_view w, bool allowAll);

// The widget's window size before scaling (460 by 260 for names without one of their own).
std::pair<int, int> defaultOverlaySize(std::string_view w);

// The last number of the widget's loopback address 127.0.0.n (each widget is an origin of its own).
int overlayHostNumber(std::string_view w);
std::string overlayHost(std::string_view w);

// The request that opens `widget` with these settings: the default size times the scale (truncated), or
// the saved rectangle; the settings' opacity and effective lock; always kept above.
overlayReq namedOverlayRequest(const Config& c, const std::string& widget);

// Places a request without a saved rectangle below and right of the `open` overlays already open.
void cascade(overlayReq& r, size_t open);

// The overlay's widget name in a window title: the text after "Vantor overlay · ", trimmed, and cut
// before the first blank or hyphen that is not its first character (a browser's " - Chromium" suffix).
// False when the title does not carry the overlay prefix.
bool overlayNameFromTitle(std::string_view title, std::string& name);

// A whole decimal integer within int's range ("+5", " 5", "5.0" and "" are not).
bool strictInt(std::string_view s, int& out);

// The arguments of an app-mode browser window showing an overlay, with its own profile folder.
std::vector<std::string> appOverlayArgs(const std::string& address, const overlayReq& r, const std::string& profileDir);

// The arguments of this program started as the overlay-window process.
std::vector<std::string> overlayProcessArgs(const std::string& address, const overlayReq& r);

}  // namespace vt
