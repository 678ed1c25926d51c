/*
 * Checks appendUTF8 against known byte sequences and decodes each result again with nextCodePoint.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// The cases sit on both sides of each length limit, such as 0x7FF with two bytes and 0x800 with
// three.
TEST(Text, AppendUTF8WritesEachCodePointInItsShortestFormAndNothingBeyondTheRange) {
  struct {
    uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F3C1, "\xF0\x9F\x8F\x81"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, ""},
      {0xFFFFFFFF, ""},
  };
  for (auto& c : cases) {
    // The leading "x" shows that existing text is kept; decoding therefore starts at index 1.
    std::string out = "x";
    appendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
    // What is written reads back as the same code point.
    if (!c.bytes.empty()) {
      size_t i = 1;
      EXPECT_EQ(nextCodePoint(out, i), static_cast<long>(c.cp)) << std::hex << c.cp;
      EXPECT_EQ(i, out.size());
    }
  }
}

}  // namespace
}  // namespace vt
