#pragma once
// The program's main window and the browser fallback.
#include <string>

namespace vt {

// Runs the main window on `url` on the calling (main) thread. Returns true once the window has been
// shown and then closed; false when no window could be made (no display).
bool runMainWindow(const std::string& url, bool minimized);
// Asks the main window to show itself and come to the front; false when there is no main window.
// Safe from any thread: the work is queued onto the window's thread.
bool showMainWindow();
// Opens the app in a browser-like window (a Chromium app window when one is installed, else the
// default browser).
void openAppWindow(const std::string& url);
// Opens `url` with the user's default handler, without waiting.
void openExternal(const std::string& url);

}  // namespace vt
