#include "library/setups.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/telemetry.h"
#include "library/cars.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* kSession =
    "WeekendInfo:\n TrackDisplayName: Okayama\n TrackConfigName: Full Course\n"
    "DriverInfo:\n DriverCarIdx: 1\n DriverSetupName: race\\dry.sto\n Drivers:\n"
    " - CarIdx: 0\n   CarPath: other car\n   CarScreenName: Other\n"
    " - CarIdx: 1\n   CarPath: mx5 mx52016\n   CarScreenName: Global Mazda MX-5 Cup\n";

void setSession(const std::string& text) {
  Telemetry& t = telemetry();
  std::unique_lock lock(t.mu);
  t.sessionText = text;
  ++t.sessionVersion;
}

class Setups : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.useHere();
    temp.setEnv("XDG_DOCUMENTS_DIR", std::nullopt);
    temp.setEnv("WINEPREFIX", std::nullopt);
    initProfiles();
    loadSetups();
    root = home / "Documents/iRacing/setups";
    fs::create_directories(root);
    router = Router{};
    registerSetupsRoutes(router, [](HttpResponse&, const HttpRequest&) { return true; });
  }
  void TearDown() override { setSession(""); }
  void file(const fs::path& p, int age = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "setup";
    if (age) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  json post(const json& body, int status = 200) {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = "/api/setups";
    req.body = body.dump();
    HttpResponse res;
    router.serve(req, res);
    EXPECT_EQ(res.status, status) << body << res.body;
    return json::parse(res.body);
  }

  test::TempHome temp;
  fs::path home = temp.path, root;
  Router router;
};

TEST_F(Setups, ListsOnlyWhatLiesInsideTheFolder) {
  fs::path outside = home / "elsewhere";
  file(outside / "secret.sto");
  file(outside / "car/leak.sto");
  file(root / "mx5 mx52016/baseline.sto", 300);
  file(root / "mx5 mx52016/race/dry.STO", 100);
  file(root / "mx5 mx52016/race/wet/deep.sto", 200);
  file(root / "mx5 mx52016/notes.txt");
  file(root / "ff1600/a.sto", 50);
  file(root / "top.sto");
  fs::create_directories(root / "empty car");
  fs::create_symlink(outside / "secret.sto", root / "mx5 mx52016/link.sto");
  fs::create_symlink(outside, root / "mx5 mx52016/outdir");
  fs::create_symlink(outside / "car", root / "linkedcar");
  fs::create_symlink(root / "mx5 mx52016/baseline.sto", root / "ff1600/inside.sto");

  EXPECT_EQ(setupsRoot(), root.string());
  std::vector<setupCar> cars = listSetups(root.string());
  ASSERT_EQ(cars.size(), 2u);
  EXPECT_EQ(cars[0].car, "ff1600");  // the newest file first
  ASSERT_EQ(cars[0].files.size(), 2u);
  EXPECT_EQ(cars[1].car, "mx5 mx52016");
  std::vector<std::string> keys;
  for (auto& f : cars[1].files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mx5 mx52016/race/dry.STO", "mx5 mx52016/race/wet/deep.sto",
                                            "mx5 mx52016/baseline.sto"}));
  EXPECT_EQ(cars[1].files[0].name, "dry");
  EXPECT_EQ(cars[1].files[0].folder, "race");
  EXPECT_EQ(cars[1].files[1].folder, "race/wet");
  EXPECT_EQ(cars[1].files[2].folder, "");
  EXPECT_EQ(cars[1].files[2].size, 5);

  // The same paths are refused for notes and showing.
  struct {
    std::string key;
    bool ok;
  } cases[] = {
      {"mx5 mx52016/race/dry.STO", true}, {"mx5 mx52016/gone.sto", true}, {"mx5 mx52016/link.sto", false},
      {"mx5 mx52016/outdir/secret.sto", false}, {"linkedcar/leak.sto", false}, {"../elsewhere/secret.sto", false},
      {"/etc/passwd", false}, {"C:/x.sto", false}, {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(safeSetupPath(root.string(), c.key).second, c.ok) << c.key;
  EXPECT_FALSE(safeSetupPath("", "a.sto").second);
}

TEST_F(Setups, AtMost501FilesPerCar) {
  fs::create_directories(root / "car");
  for (int i = 0; i < 600; ++i) std::ofstream((root / "car" / ("s" + std::to_string(i) + ".sto")).string()) << "";
  EXPECT_EQ(listSetups(root.string())[0].files.size(), 501u);
}

TEST_F(Setups, NotesAndTags) {
  file(root / "mx5/a.sto");
  std::string notes(3999, 'n');
  notes += "é";  // two bytes over the limit: the character is left out whole
  json r = post({{"action", "note"}, {"key", "mx5/a.sto"}, {"notes", notes},
                 {"tags", {" wet ", "", std::string(31, 't'), std::string(30, 'k'), "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}}});
  json f = r["cars"][0]["files"][0];
  EXPECT_EQ(f["notes"].get<std::string>().size(), 3999u);
  std::vector<std::string> tags = f["tags"];
  EXPECT_EQ(tags.size(), 12u);
  EXPECT_EQ(tags[0], "wet");
  EXPECT_EQ(tags[1], std::string(30, 'k'));
  EXPECT_EQ(tags[11], "10");
  // Member names are matched without regard to case.
  r = post({{"ACTION", "note"}, {"Key", "mx5/a.sto"}, {"Notes", "short"}});
  EXPECT_EQ(r["cars"][0]["files"][0]["notes"], "short");
  EXPECT_FALSE(r["cars"][0]["files"][0].contains("tags"));
  EXPECT_EQ(readJSON((fs::path(activeDir()) / "setups.json").string()).value()["mx5/a.sto"]["notes"], "short");

  for (const char* key : {"../x.sto", "/abs.sto", "c:x.sto"}) {
    EXPECT_EQ(post({{"action", "note"}, {"key", key}}, 400)["error"], "unknown setup") << key;
    EXPECT_EQ(post({{"action", "show"}, {"key", key}}, 400)["error"], "unknown setup") << key;
  }
  EXPECT_EQ(post({{"action", "dance"}}, 400)["error"], "unknown action");
  EXPECT_EQ(post({{"action", "root"}, {"folder", "/no/such/folder"}}, 400)["error"], "folder not found");
  fs::remove_all(home / "Documents");
  EXPECT_EQ(post({{"action", "folder"}}, 400)["error"], "iRacing setups folder not found");
  EXPECT_EQ(post({{"action", "note"}, {"key", "mx5/a.sto"}}, 400)["error"], "unknown setup");
}

TEST_F(Setups, BestLapsGoUnderTheFolderAsItStandsOnDisk) {
  setSession(kSession);
  carSetup cs = currentCarSetup();
  EXPECT_EQ(cs.carPath, "mx5 mx52016");
  EXPECT_EQ(cs.car, "Global Mazda MX-5 Cup");
  EXPECT_EQ(cs.setup, "race\\dry.sto");
  EXPECT_EQ(cs.track, "Okayama · Full Course");

  // Without a matching folder the key is the car path without blanks.
  recordSetupLap(92.5);
  {
    std::lock_guard lock(setupsMu());
    EXPECT_EQ(setupsLocked()["mx5mx52016/race/dry.sto"].bests["Okayama · Full Course"], 92.5);
  }
  fs::create_directories(root / "MX5 MX52016");
  for (double t : {92.5, 92.1234, 92.3, 0.0, -1.0}) recordSetupLap(t);
  std::lock_guard lock(setupsMu());
  EXPECT_EQ(setupsLocked()["MX5 MX52016/race/dry.sto"].bests["Okayama · Full Course"], 92.123);
  auto saved = readJSON((fs::path(activeDir()) / "setups.json").string()).value();
  EXPECT_EQ(saved["MX5 MX52016/race/dry.sto"]["bests"]["Okayama · Full Course"], 92.123);
}

TEST_F(Setups, TheDriversFolderAndTheSimulationsProtonPrefix) {
  fs::remove_all(home / "Documents");
  EXPECT_EQ(setupsRoot(), "");
  fs::path pfx = home / ".local/share/Steam/steamapps/compatdata/266410/pfx";
  fs::create_directories(pfx / "drive_c/users/steamuser/Documents/iRacing/setups");
  EXPECT_EQ(setupsRoot(), fs::canonical(pfx / "drive_c/users/steamuser/Documents/iRacing/setups").string());
  fs::create_directories(home / "mine");
  EXPECT_EQ(post({{"action", "root"}, {"folder", (home / "mine").string()}})["root"], (home / "mine").string());
  EXPECT_EQ(setupsRoot(), (home / "mine").string());
  EXPECT_EQ(customSetupsRoot(), (home / "mine").string());
}

TEST_F(Setups, ACarFolderIsNamedAsTheCarProfilesKnowIt) {
  fs::create_directories(fs::path(carsPath()).parent_path());
  std::ofstream(carsPath()) << json{{"profiles", json::object()},
                                    {"seen", {{"mx5 mx52016", "Global Mazda MX-5 Cup"}, {"unnamed", ""}}}}.dump();
  loadCars();
  EXPECT_EQ(setupCarName("mx5 mx52016"), "Global Mazda MX-5 Cup");
  EXPECT_EQ(setupCarName("MX5 MX52016"), "Global Mazda MX-5 Cup") << "folder names on Windows ignore case";
  EXPECT_EQ(setupCarName("dallarap217"), "dallarap217") << "a car never driven keeps its folder name";
  EXPECT_EQ(setupCarName("unnamed"), "unnamed");
}

}  // namespace
}  // namespace vt
