#pragma once
// The telemetry reader: owns the current source, follows its image and publishes what it finds in the
// shared Telemetry record (connection, variable list, session text, newest value buffer).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/source.h"

namespace vt {

// What the reader needs from the rest of the program; replaced in tests.
struct readerHooks {
  std::function<std::unique_ptr<Source>()> newDemo;                       // an unopened demo source (or null)
  std::function<std::unique_ptr<Source>(std::string_view)> openGame;     // an opened game source (or null)
  std::function<std::string()> gamePref;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The hooks of the running program.
readerHooks defaultReaderHooks();

class telemetryReader {
 public:
  explicit telemetryReader(readerHooks hooks = defaultReaderHooks());
  ~telemetryReader();

  // One round of the reader loop; returns the pause to take before the next round (zero while connected:
  // the source's Wait paces the loop).
  std::chrono::milliseconds step();

  // Closes and forgets the source; logs `message` when there is one.
  void drop(const char* message);

  const Source* source() const { return src_.get(); }

 private:
  readerHooks hooks_;
  std::unique_ptr<Source> src_;
  bool isDemoSource_ = false;
  bool published_ = false;  // the connected state last published
  bool haveLayout_ = false;
  int32_t numVars_ = 0, varOffset_ = 0;
  bool haveSession_ = false;
  int32_t sessionUpdate_ = 0;
  bool haveTick_ = false;
  int32_t tick_ = 0;
  std::chrono::steady_clock::time_point lastAlive_{};
  std::chrono::steady_clock::time_point lastTickMove_{};  // when the tick last moved while connected
  bool stale_ = false;       // the last source was dropped for a tick that stood still at staleTick_
  int32_t staleTick_ = 0;
  std::vector<uint8_t> copy_;  // the reader's own reusable copy of the newest buffer
  // The source whose opening was last logged. A game that sits in its menus is dropped and opened again
  // every few seconds; only a change (another source, or the same one back after none could be opened)
  // is logged.
  std::string announced_;
};

// The reader task: follows the sources forever (the demo when `demo` is set).
[[noreturn]] void reader(bool demo);
// Starts the reader task on its own thread.
void startReader(bool demo);

}  // namespace vt
