#pragma once
#include "core/options.h"

namespace vt {

// Exit status of an overlay process whose window could not be made or whose page did not report
// itself ready in time; the overlay manager then falls back to a browser window.
inline constexpr int kOverlayCouldNotStart = 3;

// Runs one overlay window (overlay-window mode) and returns the process's exit status when it ends:
// 0 when its window ends, `kOverlayCouldNotStart` when it could not start.
//
// The window: "Vantor overlay · <widget>", frameless, kept above the others, out of the taskbar, never
// focused, see-through where the page is, at x, y with size w by h. Its address's query may carry
// "alpha" (opacity 40..255) and "lock=1" (click-through); "scale" is the page's own zoom.
int runOverlayProcess(const Options& o);

}  // namespace vt
