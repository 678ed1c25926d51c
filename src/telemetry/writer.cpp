#include "telemetry/writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.h"
#include "telemetry/image.h"

namespace vt {

static_assert(std::endian::native == std::endian::little, "the telemetry image is little-endian");

namespace {

// Header fields (byte offsets).
constexpr int kVersionOff = 0;
constexpr int kStatusOff = 4;
constexpr int kTickRateOff = 8;
constexpr int kSessUpdOff = 12;
constexpr int kSessLenOff = 16;
constexpr int kSessOffOff = 20;
constexpr int kNumVarsOff = 24;
constexpr int kVarHeaderOffOff = 28;
constexpr int kNumBufOff = 32;
constexpr int kBufLenOff = 36;
constexpr int kSlotsOff = 48;
constexpr int kSlotSize = 16;

int roundUp(int x, int to) { return (x + to - 1) / to * to; }

void put32(std::vector<uint8_t>& mem, size_t off, int32_t v) { std::memcpy(mem.data() + off, &v, 4); }

// A header field that the reader polls (tick counts, status, session counter): written as one aligned
// 32-bit store that the compiler may not move before the bytes it publishes.
void publish32(std::vector<uint8_t>& mem, size_t off, int32_t v) {
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(mem.data() + off)).store(v, std::memory_order_release);
}

void putText(std::vector<uint8_t>& mem, size_t off, const std::string& s, size_t width) {
  std::memcpy(mem.data() + off, s.data(), std::min(s.size(), width));
}

// Zeroes the session area from byte `n` to where the text before ended (the area past that is zero
// already), and notes `n` as the new end.
void clearSessionAfter(irImage& img, size_t n) {
  const size_t used = static_cast<size_t>(img.sessUsed);
  if (used > n) std::memset(img.mem.data() + img.sessOff + n, 0, used - n);
  img.sessUsed = static_cast<int>(n);
}

}  // namespace

std::string toLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Broken sequences and characters past Latin-1 become "?".
    long cp = nextCodePoint(s, i);
    out.push_back(cp >= 0 && cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

irImage newIRImage(std::vector<demoVar> defs, int sessionArea) {
  irImage img;
  if (sessionArea < 1) sessionArea = 1;
  int total = 0;
  for (auto& d : defs) {
    if (d.count < 1) d.count = 1;
    d.offset = total;
    total += typeSize(d.typ) * d.count;
  }
  const int n = static_cast<int>(defs.size());
  img.sessOff = kImageVarHeaderOffset + kImageVarHeaderSize * n;
  img.sessLen = sessionArea;
  img.bufLen = roundUp(total, 16);
  const int first = roundUp(img.sessOff + img.sessLen, 4096);
  for (int i = 0; i < kImageBuffers; ++i) img.bufOff[i] = first + i * img.bufLen;
  img.mem.assign(static_cast<size_t>(first) + kImageBuffers * static_cast<size_t>(img.bufLen), 0);

  auto& m = img.mem;
  put32(m, kVersionOff, 2);
  put32(m, kStatusOff, 0);
  put32(m, kTickRateOff, kImageTickRate);
  put32(m, kSessUpdOff, 0);
  put32(m, kSessLenOff, img.sessLen);
  put32(m, kSessOffOff, img.sessOff);
  put32(m, kNumVarsOff, n);
  put32(m, kVarHeaderOffOff, kImageVarHeaderOffset);
  put32(m, kNumBufOff, kImageBuffers);
  put32(m, kBufLenOff, img.bufLen);
  for (int i = 0; i < kImageBuffers; ++i) put32(m, kSlotsOff + kSlotSize * i + 4, img.bufOff[i]);

  for (int i = 0; i < n; ++i) {
    const auto& d = defs[i];
    const size_t h = kImageVarHeaderOffset + static_cast<size_t>(kImageVarHeaderSize) * i;
    put32(m, h + 0, d.typ);
    put32(m, h + 4, d.offset);
    put32(m, h + 8, d.count);
    putText(m, h + 16, d.name, 32);
    putText(m, h + 48, d.desc, 64);
    putText(m, h + 112, d.unit, 32);
  }
  // A repeated name: the later definition wins.
  for (auto& d : defs) img.vars.insert_or_assign(d.name, std::move(d));
  return img;
}

const demoVar* irImage::find(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : &it->second;
}

void irImage::begin() {
  cur = (cur + 1) % kImageBuffers;
  buf = std::span<uint8_t>(mem.data() + bufOff[cur], static_cast<size_t>(bufLen));
  std::fill(buf.begin(), buf.end(), uint8_t{0});
}

void irImage::setAt(std::string_view name, int k, double x) {
  if (const demoVar* v = find(name)) setAt(*v, k, x);
}

void irImage::setAt(const demoVar& v, int k, double x) {
  if (k < 0 || k >= v.count || !std::isfinite(x)) return;
  const int size = typeSize(v.typ);
  const size_t pos = static_cast<size_t>(v.offset) + static_cast<size_t>(k) * size;
  if (size == 0 || pos + size > buf.size()) return;
  uint8_t* p = buf.data() + pos;
  switch (v.typ) {
    case kChar:
    case kBool:
      *p = x != 0 ? 1 : 0;
      break;
    case kInt:
    case kBitfield: {
      // Truncated toward zero; values beyond the int32 range stop at its ends.
      constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
      const auto i = static_cast<int32_t>(std::clamp(std::trunc(x), lo, hi));
      std::memcpy(p, &i, 4);
      break;
    }
    case kFloat: {
      constexpr double big = std::numeric_limits<float>::max();
      const auto f = static_cast<float>(std::clamp(x, -big, big));
      std::memcpy(p, &f, 4);
      break;
    }
    case kDouble:
      std::memcpy(p, &x, 8);
      break;
    default:
      break;
  }
}

void irImage::setBool(std::string_view name, bool flag) { setAt(name, 0, flag ? 1 : 0); }

void irImage::commit() {
  ++tick;
  publish32(mem, kSlotsOff + kSlotSize * cur, tick);
  publish32(mem, kStatusOff, 1);
}

void irImage::setConnected(bool on) { publish32(mem, kStatusOff, on ? 1 : 0); }

void irImage::setSession(std::string_view text) {
  std::string bytes = toLatin1(text);
  bytes += "...\n";
  const size_t area = static_cast<size_t>(sessLen);
  if (bytes.size() >= area) bytes.resize(area - 1);
  uint8_t* dst = mem.data() + sessOff;
  std::memcpy(dst, bytes.data(), bytes.size());
  clearSessionAfter(*this, bytes.size());
  ++sessUpd;
  publish32(mem, kSessUpdOff, sessUpd);
}

void irImage::setSessionUTF8(std::string_view text) {
  // Written straight into the area, a run of ASCII at a time: the text is rewritten whenever a source's
  // session changes, and it may be long (a field of 64 cars).
  const size_t area = static_cast<size_t>(sessLen);
  const size_t room = area - 1;  // at least one zero byte ends the text
  uint8_t* dst = mem.data() + sessOff;
  size_t n = 0;
  auto add = [&](std::string_view piece) {
    std::memcpy(dst + n, piece.data(), piece.size());
    n += piece.size();
  };
  bool full = false;  // a character did not fit: nothing more is written
  for (size_t i = 0; i < text.size();) {
    const size_t ascii = asciiPrefix(text.substr(i, room - n));
    add(text.substr(i, ascii));
    i += ascii;
    if (i == text.size()) break;
    if (n == room) {
      full = true;
      break;
    }
    // A character past ASCII, kept whole when it fits (a cut never splits one), or a broken sequence,
    // whose first byte becomes "?".
    const size_t at = i;
    if (nextCodePoint(text, i) < 0) {
      add("?");
    } else if (i - at > room - n) {
      full = true;
      break;
    } else {
      add(text.substr(at, i - at));
    }
  }
  const std::string_view end = "...\n";
  if (!full) add(end.substr(0, std::min(end.size(), room - n)));
  clearSessionAfter(*this, n);
  ++sessUpd;
  publish32(mem, kSessUpdOff, sessUpd);
}

}  // namespace vt
