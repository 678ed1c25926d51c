/*
 * Runs initProfiles against a temporary config directory and checks which profile becomes active,
 * what it is called and which files end up where. A fixture test first lays out files below
 * "Vantor", since initProfiles is the step that reads them, and then asks the active-profile
 * functions and the disk. The last test needs no files: it fills the list in memory and checks how
 * names are cleaned and made unique. The list itself is reached through profilesLocked with
 * profileMu held.
 */
#include "core/profiles.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/jsonio.h"
#include "core/secrets.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override { home.setEnv("XDG_CONFIG_HOME", home.path); }
  test::TempHome home;
  // Declared after `home`, because members are initialised in declaration order and this one reads
  // home.path.
  fs::path dir = home.path;
};

TEST_F(Profiles, FirstStartCreatesProfileOneAndTakesOverOldFiles) {
  fs::create_directories(dir / "Vantor");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before initProfiles looks for it.
  std::ofstream(dir / "Vantor" / "settings.json") << "{\"units\":\"imperial\"}";
  initProfiles();
  EXPECT_EQ(activeID(), "p1");
  EXPECT_EQ(activeName(), "Profile 1");
  EXPECT_EQ(activeDir(), (dir / "Vantor" / "profiles" / "p1").string());
  EXPECT_TRUE(fs::exists(dir / "Vantor" / "profiles" / "p1" / "settings.json"));
  EXPECT_FALSE(fs::exists(dir / "Vantor" / "settings.json"));
  EXPECT_EQ(test::modeOf((dir / "Vantor" / "profiles" / "p1").string()), 0700u);
  EXPECT_EQ(test::modeOf((dir / "Vantor" / "profiles.json").string()), 0600u);
  auto j = readJSON((dir / "Vantor" / "profiles.json").string()).value();
  EXPECT_EQ(j["active"], "p1");
  EXPECT_EQ(j["list"][0]["name"], "Profile 1");
}

// The data directory's "account.json" is either an older version's iRacing account (which moves into
// the first profile) or the product account (which stays where the program reads it).
TEST_F(Profiles, FirstStartMovesOnlyAnIRacingAccount) {
  struct { const char* record; bool moves; } cases[] = {
      {R"({"server":"https://vantor.example","email":"a@b.c","token":"t","dataKey":"k"})", false},
      {R"({"ClientID":"c","RefreshToken":"r","AccessToken":"a"})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.record);
    // A profile list left by the previous case would make this one a later start instead of a
    // first one.
    fs::remove_all(dir / "Vantor");
    fs::create_directories(dir / "Vantor");
    // The record is stored encrypted, so which kind of account it is cannot be told from the raw
    // bytes of the file.
    ASSERT_EQ(writeSecret((dir / "Vantor" / "account.json").string(), c.record), "");
    initProfiles();
    fs::path kept = c.moves ? dir / "Vantor" / "profiles" / "p1" / "account.json" : dir / "Vantor" / "account.json";
    EXPECT_EQ(readSecret(kept.string()).value_or(""), c.record);
    EXPECT_EQ(fs::exists(dir / "Vantor" / "account.json"), !c.moves);
  }
}

TEST_F(Profiles, ExistingListUnknownActiveAndUserNamedProfiles) {
  std::string user = osUserName();
  // With an empty user name the second profile would no longer test a name equal to the account's.
  ASSERT_FALSE(user.empty());
  nlohmann::json list = {{"active", "pgone"},
                         {"list",
                          {{{"id", "p1"}, {"name", "Alice"}, {"created", "2026-01-01T00:00:00Z"}},
                           {{"id", "pab12"}, {"name", user}, {"created", "2026-01-02T00:00:00Z"}}}}};
  ASSERT_EQ(saveJSON((dir / "Vantor" / "profiles.json").string(), list), "");
  initProfiles();
  EXPECT_EQ(activeID(), "p1");  // an unknown active profile falls back to the first
  EXPECT_EQ(activeName(), "Alice");
  std::lock_guard lock(profileMu());
  EXPECT_EQ(profilesLocked().list[1].name, "Profile 2");  // never shown under the account name
}

TEST_F(Profiles, BrokenOrEmptyListStartsAfresh) {
  // The first text is not valid JSON; the second one parses, but its active "p1" has no entry to
  // refer to.
  for (const char* text : {"{broken", "{\"active\":\"p1\",\"list\":[]}"}) {
    fs::create_directories(dir / "Vantor");
    std::ofstream(dir / "Vantor" / "profiles.json") << text;
    initProfiles();
    EXPECT_EQ(activeID(), "p1") << text;
    EXPECT_EQ(activeName(), "Profile 1") << text;
  }
}

TEST(ProfileNames, CleanAndUnique) {
  // The control character and the inner tab are dropped, not turned into a blank, so the two
  // halves join.
  EXPECT_EQ(cleanName("  Ana\x01\tMaria  "), "AnaMaria");
  EXPECT_EQ(cleanName(std::string(50, 'x')).size(), 40u);
  std::string many, forty;
  // "ñ" takes two bytes in UTF-8: 45 of them are 90 bytes, and the expected 40 are 80. A limit of
  // 40 bytes would leave only 20.
  for (int i = 0; i < 45; ++i) many += "ñ";
  for (int i = 0; i < 40; ++i) forty += "ñ";
  EXPECT_EQ(cleanName(many), forty);  // counted in characters, not bytes
  std::lock_guard lock(profileMu());
  profilesLocked().list = {{"p1", "Driver", ""}, {"p2", "driver 2", ""}};
  // An empty name starts from "Driver", which is taken; "Driver 2" equals "driver 2" when case is
  // ignored, so 3 is the first free number.
  EXPECT_EQ(uniqueNameLocked(""), "Driver 3");
  EXPECT_EQ(uniqueNameLocked("Fresh"), "Fresh");
  // The clash is found without regard to case, yet the result keeps the spelling that was asked
  // for.
  EXPECT_EQ(uniqueNameLocked("DRIVER"), "DRIVER 3");
}

}  // namespace
}  // namespace vt
