#pragma once
// The sanitiser for text that users type and the program stores (track notes, Discord names and posts):
// control characters go, surrounding white space goes, and the length is capped in characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// Removes every character below code 32 except the line feed (and any byte that is not part of valid
// UTF-8), trims white space at both ends, and cuts the result to at most `max` characters (Unicode code
// points, never inside one).
std::string cleanText(std::string_view text, size_t max);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace vt
