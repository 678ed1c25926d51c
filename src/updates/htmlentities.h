#pragma once
// The named character references of HTML 4 (and XHTML's "apos"), as the news feeds' summaries write
// them: "eacute" → U+00E9.
#include <cstdint>
#include <string_view>

namespace vt {

// The code point of an entity's name (without "&" and ";"; case matters); 0 when it names none.
std::uint32_t htmlEntity(std::string_view name);

}  // namespace vt
