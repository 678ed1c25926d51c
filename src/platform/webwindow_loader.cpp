// The program's side of the web windows and the open-file window: every call goes to the window module,
// which is loaded (GTK, WebKitGTK and all they bring) the first time a window is wanted. Until then the
// process maps none of those libraries; a process that never opens a window never loads them.

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/filepick.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/programs.h"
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

const WindowModule* activeWindowModule() { return loaded(); }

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

void runWindowLoop(const WebWindowPtr& w) {
  if (auto m = loaded()) m->runWindowLoop(w);
}
void quitWindowLoop() {
  if (auto m = loaded()) m->quitWindowLoop();
}

void dispatch(std::function<void()> fn) { queue(-1, std::move(fn)); }

void runAfter(int ms, std::function<void()> fn) { queue(ms < 0 ? 0 : ms, std::move(fn)); }

std::string appModeBrowserNeeded(const std::string& what) {
  return "Chromium is needed for " + what + ": install the chromium package";
}

std::string appModeBrowser() {
  for (const char* n : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
    if (std::string path = findOnPath(n); !path.empty()) return path;
  return {};
}

}  // namespace vt::platform
