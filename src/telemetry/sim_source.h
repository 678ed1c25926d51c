#pragma once
// The iRacing source: iRacing's own telemetry memory, read as it is.
#include "platform/shm.h"
#include "platform/wake.h"
#include "telemetry/source.h"

namespace vt {

inline constexpr const char* kIRMemName = "Local\\IRSDKMemMapFileName";
inline constexpr const char* kIRDataEventName = "Local\\IRSDKDataValidEvent";

class simSource final : public Source {
 public:
  ~simSource() override { Close(); }
  void Close() override;
  // Empty once the memory has shrunk, gone or been made anew (the reader then drops the source and opens
  // the name again).
  std::span<const uint8_t> Mem() const override {
    if (lost_) return {};
    return view_.bytes();
  }
  std::string Name() const override { return "iracing"; }
  // Errors: "iRacing is not running", "could not map iRacing memory".
  std::string Open() override;
  // Waits for iRacing's data event (or sleeps when there is none), then checks the memory: its size every
  // time, its identity at least once a second.
  void Wait(std::chrono::milliseconds d) override;

 private:
  platform::sharedView view_;
  platform::namedEvent event_;  // may be absent
  bool lost_ = false;
  std::chrono::steady_clock::time_point checked_{};
  platform::wakeHandle wake_;   // without the event: the wake-ups of the bridge that republishes a game under Wine
};

}  // namespace vt
