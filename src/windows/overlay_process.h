#pragma once
#include "core/options.h"

namespace vt {

// Exit status of an overlay process whose window could not be made or whose page did not report
// itself ready in time; the overlay manager then falls back to a browser window.
inline constexpr int kOverlayCouldNotStart = 3;

// Runs the overlay host (overlay-window mode) and returns the process's exit status when it ends.
//
// The host shows the overlay of its arguments and then every overlay its standard input asks for, each
// in a window of its own: "Vantor overlay · <widget>", frameless, kept above the others, out of the
// taskbar, never focused, see-through where the page is, at x, y with size w by h. An address's query
// may carry "alpha" (opacity 40..255) and "lock=1" (click-through); "scale" is the page's own zoom.
// All the windows' pages run in one web engine process.
//
// Its standard input carries one JSON object per line:
//   {"open": {"widget": w, "url": u, "x": x, "y": y, "w": width, "h": height}}  another overlay
//   {"close": w}                                                              closes w's window
//   {"hold": true}   the host stays when its last window closes, until its input ends
// and its standard output one JSON object per line for each window that ends:
//   {"closed": w}    closed (by its page, the user, the window manager or "close")
//   {"failed": w}    its page did not report itself ready in time (the window is closed)
// The host ends, when it is not held, with its last window: with status 0, or `kOverlayCouldNotStart`
// when that window could not start.
int runOverlayProcess(const Options& o);

}  // namespace vt
