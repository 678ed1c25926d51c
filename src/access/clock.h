#pragma once
// The time as the access code sees it (tickets, the pairing PIN, lock-outs): the wall clock, or a clock
// set by tests so that lifetimes can be checked without waiting.
#include <chrono>

namespace vt {

using AccessClock = std::chrono::system_clock;
using AccessTime = AccessClock::time_point;

AccessTime accessNow();
// Replaces the clock (tests); nullptr restores the wall clock.
void setAccessClock(AccessTime (*now)());

}  // namespace vt
