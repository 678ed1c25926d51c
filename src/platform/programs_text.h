#pragma once
// Small helpers of the launcher's files (programs.cpp and each system's programs file): letter case
// without the locale, small text files read whole, folder tests that never throw.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::platform::programs_text {

// `s` with the ASCII capitals made small (names, extensions: never the locale's rules).
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool same(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

inline bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && same(s.substr(s.size() - suffix.size()), suffix);
}

// Reads a small text file whole (at most `cap` bytes); empty when it cannot be read.
inline std::string readText(const std::filesystem::path& p, size_t cap = 1 << 20) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::string s(cap, '\0');
  f.read(s.data(), static_cast<std::streamsize>(cap));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

inline bool isDir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace vt::platform::programs_text
