/*
 * Turns the raw bytes of a telemetry image into headers, text, a private copy of one frame, and
 * JSON values. readHeader comes first, because the other readers take its result; latestBuffer
 * calls it again itself to see current tick counts. Offsets and lengths found in the image are
 * checked against its size before they are followed. Decoding runs from a VarHeader through
 * slotFor, which does the bounds check, to decodeSlot, which feeds a jsonSink. The image may
 * change during reading, so values are best decoded from latestBuffer's copy.
 */
#include "telemetry/image.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

// The image's parser: the fixed header, the variable headers, the session text, the newest value buffer,
// and the values decoded into JSON. The same values written as text, allocating nothing per frame, are
// in valuetext.cpp.

namespace vt {

void to_json(nlohmann::json& j, const VarHeader& v) {
  j = nlohmann::json{{"name", v.name}, {"desc", v.desc}, {"unit", v.unit}, {"type", v.type}, {"count", v.count}};
  // Written only when true, so a consumer has to take a missing key as false.
  if (v.countAsTime) j["countAsTime"] = true;
}

std::string_view typeName(int32_t code) {
  switch (code) {
    case kChar: return "char";
    case kBool: return "bool";
    case kInt: return "int";
    case kBitfield: return "bitfield";
    case kFloat: return "float";
    case kDouble: return "double";
    default: return "";
  }
}

int typeSize(int32_t code) {
  switch (code) {
    case kChar:
    case kBool: return 1;
    case kInt:
    case kBitfield:
    case kFloat: return 4;
    case kDouble: return 8;
    default: return 0;
  }
}

std::string latin1(std::string_view bytes) {
  // The test covers the whole text: a single invalid byte makes every byte from 0x80 up convert as
  // Latin-1, even those that formed valid sequences.
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string cstr(std::string_view bytes) {
  // Cutting comes before the UTF-8 test, so leftover bytes behind the zero cannot change how the
  // text is read.
  size_t z = bytes.find('\0');
  if (z != std::string_view::npos) bytes = bytes.substr(0, z);
  return latin1(bytes);
}

namespace {

int32_t readI32(const uint8_t* p) {
  // Copied with memcpy because an offset taken from the image need not be aligned.
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A tick count that another thread or process may be writing: an atomic load when the slot is aligned.
int32_t loadTick(const uint8_t* p) {
  if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
    // Acquire order keeps the reads that follow, such as the frame copy in latestBuffer, from
    // moving ahead of this load.
    return __atomic_load_n(reinterpret_cast<const int32_t*>(p), __ATOMIC_ACQUIRE);
  }
  int32_t v = readI32(p);
  std::atomic_thread_fence(std::memory_order_acquire);
  return v;
}

}  // namespace

double roundPlaces(int decimals, double x) {
  double p = decimals >= 0 && decimals < 13 ? kPow10[decimals] : std::pow(10.0, decimals);
  double scaled = x * p;
  // Scaling 1e305 by 1e6 overflows to infinity, so x itself is returned; NaN and infinities also
  // leave here unchanged.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / p;
}

nlohmann::json jsonFloat(int decimals, double x) {
  if (std::isnan(x) || std::isinf(x)) return nullptr;
  return roundPlaces(decimals, x);
}

valueSlot slotFor(const VarHeader& h, size_t len) {
  valueSlot s;
  int size = typeSize(h.typ);
  // The default slot has count 0, which decodeSlot turns into null, so each early return here
  // means a null value.
  if (h.offset < 0 || size == 0) return s;
  size_t off = static_cast<size_t>(h.offset);
  size_t count = static_cast<size_t>(h.count < 1 ? 1 : h.count);
  // The order matters: len - off would wrap if off were larger. Dividing avoids an overflowing
  // product: with len 16, offset 8 and doubles, (16 - 8) / 8 = 1, so one element fits and two are
  // refused.
  if (len < off || (len - off) / static_cast<size_t>(size) < count) return s;
  s.typ = h.typ;
  s.offset = off;
  s.count = count;
  s.size = size;
  return s;
}

namespace {

// Builds the JSON value of a variable: texts with the Latin-1 fallback, reals rounded.
struct jsonSink {
  nlohmann::json value;
  bool inArray = false;
  void put(nlohmann::json v) {
    // Between beginArray and endArray values are appended; otherwise the value is replaced.
    if (inArray) {
      value.push_back(std::move(v));
    } else {
      value = std::move(v);
    }
  }
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void integer(int32_t v) { put(v); }
  void real(double x, int decimals) { put(jsonFloat(decimals, x)); }
  // Converted here because dump() throws on text that is not valid UTF-8.
  void text(std::string_view raw) { put(latin1(raw)); }
  void beginArray(size_t n) {
    value = nlohmann::json::array();
    value.get_ref<nlohmann::json::array_t&>().reserve(n);
    inArray = true;
  }
  void endArray() { inArray = false; }
};

}  // namespace

nlohmann::json decodeOne(int32_t code, const uint8_t* buf, size_t offset) {
  valueSlot s;
  if (code != kChar && typeSize(code) > 0) {  // one byte of a text is no value of its own
    s.typ = code;
    s.offset = offset;
    s.size = typeSize(code);
    s.count = 1;
  }
  jsonSink sink;
  decodeSlot(s, buf, sink);
  // The value is a member of sink, so without the move it would be copied.
  return std::move(sink.value);
}

nlohmann::json decodeValue(const VarHeader& h, const uint8_t* buf, size_t len) {
  jsonSink sink;
  decodeSlot(slotFor(h, len), buf, sink);
  return std::move(sink.value);
}

std::vector<nlohmann::json> decodeValues(const std::vector<VarHeader>& headers, const uint8_t* buf, size_t len,
                                         const std::vector<int>& indices) {
  std::vector<nlohmann::json> out;
  out.reserve(indices.size());
  for (int i : indices) {
    if (i < 0 || static_cast<size_t>(i) >= headers.size()) {
      // A null holds the place of a bad index, so result k still belongs to indices[k].
      out.emplace_back(nullptr);
      continue;
    }
    out.push_back(decodeValue(headers[static_cast<size_t>(i)], buf, len));
  }
  return out;
}

std::string readHeader(std::span<const uint8_t> image, imageHeader& out) {
  // This one check covers every read below: the last slot's offset field ends at byte 48 + 16 * 3
  // + 8 = 104.
  if (image.size() < kHeaderSize) return "memory too small";
  const uint8_t* p = image.data();
  imageHeader h;
  h.version = readI32(p + 0);
  h.status = readI32(p + 4);
  h.tickRate = readI32(p + 8);
  h.sessionInfoUpdate = readI32(p + 12);
  h.sessionInfoLen = readI32(p + 16);
  h.sessionInfoOffset = readI32(p + 20);
  h.numVars = readI32(p + 24);
  h.varHeaderOffset = readI32(p + 28);
  h.numBuf = readI32(p + 32);
  h.bufLen = readI32(p + 36);
  // All four slots are read whatever numBuf says; users of the header must stop at numBuf.
  for (int i = 0; i < kMaxBuffers; ++i) {
    h.slots[i].tickCount = loadTick(p + 48 + 16 * i);
    h.slots[i].offset = readI32(p + 48 + 16 * i + 4);
  }
  if (h.numBuf < 1 || h.numBuf > kMaxBuffers) return "bad buffer count";
  // Assigned only after the last check, so a failed read leaves out untouched.
  out = h;
  return "";
}

std::string readVarHeaders(std::span<const uint8_t> image, const imageHeader& h, std::vector<VarHeader>& out) {
  out.clear();
  if (h.numVars <= 0) return "";
  size_t n = static_cast<size_t>(h.numVars);
  // Two headers at offset 256 need 256 + 2 * 144 = 544 bytes.
  if (h.varHeaderOffset < 0 || static_cast<size_t>(h.varHeaderOffset) + n * kVarHeaderSize > image.size()) {
    return "var header out of range";
  }
  out.reserve(n);
  const char* base = reinterpret_cast<const char*>(image.data()) + h.varHeaderOffset;
  for (size_t i = 0; i < n; ++i) {
    const char* p = base + i * kVarHeaderSize;
    const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
    VarHeader v;
    v.typ = readI32(u);
    v.offset = readI32(u + 4);
    v.count = readI32(u + 8);
    if (v.count < 1) v.count = 1;
    v.countAsTime = u[12] != 0;
    // A name that fills all 32 bytes has no zero byte; the width of the view is then what ends it.
    v.name = cstr(std::string_view(p + 16, 32));
    v.desc = cstr(std::string_view(p + 48, 64));
    v.unit = cstr(std::string_view(p + 112, 32));
    // A variable of unknown type is kept with an empty type name, so positions in out match those
    // in the image.
    v.type = std::string(typeName(v.typ));
    out.push_back(std::move(v));
  }
  return "";
}

std::string readSessionInfo(std::span<const uint8_t> image, const imageHeader& h) {
  if (h.sessionInfoLen <= 0 || h.sessionInfoOffset <= 0) return "";
  size_t off = static_cast<size_t>(h.sessionInfoOffset);
  size_t len = static_cast<size_t>(h.sessionInfoLen);
  if (off + len > image.size()) return "";
  return cstr(std::string_view(reinterpret_cast<const char*>(image.data()) + off, len));
}

bool latestBuffer(std::span<const uint8_t> image, std::vector<uint8_t>& dest, size_t& len, int32_t& tick) {
  // Only an unstable copy leads to another attempt, which reads the header afresh and may choose a
  // different slot; a bad header or range returns false at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    imageHeader h;
    if (!readHeader(image, h).empty()) return false;
    int best = 0;
    for (int i = 1; i < h.numBuf; ++i) {
      if (h.slots[i].tickCount > h.slots[best].tickCount) best = i;
    }
    int32_t t = h.slots[best].tickCount;
    int32_t off = h.slots[best].offset;
    if (off < 1 || h.bufLen < 1) return false;
    size_t n = static_cast<size_t>(h.bufLen);
    if (static_cast<size_t>(off) + n > image.size()) return false;
    // The vector never shrinks, so it can be longer than the frame; callers must go by len.
    if (dest.size() < n) dest.resize(n);
    std::memcpy(dest.data(), image.data() + off, n);
    // Keeps the copy's reads ahead of the second tick load, without which an unchanged tick would
    // prove nothing.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint8_t* slots = image.data() + 48;
    if (loadTick(slots + 16 * best) != t) continue;  // overwritten while being copied
    // The writer fills the slots in turn. Once every other slot holds a newer frame than the one copied,
    // the writer may already be rewriting this one without having changed its tick count yet: a copy
    // made meanwhile can mix two frames, so it does not count as stable.
    if (h.numBuf > 1) {
      int newer = 0;
      for (int i = 0; i < h.numBuf; ++i) {
        if (i != best && loadTick(slots + 16 * i) > t) ++newer;
      }
      // With three buffers and a copy of tick 10, others at 11 and 12 give newer = 2 and a retry;
      // 11 and 9 give 1 and the copy stands.
      if (newer >= h.numBuf - 1) continue;
    }
    // Set only on success, whereas dest may already hold a rejected copy when false is returned.
    tick = t;
    len = n;
    return true;
  }
  return false;
}

}  // namespace vt
