#include "core/frames.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vt {
namespace {

using namespace std::chrono_literals;

// One task for the whole binary, as in the program; each test adds passes of its own.
void startTask() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(runFramePasses).detach(); });
}

// A pass's runs, counted, with a wait for the count to reach a number.
struct counter {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool gate = true;

  void run() {
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return runs;
  }
  // Waits for `n` runs, calling `poke` (an announcement) until then.
  template <class Poke>
  bool reaches(int n, Poke poke) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::unique_lock lock(mu);
    while (runs < n) {
      lock.unlock();
      poke();
      lock.lock();
      if (cv.wait_for(lock, 20ms, [&] { return runs >= n; })) break;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
  }
};

std::shared_ptr<counter> addCounted(std::chrono::nanoseconds period, bool gated) {
  auto c = std::make_shared<counter>();
  framePass p;
  p.name = "test pass";
  p.period = period;
  p.pass = [c] { c->run(); };
  if (gated) {
    p.open = [c] {
      std::lock_guard lock(c->mu);
      return c->gate;
    };
  }
  addFramePass(std::move(p));
  return c;
}

TEST(FramePasses, RunAtTheReadersFrames) {
  startTask();
  auto c = addCounted(1ns, false);
  EXPECT_TRUE(c->reaches(5, [] { announceFrame(); }));
}

TEST(FramePasses, AClosedGateWaitsForAChangeNotForFrames) {
  startTask();
  auto c = addCounted(1ns, true);
  {
    std::lock_guard lock(c->mu);
    c->gate = false;
  }
  // Closed: a change of the connection, layout or session runs it (so that it can notice the gate).
  const int before = c->count();
  EXPECT_TRUE(c->reaches(before + 2, [] { announceChange(); }));
}

TEST(FramePasses, AHurryRunsAPassThatIsNotDue) {
  startTask();
  auto c = addCounted(std::chrono::hours(1), false);
  ASSERT_TRUE(c->reaches(1, [] { announceFrame(); }));  // a new pass runs at the next frame
  EXPECT_TRUE(c->reaches(2, [] { hurryFramePasses(); }));
}

TEST(FramePasses, APassThatThrowsRunsOnAndItsErrorHandlerIsCalled) {
  startTask();
  auto errors = std::make_shared<counter>();
  framePass p;
  p.name = "throwing test pass";
  p.period = 1ns;
  p.pass = [] { throw std::runtime_error("broken"); };
  p.onError = [errors] { errors->run(); };
  addFramePass(std::move(p));
  EXPECT_TRUE(errors->reaches(3, [] { announceFrame(); }));
}

}  // namespace
}  // namespace vt
