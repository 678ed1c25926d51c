#pragma once
// Telemetry files written by the simulation (.ibt): the disk form of the telemetry image. The same header
// and variable headers, a disk sub-header after the header, the session text, then the value buffers
// (samples) one after another from the first buffer slot's offset.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/image.h"
#include "telemetry/source.h"

namespace vt {

inline constexpr size_t kDiskSubHeaderSize = 32;

// A checked telemetry file.
struct ibtFile {
  imageHeader header;
  int64_t startDate = 0;      // seconds since 1970 (the disk sub-header)
  double startTime = 0, endTime = 0;
  int32_t lapCount = 0;
  int32_t recordCount = 0;    // as the sub-header says
  std::vector<VarHeader> vars;
  std::string session;        // the session text (UTF-8)
  std::span<const uint8_t> varHeaders;  // the raw variable headers
  std::span<const uint8_t> sessionBytes;  // the raw session text up to its first zero byte
  size_t firstRecord = 0;     // where the samples start
  size_t recordLen = 0;       // bytes of one sample
  int32_t records = 0;        // complete samples in the file
  int tickRate = 60;          // samples per second of the recording

  std::span<const uint8_t> record(std::span<const uint8_t> file, int32_t i) const {
    return file.subspan(firstRecord + recordLen * static_cast<size_t>(i), recordLen);
  }
};

// Checks a file's bytes and describes them in `out` (the spans point into `bytes`). Returns an error text,
// empty on success: "not a telemetry file (too short)", "not a telemetry file (bad buffer count)",
// "corrupt telemetry file (variable headers out of range)", "corrupt telemetry file (a variable lies outside
// a sample)", "corrupt telemetry file (samples out of range)", "telemetry file holds no samples". A file cut
// short (a recording that ended abruptly) keeps the samples it holds in full.
std::string parseIBT(std::span<const uint8_t> bytes, ibtFile& out);

// Reads a whole regular file into `bytes`; an error text ("could not read <path>: <reason>", also for a
// folder, a pipe or a device) or empty.
std::string readFileBytes(const std::string& path, std::vector<uint8_t>& bytes);

// Reads and checks a telemetry file; the error as parseIBT gives it, after the file's name.
std::string checkIBTFile(const std::string& path);

// A recorded file played as if it were live: its samples are written one after another, at the file's own
// rate times `rate`, into a telemetry image of three rotating buffers, looping at the end.
class replaySource final : public Source {
 public:
  replaySource(std::string path, double rate) : path_(std::move(path)), rate_(rate) {}
  ~replaySource() override;

  std::string Open() override;
  void Close() override;
  std::span<const uint8_t> Mem() const override { return mem_; }
  std::string Name() const override { return "replay"; }
  // Waits for the next published sample, at most half of `d`.
  void Wait(std::chrono::milliseconds d) override;

  // Builds the image and publishes sample `i` without the playback task (tests).
  std::string prepare();
  void publish(int32_t i);
  const ibtFile& file() const { return ibt_; }

 private:
  void run();
  void publishLocked(int32_t i);

  std::string path_;
  double rate_;
  std::vector<uint8_t> bytes_;
  ibtFile ibt_;
  std::vector<uint8_t> img_;
  std::span<const uint8_t> mem_;
  size_t bufOff_[3] = {};
  int cur_ = 0;
  int32_t tick_ = 0;
  uint64_t frames_ = 0;
  uint64_t waited_ = 0;  // frames_ when Wait last returned

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread task_;
};

}  // namespace vt
