#include "telemetry/sim_source.h"

#include <thread>

namespace vt {

std::string simSource::Open() {
  switch (platform::openSharedView(kIRMemName, view_)) {
    case platform::shmResult::ok: break;
    case platform::shmResult::missing: return "iRacing is not running";
    case platform::shmResult::unmappable: return "could not map iRacing memory";
  }
  platform::openNamedEvent(kIRDataEventName, event_);  // a missing event is fine: Wait sleeps instead
  return "";
}

void simSource::Wait(std::chrono::milliseconds d) {
  if (event_.handle) {
    platform::waitNamedEvent(event_, static_cast<int>(d.count()));
    return;
  }
  std::this_thread::sleep_for(d);
}

void simSource::Close() {
  platform::closeSharedView(view_);
  platform::closeNamedEvent(event_);
}

}  // namespace vt
