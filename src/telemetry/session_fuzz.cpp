// Fuzz target of the session-text helpers (built by scripts/fuzz.sh with libFuzzer, not part of the normal
// build). The input is a session text as a simulation publishes it; every helper that reads it runs over it,
// and what they return must be pieces of that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telemetry/session.h"

namespace {

bool inside(std::string_view whole, const std::string& part) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"TrackID", "TrackDisplayName", "DriverCarIdx", "CarScreenName", "SessionType"}) {
    std::string v = vt::yamlField(text, key);
    if (!inside(text, v)) std::abort();
  }
  std::string item = vt::listItem(text, "SessionNum", "0");
  if (!inside(text, item)) std::abort();
  std::string block = vt::driverBlock(text, 1);
  if (!inside(text, block)) std::abort();
  std::string idx = vt::yamlField(text, "DriverCarIdx");
  if (!inside(text, vt::driverBlock(text, idx))) std::abort();
  vt::carTrack c = vt::currentCarTrack(text);
  if (!inside(text, c.car) || !inside(text, c.carPath)) std::abort();
  (void)vt::atoi(text);
  (void)vt::atof(text);
  return 0;
}
