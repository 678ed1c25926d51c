#pragma once
// The window module: the GTK and WebKitGTK code of the web windows and the open-file window, built as a
// shared module of its own ("vantor-windows.so" beside the executable) that the program loads with
// dlopen when it first needs a window. A program that never opens one (engine mode) never maps the
// toolkits, the web engine or the speech voices the web engine links.
//
// The program and the module meet through one table of functions, returned by the module's only
// exported symbol. Both sides are built from the same tree by the same compiler, so the table passes
// the C++ types of webwindow.h as they are; its version and the sizes it carries reject a module left
// over from another build.
#include <cstddef>

#include "platform/filepick.h"
#include "platform/webwindow.h"

namespace vt::platform {

// Raise whenever the table or a type it passes changes.
constexpr int kWindowModuleVersion = 3;

// The file name of the module, looked for beside the executable.
constexpr const char* kWindowModuleFile = "vantor-windows.so";

// The name of the module's entry point: `const WindowModule* vantor_window_module()`.
constexpr const char* kWindowModuleEntry = "vantor_window_module";

struct WindowModule {
  int version = kWindowModuleVersion;
  size_t optionsSize = sizeof(WebWindowOptions);
  size_t moduleSize = sizeof(WindowModule);

  bool (*initWindowing)();
  WebWindowPtr (*createWebWindow)(const WebWindowOptions& opt);
  void (*bindHostFunction)(const WebWindowPtr& w, const std::string& name, HostFunction fn);
  void (*addStartScript)(const WebWindowPtr& w, const std::string& js);
  void (*setNavigationFilter)(const WebWindowPtr& w, NavigationFilter fn);
  void (*navigate)(const WebWindowPtr& w, const std::string& url);
  void (*showWindow)(const WebWindowPtr& w, ShowMode mode);
  void (*hideWindow)(const WebWindowPtr& w);
  void (*presentWindow)(const WebWindowPtr& w);
  bool (*isMaximised)(const WebWindowPtr& w);
  void (*setMaximised)(const WebWindowPtr& w, bool on);
  void (*minimiseWindow)(const WebWindowPtr& w);
  void (*closeWindow)(const WebWindowPtr& w);
  bool (*windowAlive)(const WebWindowPtr& w);
  void (*beginMoveDrag)(const WebWindowPtr& w);
  void (*beginResizeDrag)(const WebWindowPtr& w, Edge edge);
  void (*moveResizeWindow)(const WebWindowPtr& w, int x, int y, int width, int height);
  void (*resizeWindow)(const WebWindowPtr& w, int width, int height);
  void (*raiseWindow)(const WebWindowPtr& w);
  unsigned long (*nativeWindowId)(const WebWindowPtr& w);
  void (*runWindowLoop)(const WebWindowPtr& w);
  void (*quitWindowLoop)();
  void (*dispatch)(std::function<void()> fn);
  void (*runAfter)(int ms, std::function<void()> fn);
  std::string (*glRenderer)();
  pickResult (*pickFile)(const std::string& title, const std::string& filterName,
                         const std::vector<std::string>& patterns, const std::string& folder);
};

using WindowModuleEntry = const WindowModule* (*)();

// The program's side: the table its window calls go to, once one is in use (the loaded module on Linux,
// the chosen kind of window on Windows); null before. webwindow.cpp forwards the calls on a window to it.
const WindowModule* activeWindowModule();

// The module's own implementations (inside the module only).
namespace gtk {
void dispatch(std::function<void()> fn);
pickResult pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder);
}  // namespace gtk

}  // namespace vt::platform
