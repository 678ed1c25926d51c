#pragma once
// Small text helpers shared by every part of the program: hexadecimal, white space, UTF-8, and the
// saturating conversion of telemetry numbers to whole numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vt {

// Bytes as lower-case hexadecimal, two characters per byte.
std::string hexEncode(std::string_view bytes);

// A blank inside a line: space or tab (how indentation and separators are written).
inline bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// True when `s` holds nothing but ASCII white space (also when it is empty).
bool isAllWhiteSpace(std::string_view s);
// `s` without the ASCII white space around it.
std::string_view trimWhiteSpace(std::string_view s);

// Decodes the UTF-8 sequence at `i` and moves `i` past it. Returns the code point, or -1 for a byte that
// does not begin a valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid);
// `i` then moves on by one byte.
inline long nextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char n = static_cast<unsigned char>(s[i + k]);
    if ((n >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (n & 0x3f);
  }
  static constexpr long kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Appends the UTF-8 form of code point `cp` (one to four bytes) to `out`; a value above U+10FFFF appends
// nothing. Surrogates are written as they are: callers that read numbers from outside check them first.
void appendUTF8(std::string& out, uint32_t cp);

// How many bytes at the start of `s` are ASCII (below 0x80), looked at 32 at a time.
inline size_t asciiPrefix(std::string_view s) {
  size_t k = 0;
  for (; s.size() - k >= 32; k += 32) {
    uint64_t w[4];
    std::memcpy(w, s.data() + k, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
  }
  while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) ++k;
  return k;
}

// Whether `s` is valid UTF-8 throughout.
inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (nextCodePoint(s, i) < 0) return false;
  }
  return true;
}

// A telemetry number as a whole number for counters (laps, session numbers): NaN gives 0 and values beyond
// ±1e9 give that bound, so that no arithmetic on the result can overflow.
inline int clampToInt(double x) {
  if (!std::isfinite(x)) return 0;
  if (x > 1e9) return 1000000000;
  if (x < -1e9) return -1000000000;
  return static_cast<int>(x);
}

}  // namespace vt
