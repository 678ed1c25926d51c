#pragma once
// A telemetry source: once opened, it exposes a telemetry image and lets the reader wait for updates.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vt {

class Source {
 public:
  virtual ~Source() = default;
  // Releases everything; safe to call once after a successful Open.
  virtual void Close() = 0;
  // The current telemetry image (for converters, their synthesised image).
  virtual std::span<const uint8_t> Mem() const = 0;
  // "iracing", "lmu", "acc", "ac" or "demo".
  virtual std::string Name() const = 0;
  // Attaches to the simulation (or starts the demo); an empty text means the source is usable.
  virtual std::string Open() = 0;
  // Blocks until new data may be there, at most about `d`.
  virtual void Wait(std::chrono::milliseconds d) = 0;
};

}  // namespace vt
