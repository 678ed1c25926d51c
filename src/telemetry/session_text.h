#pragma once
// The session text that a converter writes for another simulation: lines appended piece by piece into
// storage kept from one text to the next, so that a new text (a car joined, the session moved on) costs
// no allocation once the storage has grown to the field's size and its longest value.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// A value shown as yamlSafe shows it (pagebytes.h): control characters, double quotes, "#" and ":" as
// blanks, trimmed, "-" when empty.
struct yamlText {
  std::string_view s;
};
// The same lower-cased (ASCII) with blanks as "_", as the games' folder names read.
struct pathText {
  std::string_view s;
};
// A number with a fixed count of decimals, whatever the locale (as fixedNum in pagebytes.h).
struct fixedText {
  double x;
  int decimals;
};

class sessionText {
 public:
  void clear() { s_.clear(); }
  void reserve(size_t n) { s_.reserve(n); }
  std::string_view text() const { return s_; }

  // Appends one line made of `parts` (texts, whole numbers and the values above) and its end.
  template <class... Parts>
  sessionText& line(const Parts&... parts) {
    (put(parts), ...);
    s_ += '\n';
    return *this;
  }

 private:
  void put(std::string_view v) { s_.append(v); }
  void put(const char* v) { s_.append(v); }
  void put(const std::string& v) { s_.append(v); }
  void put(char c) { s_ += c; }
  void put(int v) { put(static_cast<long long>(v)); }
  void put(long long v);
  void put(unsigned v) { put(static_cast<unsigned long long>(v)); }
  void put(unsigned long long v);
  void put(yamlText v);
  void put(pathText v);
  void put(fixedText v);

  std::string s_;
  std::string scratch_;  // one value on its way in
};

}  // namespace vt
