/*
 * Reads the time through a swappable function pointer; while that is null, the system clock
 * answers.
 */
#include "access/clock.h"

#include <atomic>

namespace vt {

namespace {
std::atomic<AccessTime (*)()> gNow{nullptr};
}  // namespace

AccessTime accessNow() {
  auto fn = gNow.load(std::memory_order_relaxed);
  return fn ? fn() : AccessClock::now();
}

void setAccessClock(AccessTime (*now)()) { gNow.store(now); }

}  // namespace vt
