// Fuzz target of the telemetry file (.ibt) reader (built by scripts/fuzz.sh with libFuzzer, not part of the
// normal build). A file that the reader accepts must describe only bytes that are there: its samples are
// decoded whole, and the first, last and a middle sample are read through the live-image parser as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/ibt.h"
#include "telemetry/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  std::span<const uint8_t> file(data, size);
  ibtFile f;
  if (!parseIBT(file, f).empty()) return 0;
  if (f.records < 1 || f.firstRecord + f.recordLen * static_cast<size_t>(f.records) > size) std::abort();
  if (f.varHeaders.data() < data || f.varHeaders.data() + f.varHeaders.size() > data + size) std::abort();
  for (int32_t i : {0, f.records / 2, f.records - 1}) {
    std::span<const uint8_t> rec = f.record(file, i);
    for (const VarHeader& v : f.vars) {
      nlohmann::json j = decodeValue(v, rec.data(), rec.size());
      if (j.is_null() && typeSize(v.typ) > 0 && v.typ != kChar) {
        // Every variable lies inside a sample: only NaN and infinities decode to null.
        if (v.count == 1 && v.typ != kFloat && v.typ != kDouble) std::abort();
      }
    }
  }
  (void)f.session.size();
  return 0;
}
