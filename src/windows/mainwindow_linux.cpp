// The main window on Linux. Until the GTK window is in place, no window can be made, so start-up falls
// back to the browser.
#include "windows/mainwindow.h"

#include "platform/platform.h"

namespace vt {

bool runMainWindow(const std::string&, bool) { return false; }

bool showMainWindow() { return false; }

void openAppWindow(const std::string& url) { platform::openDefaultBrowser(url); }

}  // namespace vt
