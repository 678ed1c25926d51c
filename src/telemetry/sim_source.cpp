#include "telemetry/sim_source.h"

#include <thread>

namespace vt {

std::string simSource::Open() {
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
    return;
  }
  if (wake_.fd >= 0) {
    platform::waitWakeFifo(wake_, static_cast<int>(d.count()));
    return;
  }
  std::this_thread::sleep_for(d);
}

void simSource::Close() {
  platform::closeSharedView(view_);
  platform::closeNamedEvent(event_);
  platform::closeWakeFifo(wake_);
}

}  // namespace vt
