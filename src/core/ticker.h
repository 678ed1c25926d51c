#pragma once
// A worker's fixed-rate loop: one pass every `period`. After a stall (a suspended or busy machine) the
// next period starts from now, so no burst of catch-up passes follows. A pass that throws is logged once
// under `name` (not at every pass), `onError` runs, and the loop goes on.
#include <chrono>
#include <exception>
#include <thread>

#include "core/log.h"

namespace vt {

template <class Pass, class OnError>
[[noreturn]] void everyPeriod(std::chrono::nanoseconds period, const char* name, Pass&& pass, OnError&& onError) {
  bool logged = false;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
    try {
      pass();
    } catch (const std::exception& e) {
      if (!logged) logf("%s: %s", name, e.what());
      logged = true;
      onError();
    }
  }
}

template <class Pass>
[[noreturn]] void everyPeriod(std::chrono::nanoseconds period, const char* name, Pass&& pass) {
  everyPeriod(period, name, pass, [] {});
}

}  // namespace vt
