#include "core/app.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/platform.h"

namespace vt {

namespace {
std::mutex gQuitMu;
std::condition_variable gQuitCv;  // never signalled: later callers wait on it for the exit
std::vector<std::function<void()>> gQuitSteps;
std::atomic<bool> gQuitting{false};

// Ends the process once kQuitLimit has passed, should a quit step not return.
void startQuitDeadline() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kQuitLimit);
      logLine("Quitting took too long; ending now");
      flushLog();
      platform::exitNow(0);
    }).detach();
  } catch (const std::system_error& e) {
    logf("Could not watch the way out: %s", e.what());
  }
}
}  // namespace

void onQuit(std::function<void()> step) {
  std::lock_guard lock(gQuitMu);
  gQuitSteps.push_back(std::move(step));
}

void quitApp() {
  if (gQuitting.exchange(true)) {
    // Another task is already on its way out: this one waits for the exit (the steps run once).
    std::unique_lock lock(gQuitMu);
    for (;;) gQuitCv.wait(lock);
  }
  startQuitDeadline();
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(gQuitMu);
    steps = gQuitSteps;
  }
  for (auto& s : steps) {
    try {
      s();
    } catch (const std::exception& e) {
      logf("Quitting: %s", e.what());
    }
  }
  flushLog();
  platform::exitNow(0);
}

}  // namespace vt
