#include "telemetry/sim_source.h"

#include <thread>

#include "core/log.h"

namespace vt {

std::string simSource::Open() {
  lost_ = false;
  checked_ = std::chrono::steady_clock::now();
  switch (platform::openSharedView(kIRMemName, view_)) {
    case platform::shmResult::ok: break;
    case platform::shmResult::missing: return "iRacing is not running";
    case platform::shmResult::unmappable: return "could not map iRacing memory";
  }
  // A missing event is fine: Wait then follows the bridge's wake-ups, or sleeps.
  if (!platform::openNamedEvent(kIRDataEventName, event_)) platform::openWakeFifo(kIRDataEventName, wake_);
  return "";
}

void simSource::Wait(std::chrono::milliseconds d) {
  if (event_.handle) {
    platform::waitNamedEvent(event_, static_cast<int>(d.count()));
  } else if (wake_.fd >= 0) {
    platform::waitWakeFifo(wake_, static_cast<int>(d.count()));
  } else {
    std::this_thread::sleep_for(d);
  }
  if (lost_) return;
  auto now = std::chrono::steady_clock::now();
  bool full = now - checked_ >= std::chrono::seconds(1);
  if (full) checked_ = now;
  if (full ? platform::stillValid(view_) : platform::stillSized(view_)) return;
  lost_ = true;
  logLine("iRacing memory changed size or was made anew; opening it again");
}

void simSource::Close() {
  platform::closeSharedView(view_);
  platform::closeNamedEvent(event_);
  platform::closeWakeFifo(wake_);
}

}  // namespace vt
