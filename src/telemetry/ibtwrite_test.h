#pragma once
// Writes telemetry files (.ibt) for tests: the header with one buffer slot, the disk sub-header, the
// variable headers and session text of an image, then the samples one after another.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "telemetry/image.h"

namespace vt::ibtwrite {

// A file holding `records` (each one value buffer of `image`'s layout) with the image's variables and
// session text, recorded at `tickRate` samples a second.
inline std::vector<uint8_t> fromImage(std::span<const uint8_t> image, const std::vector<std::vector<uint8_t>>& records,
                                      int32_t tickRate) {
  imageHeader h;
  readHeader(image, h);
  const size_t varOff = 144, nVars = static_cast<size_t>(h.numVars);
  const std::string session = [&] {
    std::string s;
    if (h.sessionInfoOffset > 0 && h.sessionInfoLen > 0) {
      const char* p = reinterpret_cast<const char*>(image.data() + h.sessionInfoOffset);
      s.assign(p, strnlen(p, static_cast<size_t>(h.sessionInfoLen)));
    }
    return s;
  }();
  const size_t sessOff = varOff + 144 * nVars;
  const size_t first = sessOff + session.size() + 1;
  const size_t len = static_cast<size_t>(h.bufLen);
  std::vector<uint8_t> out(first + len * records.size(), 0);
  auto put = [&](size_t off, int32_t v) { std::memcpy(out.data() + off, &v, 4); };
  put(0, 2);
  put(4, 1);
  put(8, tickRate);
  put(12, 1);
  put(16, static_cast<int32_t>(session.size() + 1));
  put(20, static_cast<int32_t>(sessOff));
  put(24, h.numVars);
  put(28, static_cast<int32_t>(varOff));
  put(32, 1);
  put(36, h.bufLen);
  put(48, static_cast<int32_t>(records.size()));
  put(52, static_cast<int32_t>(first));
  // Disk sub-header: start date, start and end time, lap count, record count.
  const int64_t date = 1719258336;
  std::memcpy(out.data() + 112, &date, 8);
  const double t1 = static_cast<double>(records.size()) / tickRate;
  std::memcpy(out.data() + 128, &t1, 8);
  put(140, static_cast<int32_t>(records.size()));
  std::memcpy(out.data() + varOff, image.data() + h.varHeaderOffset, 144 * nVars);
  std::memcpy(out.data() + sessOff, session.data(), session.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(out.data() + first + len * i, records[i].data(), std::min(len, records[i].size()));
  }
  return out;
}

}  // namespace vt::ibtwrite
