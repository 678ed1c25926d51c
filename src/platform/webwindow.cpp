// The web window calls that are the same on every system: each call on a window goes to the table of
// the window functions in use (activeWindowModule: the loaded module on Linux, the chosen kind of window
// on Windows). A window exists only once that table made it, so these calls never load or choose one.
#include "platform/webwindow.h"

#include <cctype>

#include "platform/filepick.h"
#include "platform/webwindow_module.h"

namespace vt::platform {

void bindHostFunction(const WebWindowPtr& w, const std::string& name, HostFunction fn) {
  if (auto m = activeWindowModule()) m->bindHostFunction(w, name, std::move(fn));
}
void addStartScript(const WebWindowPtr& w, const std::string& js) {
  if (auto m = activeWindowModule()) m->addStartScript(w, js);
}
void setNavigationFilter(const WebWindowPtr& w, NavigationFilter fn) {
  if (auto m = activeWindowModule()) m->setNavigationFilter(w, std::move(fn));
}
void navigate(const WebWindowPtr& w, const std::string& url) {
  if (auto m = activeWindowModule()) m->navigate(w, url);
}
void showWindow(const WebWindowPtr& w, ShowMode mode) {
  if (auto m = activeWindowModule()) m->showWindow(w, mode);
}
void hideWindow(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->hideWindow(w);
}
void presentWindow(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->presentWindow(w);
}
bool isMaximised(const WebWindowPtr& w) {
  auto m = activeWindowModule();
  return m && m->isMaximised(w);
}
void setMaximised(const WebWindowPtr& w, bool on) {
  if (auto m = activeWindowModule()) m->setMaximised(w, on);
}
void minimiseWindow(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->minimiseWindow(w);
}
void closeWindow(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->closeWindow(w);
}
bool windowAlive(const WebWindowPtr& w) {
  auto m = activeWindowModule();
  return m && m->windowAlive(w);
}
void beginMoveDrag(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->beginMoveDrag(w);
}
void beginResizeDrag(const WebWindowPtr& w, Edge edge) {
  if (auto m = activeWindowModule()) m->beginResizeDrag(w, edge);
}
void moveResizeWindow(const WebWindowPtr& w, int x, int y, int width, int height) {
  if (auto m = activeWindowModule()) m->moveResizeWindow(w, x, y, width, height);
}
void resizeWindow(const WebWindowPtr& w, int width, int height) {
  if (auto m = activeWindowModule()) m->resizeWindow(w, width, height);
}
void raiseWindow(const WebWindowPtr& w) {
  if (auto m = activeWindowModule()) m->raiseWindow(w);
}
unsigned long nativeWindowId(const WebWindowPtr& w) {
  auto m = activeWindowModule();
  return m ? m->nativeWindowId(w) : 0;
}

pickResult pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder) {
  // The file window is shown by the window loop: without a window table there is nothing to show it.
  if (auto m = activeWindowModule()) return m->pickFile(title, filterName, patterns, folder);
  pickResult r;
  r.error = "could not open the file window";
  return r;
}

Compositing compositingOf(std::string_view setting) {
  if (setting == "on") return Compositing::on;
  if (setting == "off") return Compositing::off;
  return Compositing::automatic;
}

bool softwareRenderer(std::string_view renderer) {
  std::string low(renderer);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Mesa's software rasterisers, and Windows' own when no graphics driver is installed.
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "microsoft basic render"})
    if (low.find(name) != std::string::npos) return true;
  return false;
}

std::string glRenderer() {
  auto m = activeWindowModule();
  return m ? m->glRenderer() : std::string();
}

bool composited(Compositing c) {
  if (c != Compositing::automatic) return c == Compositing::on;
  std::string r = glRenderer();
  return !r.empty() && !softwareRenderer(r);
}

}  // namespace vt::platform
