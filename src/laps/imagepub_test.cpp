// Test support (no tests here): publishing an image into the shared telemetry record.
#include "laps/imagepub_test.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "live/telemetry.h"
#include "telemetry/image.h"

namespace vt::lapsim {

void imagePublisher::open(std::span<const uint8_t> image, const char* source) {
  imageHeader h;
  readHeader(image, h);
  auto vars = std::make_shared<std::vector<VarHeader>>();
  readVarHeaders(image, h, *vars);
  auto index = std::make_shared<varIndexMap>();
  for (size_t i = 0; i < vars->size(); ++i) (*index)[(*vars)[i].name] = static_cast<int>(i);
  Telemetry& t = telemetry();
  std::unique_lock lock(t.mu);
  t.vars = vars;
  t.varIndex = index;
  t.connected = true;
  t.sourceName = source;
  t.demo = t.sourceName == "demo";
  t.tickRate = h.tickRate;
  ++t.layoutVersion;
}

void imagePublisher::frame(std::span<const uint8_t> image) {
  imageHeader h;
  if (!readHeader(image, h).empty()) return;
  if (h.sessionInfoUpdate != sessionUpdate_) {
    sessionUpdate_ = h.sessionInfoUpdate;
    std::string text = readSessionInfo(image, h);
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.sessionText = std::move(text);
    ++t.sessionVersion;
  }
  int32_t tick = 0;
  if (!latestBuffer(image, buf_, len_, tick)) return;
  Telemetry& t = telemetry();
  std::unique_lock lock(t.mu);
  if (t.value.size() < len_) t.value.resize(len_);
  std::copy_n(buf_.begin(), len_, t.value.begin());
  t.valueLen = len_;
  t.latestTick = tick;
}

void imagePublisher::close() {
  Telemetry& t = telemetry();
  std::unique_lock lock(t.mu);
  t.connected = false;
  t.sourceName.clear();
  t.demo = false;
  t.vars.reset();
  t.varIndex.reset();
  t.valueLen = 0;
  t.sessionText.clear();
  ++t.sessionVersion;
}

}  // namespace vt::lapsim
