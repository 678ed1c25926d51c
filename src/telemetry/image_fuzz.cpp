// Fuzz target of the telemetry image parser and decoder (built by scripts/fuzz.sh with libFuzzer, not part
// of the normal build). The input is taken as an image: header, variable headers, session text and value
// buffers are read, every value is decoded both ways, and the two decodings must agree. The session text
// also goes through the session helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/image.h"
#include "telemetry/queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  std::span<const uint8_t> image(data, size);
  imageHeader h;
  if (!readHeader(image, h).empty()) return 0;

  std::string session = readSessionInfo(image, h);
  if (!validUTF8(session)) std::abort();
  carTrack c = currentCarTrack(session);
  (void)c;
  (void)listItem(session, "SessionNum", "0");
  (void)driverBlock(session, 1);

  std::vector<VarHeader> vars;
  if (!readVarHeaders(image, h, vars).empty()) return 0;
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  if (!latestBuffer(image, buf, len, tick)) {
    // Decode against the raw bytes after the headers instead, so the decoder still sees data.
    buf.assign(data, data + size);
    len = size;
  }
  std::string out;
  for (const VarHeader& v : vars) {
    nlohmann::json a = decodeValue(v, buf.data(), len);
    std::string text = a.dump();  // must not throw: every text is valid UTF-8
    out.clear();
    appendValueJSON(out, v, buf.data(), len);
    nlohmann::json b = nlohmann::json::parse(out, nullptr, false);
    if (b.is_discarded() || a != b) std::abort();
    (void)nlohmann::json(v).dump();
  }
  return 0;
}
