// The web windows on Windows: every call goes to the first kind of window that this machine can make
// (webwindow_backends_windows.h), chosen once when windowing starts.
#include "platform/webwindow.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/filepick.h"
#include "platform/webwindow_backends_windows.h"

namespace vt::platform {

namespace {

std::mutex gMu;
bool gTried = false;
std::string gError;
std::atomic<const WindowModule*> gKind{nullptr};

const WindowModule* choose() {
  if (const WindowModule* m = gKind.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(gMu);
  if (gTried) return gKind.load(std::memory_order_acquire);
  gTried = true;
  const WindowModule* m = win::edgeWindows();
  if (!m->initWindowing()) {
    gError = win::edgeMissing();
    m = nullptr;
  }
  gKind.store(m, std::memory_order_release);
  return m;
}

const WindowModule* chosen() { return gKind.load(std::memory_order_acquire); }

}  // namespace

bool initWindowing() { return choose() != nullptr; }

std::string windowingError() {
  choose();
  std::lock_guard lock(gMu);
  return gError;
}

WebWindowPtr createWebWindow(const WebWindowOptions& opt) {
  const WindowModule* m = choose();
  return m ? m->createWebWindow(opt) : nullptr;
}

void bindHostFunction(const WebWindowPtr& w, const std::string& name, HostFunction fn) {
  if (auto m = chosen()) m->bindHostFunction(w, name, std::move(fn));
}
void addStartScript(const WebWindowPtr& w, const std::string& js) {
  if (auto m = chosen()) m->addStartScript(w, js);
}
void setNavigationFilter(const WebWindowPtr& w, NavigationFilter fn) {
  if (auto m = chosen()) m->setNavigationFilter(w, std::move(fn));
}
void navigate(const WebWindowPtr& w, const std::string& url) {
  if (auto m = chosen()) m->navigate(w, url);
}
void showWindow(const WebWindowPtr& w, ShowMode mode) {
  if (auto m = chosen()) m->showWindow(w, mode);
}
void hideWindow(const WebWindowPtr& w) {
  if (auto m = chosen()) m->hideWindow(w);
}
void presentWindow(const WebWindowPtr& w) {
  if (auto m = chosen()) m->presentWindow(w);
}
bool isMaximised(const WebWindowPtr& w) {
  auto m = chosen();
  return m && m->isMaximised(w);
}
void setMaximised(const WebWindowPtr& w, bool on) {
  if (auto m = chosen()) m->setMaximised(w, on);
}
void minimiseWindow(const WebWindowPtr& w) {
  if (auto m = chosen()) m->minimiseWindow(w);
}
void closeWindow(const WebWindowPtr& w) {
  if (auto m = chosen()) m->closeWindow(w);
}
bool windowAlive(const WebWindowPtr& w) {
  auto m = chosen();
  return m && m->windowAlive(w);
}
void beginMoveDrag(const WebWindowPtr& w) {
  if (auto m = chosen()) m->beginMoveDrag(w);
}
void beginResizeDrag(const WebWindowPtr& w, Edge edge) {
  if (auto m = chosen()) m->beginResizeDrag(w, edge);
}
void moveResizeWindow(const WebWindowPtr& w, int x, int y, int width, int height) {
  if (auto m = chosen()) m->moveResizeWindow(w, x, y, width, height);
}
void resizeWindow(const WebWindowPtr& w, int width, int height) {
  if (auto m = chosen()) m->resizeWindow(w, width, height);
}
void raiseWindow(const WebWindowPtr& w) {
  if (auto m = chosen()) m->raiseWindow(w);
}
unsigned long nativeWindowId(const WebWindowPtr& w) {
  auto m = chosen();
  return m ? m->nativeWindowId(w) : 0;
}
void runWindowLoop(const WebWindowPtr& w) { (chosen() ? chosen() : win::edgeWindows())->runWindowLoop(w); }
void quitWindowLoop() { (chosen() ? chosen() : win::edgeWindows())->quitWindowLoop(); }
// Work for the window thread waits for its loop: the chosen kind's, or before one is chosen the Edge
// windows' loop, which runs whatever the kind.
void dispatch(std::function<void()> fn) { (chosen() ? chosen() : win::edgeWindows())->dispatch(std::move(fn)); }
void runAfter(int ms, std::function<void()> fn) {
  (chosen() ? chosen() : win::edgeWindows())->runAfter(ms < 0 ? 0 : ms, std::move(fn));
}

pickResult pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder) {
  if (auto m = chosen()) return m->pickFile(title, filterName, patterns, folder);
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
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "microsoft basic render"})
    if (low.find(name) != std::string::npos) return true;
  return false;
}

std::string glRenderer() {
  auto m = chosen();
  return m ? m->glRenderer() : std::string();
}

bool composited(Compositing c) {
  if (c != Compositing::automatic) return c == Compositing::on;
  std::string r = glRenderer();
  return !r.empty() && !softwareRenderer(r);
}

std::string appModeBrowser() { return win::edgePath(); }

std::string appModeBrowserNeeded(const std::string& what) { return "Microsoft Edge is needed for " + what; }

}  // namespace vt::platform
