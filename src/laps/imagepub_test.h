#pragma once
// Test support: publishes a telemetry image into the shared telemetry record the way the reader does
// (variable list once, session text when its counter moves, newest value buffer every frame).
#include <cstdint>
#include <span>
#include <vector>

namespace vt::lapsim {

// Publishes an image into the shared telemetry record.
class imagePublisher {
 public:
  // Publishes the variable list and marks the record connected to `source` (demo flag when "demo").
  void open(std::span<const uint8_t> image, const char* source);
  // Publishes the session text when its counter moved, and the newest value buffer.
  void frame(std::span<const uint8_t> image);
  // Clears the record again.
  void close();

 private:
  int32_t sessionUpdate_ = -1;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

}  // namespace vt::lapsim
