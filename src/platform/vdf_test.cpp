/*
 * Parses short texts and checks the resulting tree, first for well-formed input, then for empty,
 * cut-off, unbalanced and very deeply nested input.
 */
#include "platform/vdf.h"

#include <gtest/gtest.h>

using namespace vt::platform;

TEST(Vdf, KeysValuesAndBlocks) {
  vdfNode doc = parseVdf(R"("libraryfolders"
{
	// a comment
	"0"
	{
		"path"		"/home/u/.local/share/Steam"
		"apps" { "266410" "123" }
	}
	"1" { "path" "/mnt/games/Steam \"fast\"" }
	bare	value
})");
  const vdfNode* libs = doc.find("LIBRARYFOLDERS");
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->children.size(), 3u);
  EXPECT_EQ(libs->children[0].key, "0");
  EXPECT_EQ(libs->children[0].find("path")->value, "/home/u/.local/share/Steam");
  EXPECT_EQ(libs->children[0].find("apps")->find("266410")->value, "123");
  EXPECT_EQ(libs->children[1].key, "1");
  EXPECT_EQ(libs->children[1].find("path")->value, "/mnt/games/Steam \"fast\"");
  EXPECT_EQ(libs->children[2].key, "bare");
  EXPECT_EQ(libs->children[2].value, "value");
  EXPECT_FALSE(libs->find("2"));
}

TEST(Vdf, BrokenTextGivesWhatCouldBeRead) {
  // The block is cut off, yet "a" is kept; "b" has no value and is dropped.
  EXPECT_TRUE(parseVdf("\"a\" { \"b\" ").find("a"));
  // The first closing brace ends the root level, so the rest is not read.
  EXPECT_TRUE(parseVdf("}}}{{").children.empty());
  EXPECT_TRUE(parseVdf("").children.empty());
  // Nesting far deeper than any Steam file ends without exhausting the stack.
  std::string deep(100000, '{');
  // Only the first brace follows a key; the others are skipped without recursion.
  EXPECT_NO_FATAL_FAILURE(parseVdf("\"k\" " + deep));
  // Here each brace follows a key, so the depth limit is reached.
  std::string keys;
  for (int i = 0; i < 100000; ++i) keys += "\"k\" { ";
  EXPECT_TRUE(parseVdf(keys).find("k"));
}
