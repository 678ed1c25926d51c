// Fuzz target of the telemetry image parser and decoder (built by scripts/fuzz.sh with libFuzzer, not part
// of the normal build). The input is taken as a whole image (kept small: a few kilobytes, so that thousands
// run each second): header, variable headers, session text and value buffers are read, every value is
// decoded both ways (as a JSON value and as the stream's text), and the two must agree. The session text
// also goes through the session helpers. Nothing is set up per input beyond the parsing itself: the
// buffers are reused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/image.h"
#include "telemetry/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  static std::vector<VarHeader> vars;
  static std::vector<uint8_t> buf;
  static std::string out;

  std::span<const uint8_t> image(data, size);
  imageHeader h;
  if (!readHeader(image, h).empty()) return 0;

  std::string session = readSessionInfo(image, h);
  if (!validUTF8(session)) std::abort();
  (void)currentCarTrack(session);

  if (!readVarHeaders(image, h, vars).empty()) return 0;
  size_t len = 0;
  int32_t tick = 0;
  const uint8_t* values = nullptr;
  if (latestBuffer(image, buf, len, tick)) {
    values = buf.data();
  } else {
    // Decode against the image's own bytes instead, so the decoder still sees data.
    values = data;
    len = size;
  }
  for (const VarHeader& v : vars) {
    valueSlot slot = slotFor(v, len);
    if (slot.count > 0 && (slot.offset > len || (len - slot.offset) / static_cast<size_t>(slot.size) < slot.count)) {
      std::abort();  // a slot always lies inside the buffer
    }
    nlohmann::json a = decodeValue(v, values, len);
    (void)a.dump();  // must not throw: every text is valid UTF-8
    out.clear();
    appendValueJSON(out, v, values, len);
    nlohmann::json b = nlohmann::json::parse(out, nullptr, false);
    if (b.is_discarded() || a != b) std::abort();
  }
  return 0;
}
