#pragma once
// Hash for dictionaries keyed by name that can be searched with a string_view, without making a
// temporary string per lookup.
#include <cstddef>
#include <functional>
#include <string_view>

namespace vt {

struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace vt
