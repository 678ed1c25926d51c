#include "updates/htmlentities.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(HtmlEntities, NamesTheirCodePointsAndNothingElse) {
  struct Case {
    const char* name;
    std::uint32_t want;
  } cases[] = {
      {"amp", '&'},     {"apos", '\''},  {"AElig", 0xC6},  // the first name in byte order
      {"eacute", 0xE9}, {"Eacute", 0xC9},                  // case matters
      {"nbsp", 0xA0},   {"euro", 0x20AC}, {"zwnj", 0x200C},  // the last
      {"", 0},          {"eacute;", 0},   {"EACUTE", 0},   {"nosuch", 0}, {"amp ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlEntity(c.name), c.want) << '"' << c.name << '"';
}

}  // namespace
}  // namespace vt
