/*
 * Appends numbers and cleaned texts to one growing string, each put continuing where the previous
 * part of the line ended.
 */
#include "telemetry/session_text.h"

#include <charconv>

#include "telemetry/pagebytes.h"

namespace vt {

void sessionText::put(long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, r.ptr);
}

void sessionText::put(unsigned long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, r.ptr);
}

void sessionText::put(yamlText v) {
  yamlSafeInto(scratch_, v.s);
  s_.append(scratch_);
}

void sessionText::put(pathText v) {
  // Only the characters added by this call are rewritten, so "Spa GP" becomes "spa_gp" while
  // earlier text keeps its case.
  const size_t from = s_.size();
  put(yamlText{v.s});
  for (size_t i = from; i < s_.size(); ++i) {
    char& c = s_[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
}

void sessionText::put(fixedText v) { appendFixed(s_, v.x, v.decimals); }

}  // namespace vt
