#pragma once
// Test helpers that read a telemetry image straight from its bytes (header fields, buffer slots, variable
// headers), so that the writer's tests check the layout itself rather than another reader of it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>

namespace vt::testimg {

inline int32_t i32(std::span<const uint8_t> m, size_t off) {
  int32_t v;
  std::memcpy(&v, m.data() + off, 4);
  return v;
}
inline float f32(std::span<const uint8_t> m, size_t off) {
  float v;
  std::memcpy(&v, m.data() + off, 4);
  return v;
}
inline double f64(std::span<const uint8_t> m, size_t off) {
  double v;
  std::memcpy(&v, m.data() + off, 8);
  return v;
}

// Header fields.
inline int32_t status(std::span<const uint8_t> m) { return i32(m, 4); }
inline int32_t tickRate(std::span<const uint8_t> m) { return i32(m, 8); }
inline int32_t sessionCounter(std::span<const uint8_t> m) { return i32(m, 12); }
inline int32_t sessionLen(std::span<const uint8_t> m) { return i32(m, 16); }
inline int32_t sessionOff(std::span<const uint8_t> m) { return i32(m, 20); }
inline int32_t varCount(std::span<const uint8_t> m) { return i32(m, 24); }
inline int32_t varHeaderOff(std::span<const uint8_t> m) { return i32(m, 28); }
inline int32_t bufCount(std::span<const uint8_t> m) { return i32(m, 32); }
inline int32_t bufLen(std::span<const uint8_t> m) { return i32(m, 36); }
inline int32_t slotTick(std::span<const uint8_t> m, int i) { return i32(m, 48 + 16 * i); }
inline int32_t slotOff(std::span<const uint8_t> m, int i) { return i32(m, 48 + 16 * i + 4); }

// The slot with the highest tick count (the lower slot on a tie).
inline int newestSlot(std::span<const uint8_t> m) {
  int best = 0;
  for (int i = 1; i < bufCount(m); ++i)
    if (slotTick(m, i) > slotTick(m, best)) best = i;
  return best;
}

// A text field of `width` bytes, cut at its first zero byte.
inline std::string field(std::span<const uint8_t> m, size_t off, size_t width) {
  const char* p = reinterpret_cast<const char*>(m.data() + off);
  return std::string(p, strnlen(p, width));
}

struct varHead {
  int32_t typ = 0, offset = 0, count = 0;
  uint8_t countAsTime = 0;
  std::string name, desc, unit;
};

inline varHead varAt(std::span<const uint8_t> m, int i) {
  const size_t h = static_cast<size_t>(varHeaderOff(m)) + 144 * static_cast<size_t>(i);
  varHead v;
  v.typ = i32(m, h);
  v.offset = i32(m, h + 4);
  v.count = i32(m, h + 8);
  v.countAsTime = m[h + 12];
  v.name = field(m, h + 16, 32);
  v.desc = field(m, h + 48, 64);
  v.unit = field(m, h + 112, 32);
  return v;
}

inline std::optional<varHead> findVar(std::span<const uint8_t> m, const std::string& name) {
  for (int i = 0; i < varCount(m); ++i) {
    varHead v = varAt(m, i);
    if (v.name == name) return v;
  }
  return std::nullopt;
}

// Element k of a variable in the buffer of `slot` (the newest one when slot < 0), as a number.
inline double value(std::span<const uint8_t> m, const std::string& name, int k = 0, int slot = -1) {
  auto v = findVar(m, name);
  if (!v) throw std::runtime_error("no variable " + name);
  if (slot < 0) slot = newestSlot(m);
  const size_t base = static_cast<size_t>(slotOff(m, slot)) + v->offset;
  switch (v->typ) {
    case 0:
    case 1: return m[base + k];
    case 2:
    case 3: return i32(m, base + 4 * k);
    case 4: return f32(m, base + 4 * k);
    case 5: return f64(m, base + 8 * k);
  }
  throw std::runtime_error("bad type of " + name);
}

// The session text as UTF-8 (the area is Latin-1).
inline std::string sessionText(std::span<const uint8_t> m) {
  std::string raw = field(m, sessionOff(m), sessionLen(m));
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace vt::testimg
