#pragma once
// The thread of a source that converts another game's shared memory (Assetto Corsa and ACC, Le Mans
// Ultimate): it looks at the memory about 60 times a second, or right after each wake-up when the bridge
// that republishes a game running under Wine sends them, and lets the reader wait for the frames it makes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "platform/shm.h"
#include "platform/wake.h"

namespace vt {

class pageLoop {
 public:
  // What one look does: copies and converts the memory when the game wrote it; true when that made a
  // frame. It runs under lock().
  using lookFn = std::function<bool()>;

  pageLoop() = default;
  ~pageLoop() { stop(); }
  pageLoop(const pageLoop&) = delete;
  pageLoop& operator=(const pageLoop&) = delete;

  // Follows the wake-ups sent for the Windows object `wakeName` (when none come, it looks every 16 ms),
  // takes one look at once on the calling thread and starts the thread. Nothing happens while running.
  void start(std::string_view wakeName, lookFn look);
  // Ends the thread and stops following the wake-ups; harmless when not running.
  void stop();
  bool running() const { return task_.joinable(); }

  // Waits for a frame made since the last return, at most `d`: counted from that return rather than from
  // this call, so that a frame made while the reader was busy with the one before is not waited past
  // (and lost to the next). Returns at once once stopped.
  void waitFrame(std::chrono::milliseconds d);

  // Whether the mapped views can still be read, for a look to call first: their size every time (copying
  // from an object that shrank would fault), and a few times a second whether each still has its name
  // and is still the object of that name (a game or bridge that went away removes or replaces it, and a
  // removed one never changes again). A look that gets false lets the views go.
  bool stillReadable(std::span<const platform::sharedView> views);

  // The lock that every look runs under: what the look reads and writes is safe under it.
  std::mutex& lock() { return mu_; }

 private:
  void lookOnce();
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t frames_ = 0;
  uint64_t waited_ = 0;  // frames_ when waitFrame last returned
  std::chrono::steady_clock::time_point checked_{};  // the last full check of stillReadable
  lookFn look_;
  platform::wakeHandle wake_;
  std::thread task_;
};

}  // namespace vt
