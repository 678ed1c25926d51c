#include "core/app.h"

#include <mutex>
#include <vector>

#include "core/log.h"
#include "platform/platform.h"

namespace vt {

namespace {
std::mutex gQuitMu;
std::vector<std::function<void()>> gQuitSteps;
}  // namespace

void onQuit(std::function<void()> step) {
  std::lock_guard lock(gQuitMu);
  gQuitSteps.push_back(std::move(step));
}

void quitApp() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(gQuitMu);
    steps = gQuitSteps;
  }
  for (auto& s : steps) s();
  flushLog();
  platform::exitNow(0);
}

}  // namespace vt
