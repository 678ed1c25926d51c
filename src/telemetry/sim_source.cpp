#include "telemetry/sim_source.h"

#include <thread>

#include "core/log.h"

namespace vt {

std::string simSource::Open() {
  lost_ = false;
  checked_ = std::chrono::steady_clock::now();
  switch (view_.open(kIRMemName)) {
    case platform::shmResult::ok: break;
    case platform::shmResult::missing: return "iRacing is not running";
    case platform::shmResult::unmappable: return "could not map iRacing memory";
  }
  // A missing event is fine: Wait then follows the bridge's wake-ups, or sleeps.
  if (!event_.open(kIRDataEventName)) wake_.open(kIRDataEventName);
  return "";
}

void simSource::Wait(std::chrono::milliseconds d) {
  const int ms = static_cast<int>(d.count());
  if (event_.isOpen()) {
    event_.wait(ms);
  } else if (wake_.isOpen()) {
    wake_.wait(ms);
  } else {
    std::this_thread::sleep_for(d);
  }
  if (lost_) return;
  auto now = std::chrono::steady_clock::now();
  bool full = now - checked_ >= std::chrono::seconds(1);
  if (full) checked_ = now;
  if (full ? view_.stillValid() : view_.stillSized()) return;
  lost_ = true;
  logLine("iRacing memory changed size or was made anew; opening it again");
}

void simSource::Close() {
  view_.close();
  event_.close();
  wake_.close();
}

}  // namespace vt
