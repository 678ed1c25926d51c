#pragma once
// The kinds of web window the Windows build can make, each a table of the window functions of
// webwindow.h (the same table as the Linux window module's). webwindow_windows.cpp takes the first kind
// that can make windows on this machine. Today that is Microsoft Edge's app windows; a WebView2 kind goes
// beside it (first in the list) without a change to any caller. Inside the Windows platform files only.
#include <string>

#include "platform/webwindow_module.h"

namespace vt::platform {

// A window of any kind: each kind derives its own window from this one.
struct WebWindow {
  virtual ~WebWindow() = default;
};

}  // namespace vt::platform

namespace vt::platform::win {

// Microsoft Edge app windows (msedge.exe --app=<address>). The table always runs the window thread's loop
// (dispatch, runAfter, runWindowLoop); its initWindowing is false when Edge is missing, and
// `edgeMissing` then says so.
const WindowModule* edgeWindows();
std::string edgeMissing();

// The Edge program: the first existing "Microsoft\Edge\Application\msedge.exe" under the folders named by
// ProgramFiles(x86), ProgramFiles and LocalAppData (in this order), else the one the system's App Paths
// name; empty when none.
std::string edgePath();

}  // namespace vt::platform::win
