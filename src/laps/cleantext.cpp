#include "laps/cleantext.h"

#include <vector>

namespace vt {

namespace {

// Decodes one UTF-8 sequence at `i` and moves past it; -1 for a byte that starts no valid sequence (then
// only that byte is skipped).
long nextCodePoint(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char n = static_cast<unsigned char>(s[i + k]);
    if ((n >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (n & 0x3f);
  }
  static const long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool isSpace(long cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

std::string cleanText(std::string_view text, size_t max) {
  struct piece {
    long cp;
    size_t at, len;
  };
  std::vector<piece> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const long cp = nextCodePoint(text, i);
    if (cp < 0 || (cp < 32 && cp != '\n')) continue;
    chars.push_back({cp, start, i - start});
  }
  size_t b = 0, e = chars.size();
  while (b < e && isSpace(chars[b].cp)) ++b;
  while (e > b && isSpace(chars[e - 1].cp)) --e;
  if (e - b > max) e = b + max;
  std::string out;
  out.reserve(text.size());
  for (size_t i = b; i < e; ++i) out.append(text.substr(chars[i].at, chars[i].len));
  return out;
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // The byte after the cut is a continuation byte exactly when the cut falls inside a sequence: then the
  // cut moves back to that sequence's first byte.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace vt
