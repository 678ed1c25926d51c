#include "telemetry/pagebytes.h"

#include <cctype>
#include <array>
#include <charconv>
#include <cmath>

#include "core/text.h"

namespace vt {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendFixed(std::string& out, double x, int decimals) {
  if (!std::isfinite(x)) x = 0;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) {
    out.append(buf, r.ptr);
  } else {
    out += '0';
  }
}

std::string fixedNum(double x, int decimals) {
  std::string out;
  appendFixed(out, x, decimals);
  return out;
}

void trimInPlace(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  if (b == 0 && e == s.size()) return;
  s.erase(e);
  s.erase(0, b);
}

void awstrInto(std::string& out, pageBytes p, size_t off, size_t units) {
  out.clear();
  for (size_t k = 0; k < units; ++k) {
    const size_t at = off + 2 * k;
    if (at > p.size() || p.size() - at < 2) break;
    uint32_t u = pageRead<uint16_t>(p, at);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t lo = pageRead<uint16_t>(p, at + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF && at + 4 <= p.size()) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUTF8(out, u);
  }
  trimInPlace(out);
}

std::string awstr(pageBytes p, size_t off, size_t units) {
  std::string s;
  awstrInto(s, p, off, units);
  return s;
}

void lstrInto(std::string& out, pageBytes p, size_t off, size_t len) {
  out.clear();
  if (off >= p.size()) return;
  len = std::min(len, p.size() - off);
  std::string_view raw(reinterpret_cast<const char*>(p.data() + off), len);
  raw = raw.substr(0, raw.find('\0'));
  const size_t ascii = asciiPrefix(raw);
  out.assign(raw.substr(0, ascii));  // the usual case: all of it
  for (size_t i = ascii; i < raw.size();) {
    const size_t n = utf8Len(raw, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(raw, i, n);
    i += n;
  }
  trimInPlace(out);
}

std::string lstr(pageBytes p, size_t off, size_t len) {
  std::string s;
  lstrInto(s, p, off, len);
  return s;
}

std::string acPretty(std::string_view s) {
  std::string out;
  bool startWord = true;
  for (char c : s) {
    if (c == '_' || c == '-' || isSpace(c)) {
      startWord = true;
      continue;
    }
    if (startWord && !out.empty()) out.push_back(' ');
    // Only ASCII letters are capitalised: the bytes of a UTF-8 character stay as they are whatever the
    // process locale says (the window toolkit sets the user's).
    out.push_back(startWord && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    startWord = false;
  }
  return out;
}

void yamlSafeInto(std::string& out, std::string_view s) {
  // The bytes that become blanks: control characters, '"', '#' and ':'.
  static constexpr auto kUnsafe = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 32; ++c) t[c] = true;
    t['"'] = t['#'] = t[':'] = true;
    return t;
  }();
  out.assign(s);
  for (char& c : out) {
    if (kUnsafe[static_cast<unsigned char>(c)]) c = ' ';
  }
  trimInPlace(out);
  if (out.empty()) out = "-";
}

std::string yamlSafe(std::string_view s) {
  std::string out;
  yamlSafeInto(out, s);
  return out;
}

uint32_t lmuHash(std::string_view s, uint32_t base, uint32_t modulus) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    h *= 16777619u;
  }
  return base + (modulus ? h % modulus : 0);
}

}  // namespace vt
