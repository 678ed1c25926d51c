#include "core/jsonio.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/datadir.h"
#include "platform/files.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  unsigned modeOf(const fs::path& p) { return test::modeOf(p.string()); }
  test::TempHome home;
  fs::path dir = home.path;
};

using JsonFiles = TempDir;

TEST_F(JsonFiles, AtomicWriteCreatesFolderChainWithOwnerOnlyModes) {
  fs::path p = dir / "a" / "b" / "book.json";
  ASSERT_TRUE(writeJSONFile(p, json{{"k", 1}}));
  EXPECT_EQ(readFile(p).value(), "{\n \"k\": 1\n}");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(JsonFiles, FailedWriteLeavesTheOldFile) {
  fs::path p = dir / "book.json";
  ASSERT_TRUE(writeJSONFile(p, json{{"old", true}}));
  // A folder where the ".tmp" file would go makes the write fail.
  fs::create_directory(p.string() + ".tmp");
  EXPECT_FALSE(writeJSONFile(p, json{{"new", true}}));
  EXPECT_EQ(readJSON(p.string()).value(), (json{{"old", true}}));
  // Text that is not valid UTF-8 does not stop the store from being saved: it is written replaced.
  fs::remove(p.string() + ".tmp");
  EXPECT_TRUE(writeJSONFile(p, json{{"bad", std::string("\xff")}}));
  EXPECT_EQ(readJSON(p.string()).value(), (json{{"bad", "\xef\xbf\xbd"}}));
}

TEST_F(JsonFiles, AFailedSaveAtAnyStepLeavesTheSettingsFileByteForByte) {
  fs::path p = dir / "config" / "settings.json";
  ASSERT_EQ(saveJSON(p, json{{"units", "metric"}, {"name", "R\u00e9mi"}}, 2, 0644, 0755), "");
  const std::string before = readFile(p).value();
  for (auto step : {platform::writeStep::open, platform::writeStep::write, platform::writeStep::sync,
                    platform::writeStep::rename}) {
    platform::scopedWriteFault fault(platform::failStepFor(step, "/settings.json"));
    EXPECT_NE(saveJSON(p, json{{"units", "imperial"}}, 2, 0644, 0755), "") << static_cast<int>(step);
    EXPECT_FALSE(writeJSONFile(p, json{{"units", "imperial"}})) << static_cast<int>(step);
    EXPECT_EQ(readFile(p).value(), before) << static_cast<int>(step);
    EXPECT_EQ(modeOf(p), 0644u) << static_cast<int>(step);
    EXPECT_FALSE(fs::exists(p.string() + ".tmp")) << static_cast<int>(step);
  }
}

TEST_F(JsonFiles, SaveConventionModes) {
  fs::path p = dir / "s" / "settings.json";
  EXPECT_EQ(saveJSON(p, json{{"a", 1}}, 2, 0644, 0755), "");
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(modeOf(dir / "s"), 0755u);
  EXPECT_EQ(readFile(p).value(), "{\n  \"a\": 1\n}");
  EXPECT_EQ(saveJSON(p, json{{"a", std::string("\xc3")}}), "");
  EXPECT_EQ(readJSON(p.string()).value(), (json{{"a", "\xef\xbf\xbd"}}));
}

TEST_F(JsonFiles, BoundedParsing) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    size_t max;
    bool ok;
  } cases[] = {
      {R"({"a": [1, {"b": null}]})", 1024, true},
      {" \n{}\t ", 1024, true},
      {"null", 1024, true},
      {"{} x", 1024, false},
      {std::string("{}\0", 3), 1024, false},
      {std::string("\"a\0b\""), 1024, false},
      {deep, SIZE_MAX, false},
      {std::string(64, '[') + std::string(64, ']'), 1024, true},
      {std::string(65, '[') + std::string(65, ']'), 1024, false},
      {R"({"k": "0123456789"})", 10, false},  // only the first 10 bytes are read
      {"{\"k\": 1", 1024, false},
  };
  for (auto& c : cases) EXPECT_EQ(parseJSONBounded(c.text, c.max).has_value(), c.ok) << c.text.substr(0, 30);
  EXPECT_FALSE(parseJSONObject("[1]", 1024));
  EXPECT_FALSE(parseJSONObject("null", 1024));
  EXPECT_TRUE(parseJSONObject(R"({"a": 1})", 1024));
  // Store files are read with the same bound: a file nested too deep reads as broken.
  fs::path p = dir / "deep.json";
  std::ofstream(p) << deep;
  EXPECT_FALSE(readJSON(p.string()));
}

struct Sample {
  std::string name = "def";
  int n = 7;
  bool on = false;
};
void fromJSON(const json& j, Sample& s) {
  jget(j, "name", s.name);
  jget(j, "n", s.n);
  jget(j, "on", s.on);
}

TEST_F(JsonFiles, ReadJSONFillsWhatFits) {
  Sample s;
  readJSON((dir / "missing.json").string(), s);
  EXPECT_EQ(s.name, "def");
  std::ofstream(dir / "broken.json") << "{not json";
  readJSON((dir / "broken.json").string(), s);
  EXPECT_EQ(s.n, 7);
  std::ofstream(dir / "mixed.json") << R"({"name": 5, "n": 3, "on": true})";
  readJSON((dir / "mixed.json").string(), s);
  EXPECT_EQ(s.name, "def");
  EXPECT_EQ(s.n, 3);
  EXPECT_TRUE(s.on);
}

TEST_F(JsonFiles, MigrationMovesTheOldFolderOnce) {
  home.setEnv("XDG_CONFIG_HOME", dir.string());
  fs::create_directories(dir / "Gantry" / "profiles" / "p1");
  std::ofstream(dir / "Gantry" / "profiles.json") << "{}";
  migrateDataDir();
  EXPECT_TRUE(fs::exists(dir / "Vantor" / "profiles.json"));
  EXPECT_TRUE(fs::exists(dir / "Vantor" / "profiles" / "p1"));
  EXPECT_FALSE(fs::exists(dir / "Gantry"));
  // Both present: nothing moves.
  fs::create_directories(dir / "Gantry" / "x");
  migrateDataDir();
  EXPECT_TRUE(fs::exists(dir / "Gantry" / "x"));
  EXPECT_FALSE(fs::exists(dir / "Vantor" / "x"));
}

TEST(JsonMembers, MemberFoldTakesTheExactNameFirstThenAnyCase) {
  const json j = json::parse(R"({"Retry_After": 1, "retry_after": 2, "Errors": {"x": 3}})");
  struct {
    const char* name;
    json want;  // null: no member
  } cases[] = {{"retry_after", 2}, {"RETRY_AFTER", 1}, {"errors", json{{"x", 3}}}, {"error", nullptr}, {"", nullptr}};
  for (auto& c : cases) {
    const json* v = memberFold(j, c.name);
    if (c.want.is_null()) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
  EXPECT_EQ(memberFold(json::array({1}), "0"), nullptr);
  EXPECT_EQ(memberFold(json("retry_after"), "retry_after"), nullptr);
}

}  // namespace
}  // namespace vt
