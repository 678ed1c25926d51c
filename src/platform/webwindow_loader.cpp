// The program's side of the web windows and the open-file window: every call goes to the window module,
// which is loaded (GTK, WebKitGTK and all they bring) the first time a window is wanted. Until then the
// process maps none of those libraries; a process that never opens a window never loads them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/filepick.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/webwindow.h"
#include "platform/webwindow_module.h"

namespace vt::platform {

namespace {

std::mutex gMu;
bool gTried = false;
std::string gError;
std::atomic<const WindowModule*> gModule{nullptr};

// Work queued for the window thread before the module was loaded: handed to the module's loop as soon
// as it is, as the toolkit's own queue would have kept it.
struct Pending {
  int ms = -1;  // -1: as soon as the loop runs; else a timer started when the module loads
  std::function<void()> fn;
};
std::vector<Pending> gPending;

std::string checkTable(const WindowModule* m) {
  if (!m) return "it has no window table";
  if (m->version != kWindowModuleVersion || m->moduleSize != sizeof(WindowModule) ||
      m->optionsSize != sizeof(WebWindowOptions))
    return "it belongs to another build of the program";
  return {};
}

void hand(const WindowModule* m, Pending& p) {
  if (p.ms < 0)
    m->dispatch(std::move(p.fn));
  else
    m->runAfter(p.ms, std::move(p.fn));
}

// Loads the module once; null (and `gError` set) when it cannot be loaded.
const WindowModule* load() {
  if (const WindowModule* m = gModule.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(gMu);
  if (gTried) return gModule.load(std::memory_order_acquire);
  gTried = true;
  const WindowModule* mod = nullptr;
  if (auto entry = reinterpret_cast<WindowModuleEntry>(loadProgramModule(kWindowModuleFile, kWindowModuleEntry, gError))) {
    const WindowModule* m = entry();
    std::string bad = checkTable(m);
    if (bad.empty())
      mod = m;
    else
      gError = std::string("the module ") + kWindowModuleFile + " cannot be used: " + bad + " (reinstall the program)";
  }
  // Work queued before now goes first, in its order; no loop will ever run it when the load failed.
  if (mod)
    for (auto& p : gPending) hand(mod, p);
  gPending.clear();
  gPending.shrink_to_fit();
  gModule.store(mod, std::memory_order_release);
  return mod;
}

// The module when it is already loaded. Calls on a window never need to load it: a window exists only
// once the module made it.
const WindowModule* loaded() { return gModule.load(std::memory_order_acquire); }

void queue(int ms, std::function<void()> fn) {
  Pending p{ms, std::move(fn)};
  if (const WindowModule* m = loaded()) return hand(m, p);
  std::lock_guard lock(gMu);
  if (const WindowModule* m = loaded()) return hand(m, p);
  if (!gTried) gPending.push_back(std::move(p));
}

}  // namespace

bool initWindowing() {
  const WindowModule* m = load();
  return m && m->initWindowing();
}

std::string windowingError() {
  if (!loaded()) {
    std::lock_guard lock(gMu);
    if (gTried) return gError;
  }
  return "no display";
}

WebWindowPtr createWebWindow(const WebWindowOptions& opt) {
  const WindowModule* m = load();
  if (!m || !m->initWindowing()) return nullptr;
  // The window is told on or off: automatic is decided here, from the display's OpenGL renderer.
  WebWindowOptions o = opt;
  if (o.compositing == Compositing::automatic) o.compositing = composited(o.compositing) ? Compositing::on : Compositing::off;
  return m->createWebWindow(o);
}

void bindHostFunction(const WebWindowPtr& w, const std::string& name, HostFunction fn) {
  if (auto m = loaded()) m->bindHostFunction(w, name, std::move(fn));
}
void addStartScript(const WebWindowPtr& w, const std::string& js) {
  if (auto m = loaded()) m->addStartScript(w, js);
}
void setNavigationFilter(const WebWindowPtr& w, NavigationFilter fn) {
  if (auto m = loaded()) m->setNavigationFilter(w, std::move(fn));
}
void navigate(const WebWindowPtr& w, const std::string& url) {
  if (auto m = loaded()) m->navigate(w, url);
}
void showWindow(const WebWindowPtr& w, ShowMode mode) {
  if (auto m = loaded()) m->showWindow(w, mode);
}
void hideWindow(const WebWindowPtr& w) {
  if (auto m = loaded()) m->hideWindow(w);
}
void presentWindow(const WebWindowPtr& w) {
  if (auto m = loaded()) m->presentWindow(w);
}
bool isMaximised(const WebWindowPtr& w) {
  auto m = loaded();
  return m && m->isMaximised(w);
}
void setMaximised(const WebWindowPtr& w, bool on) {
  if (auto m = loaded()) m->setMaximised(w, on);
}
void minimiseWindow(const WebWindowPtr& w) {
  if (auto m = loaded()) m->minimiseWindow(w);
}
void closeWindow(const WebWindowPtr& w) {
  if (auto m = loaded()) m->closeWindow(w);
}
bool windowAlive(const WebWindowPtr& w) {
  auto m = loaded();
  return m && m->windowAlive(w);
}
void beginMoveDrag(const WebWindowPtr& w) {
  if (auto m = loaded()) m->beginMoveDrag(w);
}
void beginResizeDrag(const WebWindowPtr& w, Edge edge) {
  if (auto m = loaded()) m->beginResizeDrag(w, edge);
}
void moveResizeWindow(const WebWindowPtr& w, int x, int y, int width, int height) {
  if (auto m = loaded()) m->moveResizeWindow(w, x, y, width, height);
}
void resizeWindow(const WebWindowPtr& w, int width, int height) {
  if (auto m = loaded()) m->resizeWindow(w, width, height);
}
void raiseWindow(const WebWindowPtr& w) {
  if (auto m = loaded()) m->raiseWindow(w);
}
unsigned long nativeWindowId(const WebWindowPtr& w) {
  auto m = loaded();
  return m ? m->nativeWindowId(w) : 0;
}
void runWindowLoop(const WebWindowPtr& w) {
  if (auto m = loaded()) m->runWindowLoop(w);
}
void quitWindowLoop() {
  if (auto m = loaded()) m->quitWindowLoop();
}

void dispatch(std::function<void()> fn) { queue(-1, std::move(fn)); }

void runAfter(int ms, std::function<void()> fn) { queue(ms < 0 ? 0 : ms, std::move(fn)); }

pickResult pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder) {
  // The file window is shown by the main window's loop: without one (the module was never loaded,
  // or no window could be made) there is nothing to show it.
  if (auto m = loaded()) return m->pickFile(title, filterName, patterns, folder);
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
  for (const char* name : {"llvmpipe", "softpipe", "swrast"})
    if (low.find(name) != std::string::npos) return true;
  return false;
}

std::string glRenderer() {
  auto m = loaded();
  return m ? m->glRenderer() : std::string();
}

bool composited(Compositing c) {
  if (c != Compositing::automatic) return c == Compositing::on;
  std::string r = glRenderer();
  return !r.empty() && !softwareRenderer(r);
}

std::string appModeBrowserNeeded(const std::string& what) {
  return "Chromium is needed for " + what + ": install the chromium package";
}

std::string appModeBrowser() {
  static const char* names[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* n : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + n;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      start = end + 1;
    }
  }
  return {};
}

}  // namespace vt::platform
