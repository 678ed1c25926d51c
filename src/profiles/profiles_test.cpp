#include "profiles/profiles.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/datadir.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/router.h"
#include "profiles/apps.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What a switch ran, in order.
std::vector<std::string>& switchLog() {
  static std::vector<std::string> log;
  return log;
}

class ProfileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path;
    tmp.setEnv("XDG_CONFIG_HOME", (dir / "config").string());
    tmp.setEnv("HOME", dir.string());
    tmp.setEnv("XDG_DATA_HOME", (dir / "data").string());
    tmp.setEnv("XDG_DATA_DIRS", (dir / "sysdata").string());
    tmp.setEnv("WINEPREFIX", std::nullopt);
    tmp.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    static bool hooked = false;
    if (!hooked) {
      hooked = true;
      onProfileSwitch([] { switchLog().push_back("close overlays"); });
      setProfileReload([] { switchLog().push_back("reload " + activeID()); });
      onProfileLoaded([] { switchLog().push_back("loaded"); });
    }
    switchLog().clear();
    setProfileIdSource(nullptr);
    forgetShortcuts();
    initProfiles();
    router = Router{};
    registerProfileRoutes(router);
  }
  void TearDown() override { setProfileIdSource(nullptr); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = body;
    req.remoteAddr = "127.0.0.1:5000";
    HttpResponse res;
    router.serve(req, res);
    return res;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::lock_guard lock(profileMu());
    for (auto& p : profilesLocked().list) out.push_back(p.name);
    return out;
  }

  test::TempHome tmp;  // the folder, and the environment pointed into it until the test ends
  fs::path dir;
  Router router;
};

TEST_F(ProfileOps, NamesAreCleanedAndMadeUnique) {
  EXPECT_EQ(createProfile("Anna", "").first.name, "Anna");
  EXPECT_EQ(createProfile("anna", "").first.name, "anna 2");
  EXPECT_EQ(createProfile("", "").first.name, "Driver");
  EXPECT_EQ(createProfile("  \t ", "").first.name, "Driver 2");
  EXPECT_EQ(createProfile(std::string(50, 'x'), "").first.name, std::string(40, 'x'));
  std::string id = createProfile("Tab\tName", "").first.id;
  EXPECT_EQ(names().back(), "TabName");

  // A rename that only changes letter case changes nothing; another name is made unique; an unknown id
  // changes nothing. Every rename raises the settings version so that the windows learn the name.
  std::string anna;
  {
    std::lock_guard lock(profileMu());
    anna = profilesLocked().list[1].id;
  }
  uint64_t v = settingsVersion();
  renameProfile(anna, "ANNA");
  EXPECT_EQ(names()[1], "Anna");
  renameProfile(id, "Driver");
  EXPECT_EQ(names().back(), "Driver 3");
  renameProfile("pnothere", "Zed");
  EXPECT_EQ(settingsVersion(), v + 3);
  auto saved = readJSON((dir / "config" / "Vantor" / "profiles.json").string()).value();
  EXPECT_EQ(saved["list"].back()["name"], "Driver 3");
}

TEST_F(ProfileOps, TwentyProfilesAtMostAndOneAlways) {
  for (int i = 2; i <= 20; ++i) ASSERT_EQ(createProfile("P" + std::to_string(i), "").second, "");
  auto [meta, err] = createProfile("one more", "");
  EXPECT_EQ(err, "too many profiles");
  HttpResponse r = call("POST", "/api/profiles?action=create", R"({"name":"again"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "too many profiles\n");

  for (int i = 0; i < 19; ++i) {
    std::string id;
    {
      std::lock_guard lock(profileMu());
      id = profilesLocked().list.back().id;
    }
    ASSERT_EQ(deleteProfile(id), "");
  }
  EXPECT_EQ(deleteProfile("p1"), "keep at least one profile");
  EXPECT_EQ(deleteProfile("pnothere"), "keep at least one profile");
  EXPECT_EQ(names(), std::vector<std::string>{"Profile 1"});
}

TEST_F(ProfileOps, NewIdentifiersNeverTakeAnExistingOne) {
  // The random source repeats itself: an identifier already in the list, or one whose folder is still
  // there, is passed over.
  std::vector<uint32_t> draws = {0xdeadbeef, 0xdeadbeef, 0x0badcafe, 0x00000007};
  size_t next = 0;
  setProfileIdSource([&] { return draws[std::min(next++, draws.size() - 1)]; });
  EXPECT_EQ(createProfile("First", "").first.id, "pdeadbeef");
  fs::create_directories(profileDir("p0badcafe"));
  std::ofstream(fs::path(profileDir("p0badcafe")) / "settings.json") << "{}";
  EXPECT_EQ(createProfile("Second", "").first.id, "p00000007");

  // An import goes through the same path.
  draws = {0xdeadbeef, 0x00000009};
  next = 0;
  auto [meta, err] = importProfile(R"({"kind":"gantry-profile","version":1,"name":"Imported"})");
  EXPECT_EQ(err, "");
  EXPECT_EQ(meta.id, "p00000009");
}

TEST_F(ProfileOps, CreateCopiesTheProfilesFilesAndSwitchRunsTheReloadInOrder) {
  fs::path p1 = profileDir("p1");
  std::ofstream(p1 / "settings.json") << R"({"alpha": 99})";
  std::ofstream(p1 / "trackbook.json") << R"({"67:9001": {"laps": 3}})";
  HttpResponse r = call("POST", "/api/profiles?action=create&switch=1", R"({"name":"Copy","copyFrom":"p1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = json::parse(r.body);
  std::string id = list["list"][1]["id"];
  EXPECT_EQ(list["active"], id);
  EXPECT_EQ(readFile((fs::path(profileDir(id)) / "trackbook.json").string()).value(), R"({"67:9001": {"laps": 3}})");
  EXPECT_FALSE(fs::exists(fs::path(profileDir(id)) / "radio.json"));  // missing in the source: skipped
  EXPECT_EQ(test::modeOf((fs::path(profileDir(id)) / "settings.json").string()), 0600);
  EXPECT_EQ(switchLog(), (std::vector<std::string>{"close overlays", "reload " + id, "loaded"}));

  // Switching to the active profile reloads nothing; an unknown one is refused.
  switchLog().clear();
  EXPECT_EQ(switchProfile(id), "");
  EXPECT_TRUE(switchLog().empty());
  r = call("POST", "/api/profiles?action=switch&id=pzzz");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unknown profile\n");
  for (const char* bad : {"create1", "swit", "unknow"}) {
    r = call("POST", std::string("/api/profiles?action=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "unknown action\n") << bad;
  }
}

TEST_F(ProfileOps, DeletingTheActiveProfileSwitchesFirstAndRemovesItsFolder) {
  std::string id = createProfile("Gone", "").first.id;
  ASSERT_EQ(switchProfile(id), "");
  std::ofstream(fs::path(profileDir(id)) / "settings.json") << "{}";
  switchLog().clear();
  uint64_t gen = profileGeneration();
  EXPECT_EQ(deleteProfile(id), "");
  EXPECT_EQ(activeID(), "p1");
  EXPECT_EQ(switchLog(), (std::vector<std::string>{"close overlays", "reload p1", "loaded"}));
  EXPECT_FALSE(fs::exists(profileDir(id)));
  EXPECT_GT(profileGeneration(), gen);
}

TEST_F(ProfileOps, WorkOfAnEarlierProfileDoesNotRunAfterASwitch) {
  uint64_t gen = profileGeneration();
  int ran = 0;
  EXPECT_TRUE(whileProfileIs(gen, [&] { ++ran; }));
  std::string id = createProfile("Other", "").first.id;
  ASSERT_EQ(switchProfile(id), "");
  EXPECT_FALSE(whileProfileIs(gen, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST_F(ProfileOps, BrowserStorageKeepsOnlyTheAppsKeys) {
  HttpResponse r = call("POST", "/api/profile/local", R"({"gn.units":"imperial","gn.order":[1,2],"other":1,"gn.":2})");
  ASSERT_EQ(r.status, 200);
  json j = json::parse(r.body);
  EXPECT_EQ(j["profile"], "p1");
  EXPECT_EQ(j["local"], json::parse(R"({"gn.units":"imperial","gn.order":[1,2]})"));
  r = call("POST", "/api/profile/local", R"({"gn.units":null})");
  EXPECT_EQ(json::parse(r.body)["local"], json::parse(R"({"gn.order":[1,2]})"));
  EXPECT_EQ(readLocal("p1"), json::parse(R"({"gn.order":[1,2]})"));

  for (const char* bad : {"[1,2]", "not json", "\"text\""}) {
    r = call("POST", "/api/profile/local", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad data\n");
  }
  // Over 2 MiB in all: refused, and what was stored stays.
  std::string big(700000, 'x');
  for (int i = 0; i < 2; ++i) {
    r = call("POST", "/api/profile/local", json{{"gn.big" + std::to_string(i), big}}.dump());
    EXPECT_EQ(r.status, 200);
  }
  r = call("POST", "/api/profile/local", json{{"gn.big2", big}}.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "too much data\n");
  EXPECT_FALSE(readLocal("p1").contains("gn.big2"));
  EXPECT_TRUE(readLocal("p1").contains("gn.big1"));

  // Keys from a page that still shows another profile (a switch happened meanwhile) are refused.
  r = call("POST", "/api/profile/local?profile=p9", R"({"gn.units":"metric"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(readLocal("p1").contains("gn.units"));
  r = call("POST", "/api/profile/local?profile=p1", R"({"gn.units":"metric"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readLocal("p1")["gn.units"], "metric");
}

TEST_F(ProfileOps, ExportAndImport) {
  fs::path p1 = profileDir("p1");
  // Settings without closeOnExit: the imported profile has it false (decoded over an empty record).
  std::ofstream(p1 / "settings.json") << R"({"alpha": 120, "autoWidgets": ["relative"], "ui": {"x": 1}})";
  std::ofstream(p1 / "local.json") << R"({"gn.units": "imperial"})";
  ASSERT_EQ(writeAppsFile("p1", {{"steam", "Steam", "/x/steam", "", "sim", true, false, "", false},
                                 {"cabc", "Mine", "/x/mine.sh", "", "gantry", false, true, "", false}}),
            "");
  {
    std::lock_guard lock(profileMu());
    profilesLocked().list[0].name = "A<b>:c";
  }
  HttpResponse r = call("GET", "/api/profile/export?id=p1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Vantor profile - A_b__c.json\"");
  json file = json::parse(r.body);
  EXPECT_EQ(file["kind"], "gantry-profile");
  EXPECT_EQ(file["settings"]["alpha"], 120);
  EXPECT_EQ(file["local"]["gn.units"], "imperial");
  EXPECT_EQ(file["apps"], json::parse(R"([{"id":"steam","when":"sim","min":true}])"));  // no own programs, no paths

  // Import on this PC: Steam is not installed here, so it is dropped.
  r = call("POST", "/api/profile/import", r.body);
  ASSERT_EQ(r.status, 200) << r.body;
  json meta = json::parse(r.body);
  EXPECT_EQ(meta["name"], "A<b>:c 2");
  std::string id = meta["id"];
  EXPECT_NE(activeID(), id);  // not made active
  Config c = zeroConfig();
  ASSERT_TRUE(decodeConfig(readJSON((fs::path(profileDir(id)) / "settings.json").string()).value(), c, true));
  EXPECT_EQ(c.alpha, 120);
  EXPECT_FALSE(c.closeOnExit);
  EXPECT_EQ(readLocal(id), json::parse(R"({"gn.units": "imperial"})"));
  EXPECT_TRUE(readAppsFile(id).empty());
  EXPECT_TRUE(fs::exists(appsPath(id)));

  // A damaged settings file is left out of the export instead of breaking it.
  std::ofstream(p1 / "settings.json") << R"({"alpha": 1,)";
  r = call("GET", "/api/profile/export?id=p1");
  ASSERT_EQ(r.status, 200);
  file = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_FALSE(file.contains("settings"));

  r = call("GET", "/api/profile/export?id=pmissing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown profile\n");
}

TEST_F(ProfileOps, ImportRefusesWhatIsNoProfileFile) {
  size_t before = names().size();
  for (const char* bad : {"", "[]", "{}", R"({"kind":"vantor-profile"})", R"({"kind":"gantry-profile","local":[1]})",
                          R"({"kind":"gantry-profile","apps":{}})", R"({"kind":"gantry-profile","name":7})"}) {
    HttpResponse r = call("POST", "/api/profile/import", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "this is not a Vantor profile file\n") << bad;
  }
  EXPECT_EQ(names().size(), before);
  EXPECT_EQ(call("GET", "/api/profile/import").status, 405);

  // Settings of the wrong kinds are dropped; the profile is made all the same.
  HttpResponse r = call("POST", "/api/profile/import", R"({"kind":"gantry-profile","name":"X","settings":{"alpha":"high"},
      "local":{"gn.theme":"dark","evil":1},"apps":[{"id":"nothing"},{"id":"steam","when":"always"}]})");
  ASSERT_EQ(r.status, 200);
  std::string id = json::parse(r.body)["id"];
  EXPECT_FALSE(fs::exists(fs::path(profileDir(id)) / "settings.json"));
  EXPECT_EQ(readLocal(id), json::parse(R"({"gn.theme":"dark"})"));
}

}  // namespace
}  // namespace vt
