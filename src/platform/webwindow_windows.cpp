// The web windows on Windows: every call goes to the first kind of window that this machine can make
// (webwindow_backends_windows.h), chosen once when windowing starts.
#include "platform/webwindow.h"

#include <atomic>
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

// The window thread's loop: the chosen kind's, or before one is chosen the Edge windows' loop, which
// runs whatever the kind (work for the window thread waits for it).
const WindowModule* loopOwner() {
  const WindowModule* m = gKind.load(std::memory_order_acquire);
  return m ? m : win::edgeWindows();
}

}  // namespace

const WindowModule* activeWindowModule() { return gKind.load(std::memory_order_acquire); }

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

void runWindowLoop(const WebWindowPtr& w) { loopOwner()->runWindowLoop(w); }
void quitWindowLoop() { loopOwner()->quitWindowLoop(); }
void dispatch(std::function<void()> fn) { loopOwner()->dispatch(std::move(fn)); }
void runAfter(int ms, std::function<void()> fn) { loopOwner()->runAfter(ms < 0 ? 0 : ms, std::move(fn)); }

std::string appModeBrowser() { return win::edgePath(); }

std::string appModeBrowserNeeded(const std::string& what) { return "Microsoft Edge is needed for " + what; }

}  // namespace vt::platform
