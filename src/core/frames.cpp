#include "core/frames.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace vt {

namespace {

using clock = std::chrono::steady_clock;

// A frame this much before a pass's time runs it: frames come with some jitter, and one just early
// should not push the pass a whole frame later.
constexpr auto kEarly = std::chrono::milliseconds(4);

struct passState {
  framePass p;
  clock::time_point due{};
  bool logged = false;
};

// Never destroyed: the task waits on them for the whole run, and destroying a condition variable that a
// thread still waits on blocks the exit for good.
std::mutex& gMu = *new std::mutex;
std::condition_variable& gCv = *new std::condition_variable;
uint64_t gFrames = 0;
uint64_t gChanges = 0;
bool gHurry = false;
std::vector<passState> gPasses;
bool gPassesChanged = false;
// The steady-clock time from which a frame wakes the task (frames before it are only counted).
std::atomic<int64_t> gWakeFrom{0};

int64_t ticks(clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

void announceFrame() {
  bool wake = false;
  {
    std::lock_guard lock(gMu);
    ++gFrames;
    wake = ticks(clock::now()) >= gWakeFrom.load(std::memory_order_relaxed);
  }
  if (wake) gCv.notify_one();
}

void announceChange() {
  {
    std::lock_guard lock(gMu);
    ++gChanges;
  }
  gCv.notify_one();
}

uint64_t framesAnnounced() {
  std::lock_guard lock(gMu);
  return gFrames;
}

void hurryFramePasses() {
  {
    std::lock_guard lock(gMu);
    gHurry = true;
  }
  gCv.notify_one();
}

void addFramePass(framePass p) {
  {
    std::lock_guard lock(gMu);
    gPasses.push_back(passState{std::move(p), clock::time_point{}, false});
    gPassesChanged = true;
  }
  gCv.notify_one();
}

void runFramePasses() {
  std::vector<passState> passes;  // the task's own copy; the new ones are taken when passes are added
  uint64_t seen = 0, seenChanges = 0;
  bool working = true;  // some pass had work at the last round
  for (;;) {
    bool hurry = false;
    {
      std::unique_lock lock(gMu);
      if (gPassesChanged) {
        for (size_t k = passes.size(); k < gPasses.size(); ++k) passes.push_back(gPasses[k]);
        gPassesChanged = false;
      }
      clock::time_point next = clock::time_point::max();
      for (const passState& s : passes) next = std::min(next, s.due);
      if (!working) {
        gWakeFrom.store(ticks(clock::time_point::max()), std::memory_order_relaxed);
        gCv.wait_until(lock, clock::now() + kFramelessPass,
                       [&] { return gHurry || gPassesChanged || gChanges != seenChanges; });
      } else if (next != clock::time_point::max()) {
        gWakeFrom.store(ticks(next - kEarly), std::memory_order_relaxed);
        // Woken by a frame at or after `next`, by a hurry or a new pass, or, without frames, a second
        // after `next`.
        const clock::time_point frameless = std::max(next, clock::now()) + kFramelessPass;
        gCv.wait_until(lock, frameless, [&] {
          return gHurry || gPassesChanged || gChanges != seenChanges ||
                 (gFrames != seen && clock::now() >= next - kEarly);
        });
      } else {
        gWakeFrom.store(ticks(clock::time_point::max()), std::memory_order_relaxed);
        gCv.wait(lock, [] { return gHurry || gPassesChanged; });
      }
      hurry = gHurry;
      gHurry = false;
      seen = gFrames;
      // A change runs every pass at once (a gate may have opened).
      if (gChanges != seenChanges) hurry = true;
      seenChanges = gChanges;
    }
    const clock::time_point now = clock::now();
    // Woken without frames (every gate closed at the last round): every pass runs, due or not.
    const bool all = hurry || !working;
    working = false;
    for (passState& s : passes) {
      if (!s.p.open || s.p.open()) working = true;
      if (!all && now < s.due - kEarly) continue;
      // The next pass one period after this one's time; after a stall, one period from now.
      s.due = s.due == clock::time_point{} ? now + s.p.period : s.due + s.p.period;
      if (s.due < now) s.due = now + s.p.period;
      try {
        s.p.pass();
      } catch (const std::exception& e) {
        if (!s.logged) logf("%s: %s", s.p.name, e.what());
        s.logged = true;
        if (s.p.onError) s.p.onError();
      }
    }
  }
}

}  // namespace vt
