#pragma once
// Reading the shared-memory records of other simulations: little-endian fields at byte offsets, every
// read checked against the bytes actually there (a field past the end reads as zero or empty), and the
// text helpers that the converters share.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vt {

using pageBytes = std::span<const uint8_t>;

template <class T>
inline T pageRead(pageBytes p, size_t off) {
  T v{};
  if (off <= p.size() && p.size() - off >= sizeof(T)) std::memcpy(&v, p.data() + off, sizeof(T));
  return v;
}
inline float pf32(pageBytes p, size_t off) { return pageRead<float>(p, off); }
inline double pf64(pageBytes p, size_t off) { return pageRead<double>(p, off); }
inline int32_t pi32(pageBytes p, size_t off) { return pageRead<int32_t>(p, off); }
inline int16_t pi16(pageBytes p, size_t off) { return pageRead<int16_t>(p, off); }
inline uint8_t pu8(pageBytes p, size_t off) { return pageRead<uint8_t>(p, off); }
inline int8_t pi8(pageBytes p, size_t off) { return pageRead<int8_t>(p, off); }

// UTF-16 text of at most `units` code units at `off`, ending at a zero unit; decoded to UTF-8 into `out`
// (which keeps its storage) with surrounding white space trimmed. Unpaired surrogates become U+FFFD.
void awstrInto(std::string& out, pageBytes p, size_t off, size_t units);
std::string awstr(pageBytes p, size_t off, size_t units);

// Bytes up to the first zero byte within `len` bytes at `off`, blanks around trimmed and invalid UTF-8
// dropped; into `out`, which keeps its storage.
void lstrInto(std::string& out, pageBytes p, size_t off, size_t len);
std::string lstr(pageBytes p, size_t off, size_t len);

// "ks_red_bull-ring" → "Ks Red Bull Ring": "_" and "-" become blanks, each word capitalised, single blanks.
std::string acPretty(std::string_view s);

// A value that cannot break a session-text line: control characters, double quotes, "#" and ":" become
// blanks, white space around is trimmed, and an empty result becomes "-".
std::string yamlSafe(std::string_view s);
// The same into `out`, which keeps its storage.
void yamlSafeInto(std::string& out, std::string_view s);

// base + (FNV-1a 32-bit hash of the lower-cased text modulo `modulus`), as an unsigned 32-bit sum.
uint32_t lmuHash(std::string_view s, uint32_t base, uint32_t modulus);

// A number with a fixed count of decimals and a decimal point whatever the process locale says (the window
// toolkit sets the user's locale, which would write "4,28" for the session text's "4.28").
std::string fixedNum(double x, int decimals);
// The same appended to `out`.
void appendFixed(std::string& out, double x, int decimals);

// Trims blanks, tabs and line ends around a text in place.
void trimInPlace(std::string& s);

}  // namespace vt
