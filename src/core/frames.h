#pragma once
// The reader's new-frame signal and the one task that runs the watchers on it. The watchers (lap
// recorder, race watcher, field table, lap statistics) each want a pass a few times a second over the
// newest frame. Rather than each sleeping on a timer of its own, they are passes of one task that the
// reader wakes when it publishes a frame: one wake-up per frame for all of them, and only for a frame at
// which some pass is due. While no pass has work (each pass's gate is closed: no game, or the demo,
// whose laps are not kept), frames do not wake the task: it waits for a change of the connection, the
// layout or the session instead. Without frames or changes the due passes still run once a second, so
// that a gate opened by something else is noticed.
#include <chrono>
#include <cstdint>
#include <functional>

namespace vt {

struct framePass {
  const char* name = "";              // named in the one log line of a pass that throws
  std::chrono::nanoseconds period{};  // at most one pass per period (at the first frame after it)
  std::function<void()> pass;
  std::function<void()> onError;  // after a pass threw (may be empty)
  std::function<bool()> open;     // whether the pass has work now (its gate); empty: always
};

// The reader: a frame was published.
void announceFrame();
// The reader: the connection, the variable list or the session text changed.
void announceChange();
// Frames announced so far.
uint64_t framesAnnounced();
// Asks for every pass to run soon, due or not (for callers that wait for one more pass).
void hurryFramePasses();

// Adds a pass to the task (before or while it runs).
void addFramePass(framePass p);
// The task: runs the passes at the frames where they are due, forever.
[[noreturn]] void runFramePasses();

// How long the task waits without frames (or changes) before running the due passes anyway.
inline constexpr std::chrono::seconds kFramelessPass{1};

}  // namespace vt
