#pragma once
// The desktop's top-level windows, whichever program owns them (X11 here): listing them with their
// titles and processes, placing, restyling, hiding and closing them, and the layout of the screens.
// Safe from any thread; every call is short and talks to the display server on a connection of its own.
#include <string>
#include <vector>

namespace vt::platform {

using WindowId = unsigned long;

struct DesktopWindow {
  WindowId id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8), else WM_NAME; empty when none
  long pid = 0;       // the process the window names as its owner (_NET_WM_PID); 0 when none
  bool shown = false; // mapped and viewable
};

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Whether a display can be reached (so that windows can be listed and made).
bool desktopAvailable();

// The windows whose owner is one of `pids` (all windows when `pids` is empty): the window manager's
// client list, or the root's children where no window manager keeps one. Empty without a display.
std::vector<DesktopWindow> desktopWindows(const std::vector<long>& pids = {});

// The window's outer rectangle in screen coordinates; false when it is gone.
bool desktopWindowRect(WindowId w, ScreenRect& out);

// Moves and sizes the window and puts it on top of the others.
void placeDesktopWindow(WindowId w, int x, int y, int width, int height);

// Keeps the window above the others (or not), sets its opacity (40 to 255; 255 is opaque) and whether
// pointer input passes through it to the windows below.
void styleDesktopWindow(WindowId w, bool above, int alpha, bool clickThrough);

// Hides the window (it leaves the screen but keeps running) or shows it again, above the others.
void showDesktopWindow(WindowId w, bool on);

// Asks the window to close, as its close button would.
void closeDesktopWindow(WindowId w);

struct ScreenLayout {
  ScreenRect all;                 // the bounding rectangle of every screen
  ScreenRect primary;             // the primary screen
  std::vector<ScreenRect> screens;  // each monitor (the primary first)
};
// False without a display.
bool screenLayout(ScreenLayout& out);

}  // namespace vt::platform
