/*
 * A worker thread repeats a look callback; when a look returns true, a frame count rises and wakes
 * the waiting reader. Look, count and stop flag share one mutex, so a slow look also delays the
 * reader.
 */
#include "telemetry/page_loop.h"

namespace vt {

void pageLoop::start(std::string_view wakeName, lookFn look) {
  if (task_.joinable()) return;
  wake_.open(wakeName);
  {
    std::lock_guard lk(mu_);
    stop_ = false;
    look_ = std::move(look);
    checked_ = std::chrono::steady_clock::now();
  }
  lookOnce();
  task_ = std::thread([this] { run(); });
}

void pageLoop::lookOnce() {
  std::lock_guard lk(mu_);
  if (look_()) {
    ++frames_;
    cv_.notify_all();
  }
}

void pageLoop::run() {
  for (;;) {
    // About 60 looks a second; with the bridge's wake-ups, right after each update.
    if (!wake_.wait(16) && !wake_.isOpen()) {
      // Without an open wake object this timed wait sets the pace, and stop() cuts it short.
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, std::chrono::milliseconds(16), [this] { return stop_; })) return;
    }
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    lookOnce();
  }
}

bool pageLoop::stillReadable(std::span<const platform::sharedView> views) {
  const auto now = std::chrono::steady_clock::now();
  const bool full = now - checked_ > std::chrono::milliseconds(250);
  if (full) checked_ = now;
  for (const platform::sharedView& v : views) {
    if (!(full ? v.stillValid() : v.stillSized())) return false;
  }
  return true;
}

void pageLoop::waitFrame(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return stop_ || frames_ != waited_; });
  // Missed frames merge: with waited_ 5 and frames_ 8, this call returns at once and the next one
  // waits.
  waited_ = frames_;
}

void pageLoop::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  // Closed after the join, because run() uses wake_ without the lock.
  wake_.close();
}

}  // namespace vt
