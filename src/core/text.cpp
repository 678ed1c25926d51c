#include "core/text.h"

namespace vt {

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool isAllWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (!isWhiteSpace(c)) return false;
  }
  return true;
}

std::string_view trimWhiteSpace(std::string_view s) {
  while (!s.empty() && isWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vt
