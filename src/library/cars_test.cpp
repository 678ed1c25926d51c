#include "library/cars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/telemetry.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string session(const std::string& carPath, const std::string& car) {
  return "WeekendInfo:\n TrackDisplayName: Spielberg\nDriverInfo:\n DriverCarIdx: 1\n Drivers:\n"
         " - CarIdx: 0\n   CarPath: other car\n   CarScreenName: Other\n"
         " - CarIdx: 1\n   CarPath: " + carPath + "\n   CarScreenName: " + car + "\n";
}

struct carsTest : ::testing::Test {
  test::TempHome temp;
  fs::path home = temp.path;
  int closed = 0, layouts = 0;

  void SetUp() override {
    temp.setEnv("XDG_CONFIG_HOME", temp.path);
    initProfiles();
    loadSettings();
    loadCars();
    setCarHooks({[this] { ++closed; }, [this] { ++layouts; }});
    drive("", "", false);
    carWatchTick();
  }
  void TearDown() override {
    setCarHooks({});
    drive("", "", false);
  }

  // The shared telemetry record as the reader would leave it.
  static void drive(const std::string& carPath, const std::string& car, bool connected) {
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.connected = connected;
    t.sourceName = connected ? "iracing" : "";
    t.sessionText = carPath.empty() ? "" : session(carPath, car);
    ++t.sessionVersion;
  }

  static json post(const json& body) { return call("POST", body.dump()); }
  static json call(const std::string& method, const std::string& body, int* status = nullptr) {
    Router r;
    registerCarRoutes(r);
    HttpRequest req;
    req.method = method;
    req.path = req.target = "/api/cars";
    req.body = body;
    HttpResponse res;
    r.serve(req, res);
    if (status) *status = res.status;
    return json::parse(res.body, nullptr, false);
  }
  static void autoWidgets(std::vector<std::string> w) {
    std::lock_guard lock(settingsMu());
    settingsLocked().autoWidgets = std::move(w);
  }
  static std::vector<std::string> autoWidgetsNow() {
    auto c = settingsSnapshot().config;
    return c.autoWidgets ? *c.autoWidgets : std::vector<std::string>{};
  }
};

TEST_F(carsTest, SavingApplyingAndListing) {
  drive("mx5 mx52016", "Global Mazda MX-5 Cup", true);
  carWatchTick();
  drive("porsche911 gt3 r (992)", "Porsche 911 GT3 R (992)", true);
  carWatchTick();

  autoWidgets({"relative", "fuel", "radar"});
  json j = post({{"action", "save"}, {"key", "porsche911 gt3 r (992)"}, {"overlays", true}});
  ASSERT_TRUE(j.is_object()) << j;
  EXPECT_EQ(j["current"], "porsche911 gt3 r (992)");
  ASSERT_EQ(j["cars"].size(), 2u);
  // The car driven now first, then by name.
  EXPECT_EQ(j["cars"][0]["key"], "porsche911 gt3 r (992)");
  EXPECT_EQ(j["cars"][0]["profile"]["name"], "Porsche 911 GT3 R (992)");
  EXPECT_EQ(j["cars"][0]["profile"]["overlays"], json::parse(R"(["relative","fuel","radar"])"));
  EXPECT_EQ(j["cars"][0]["profile"]["useOverlays"], true);
  EXPECT_EQ(j["cars"][1]["profile"], nullptr);
  EXPECT_EQ(j["general"], nullptr);

  // Member names in any case; the general profile is listed apart; a profile of a car never seen is a row.
  j = post({{"ACTION", "save"}, {"Key", "*"}, {"overlays", false}, {"haptics", {1, 2}}, {"actions", {"x"}}});
  EXPECT_EQ(j["general"]["name"], "General");
  EXPECT_EQ(j["general"].contains("overlays"), false);
  j = post({{"action", "save"}, {"key", "aaa unseen"}});
  ASSERT_EQ(j["cars"].size(), 3u);
  EXPECT_EQ(j["cars"][1]["key"], "aaa unseen");
  EXPECT_EQ(j["cars"][1]["name"], "aaa unseen");
  EXPECT_EQ(j["cars"][2]["key"], "mx5 mx52016");

  // Applying a profile without overlays only logs.
  autoWidgets({"dash"});
  post({{"action", "apply"}, {"key", "*"}});
  EXPECT_EQ(autoWidgetsNow(), (std::vector<std::string>{"dash"}));
  EXPECT_EQ(closed, 0);
  // With overlays: they become the automatic ones, everything closes and a new layout begins.
  post({{"action", "apply"}, {"key", "porsche911 gt3 r (992)"}});
  EXPECT_EQ(autoWidgetsNow(), (std::vector<std::string>{"relative", "fuel", "radar"}));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(layouts, 1);

  // Stored with owner-only rights.
  auto disk = readJSON(carsPath());
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["seen"]["mx5 mx52016"], "Global Mazda MX-5 Cup");
  EXPECT_TRUE((*disk)["profiles"].contains("*"));
  EXPECT_EQ(test::modeOf(carsPath()), 0600u);
  loadCars();
  EXPECT_EQ(json(carsSnapshot()), *disk);
}

TEST_F(carsTest, Refusals) {
  struct {
    json body;
    std::string error;
  } cases[] = {
      {{{"action", "save"}, {"key", "a/b"}}, "unknown car"},
      {{{"action", "save"}, {"key", std::string(81, 'k')}}, "unknown car"},
      {{{"action", "save"}, {"key", ""}}, "unknown car"},
      {{{"action", "apply"}, {"key", "nothing here"}}, "no profile for this car"},
      {{{"action", "drop"}, {"key", "x"}}, "unknown action"},
      {{{"action", 5}}, "bad request"},
      {json::array({1}), "bad request"},
  };
  for (auto& c : cases) {
    int status = 0;
    json j = call("POST", c.body.dump(), &status);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(j, json({{"error", c.error}})) << c.body;
  }
  int status = 0;
  call("POST", "{", &status);
  EXPECT_EQ(status, 400);
  call("POST", json({{"action", "save"}, {"key", "x"}, {"pad", std::string(70000, 'p')}}).dump(), &status);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(carsSnapshot().profiles.empty());
  EXPECT_FALSE(fs::exists(carsPath()));
  // 80 characters and parentheses are fine.
  EXPECT_TRUE(post({{"action", "save"}, {"key", std::string(80, 'k')}}).contains("cars"));
  EXPECT_TRUE(carKeyOK("bmw m4 gt3 (2022)"));
}

TEST_F(carsTest, DeleteAndForget) {
  for (const char* car : {"a", "b", "c"}) {
    drive(car, std::string("Car ") + car, true);
    carWatchTick();
    post({{"action", "save"}, {"key", car}});
  }
  json j = post({{"action", "delete"}, {"key", "a"}});
  EXPECT_EQ(j["cars"].size(), 3u) << "the car stays seen";
  EXPECT_FALSE(carsSnapshot().profiles.count("a"));
  j = post({{"action", "forgetMany"}, {"key", "b"}, {"keys", {"c"}}});
  EXPECT_EQ(j["cars"].size(), 1u);
  EXPECT_EQ(carsSnapshot().seen.count("c"), 0u);
  // The current car is seen again on the next round.
  carWatchTick();
  EXPECT_EQ(carsSnapshot().seen.at("c"), "Car c");
  EXPECT_FALSE(carsSnapshot().profiles.count("c"));
}

TEST_F(carsTest, WatcherAppliesAProfileOncePerArrival) {
  autoWidgets({"relative", "fuel", "radar"});
  post({{"action", "save"}, {"key", "mx5 mx52016"}, {"overlays", true}});
  autoWidgets({"dash"});

  drive("mx5 mx52016", "Global Mazda MX-5 Cup", true);
  carWatchTick();
  EXPECT_EQ(currentCarKey(), "mx5 mx52016");
  EXPECT_EQ(autoWidgetsNow(), (std::vector<std::string>{"relative", "fuel", "radar"}));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(layouts, 1);
  // Still in the same car: not again, even after another session text.
  drive("mx5 mx52016", "Global Mazda MX-5 Cup", true);
  carWatchTick();
  EXPECT_EQ(closed, 1);
  // Leaving and coming back applies it again.
  drive("", "", false);
  carWatchTick();
  EXPECT_EQ(currentCarKey(), "");
  drive("mx5 mx52016", "Global Mazda MX-5 Cup", true);
  carWatchTick();
  EXPECT_EQ(closed, 2);
  // A car without a profile changes nothing; the general profile is never applied by itself.
  post({{"action", "save"}, {"key", "*"}, {"overlays", true}});
  drive("other", "Other", true);
  carWatchTick();
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(carsSnapshot().seen.at("other"), "Other");
}

TEST_F(carsTest, BrokenFileIsKeptAside) {
  fs::create_directories(fs::path(carsPath()).parent_path());
  std::ofstream(carsPath()) << "{\"profiles\": ";
  loadCars();
  EXPECT_TRUE(carsSnapshot().profiles.empty());
  EXPECT_FALSE(fs::exists(carsPath()));
  auto kept = readFile(carsPath() + ".bad");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "{\"profiles\": ");
  // Members of the wrong type are skipped, the rest read.
  std::ofstream(carsPath()) << R"({"profiles": {"a": {"name": 5, "overlays": ["map", 3], "useOverlays": true}, "b": 1},
                                   "seen": {"a": "Car A", "b": false}})";
  loadCars();
  carFile f = carsSnapshot();
  ASSERT_EQ(f.profiles.size(), 1u);
  EXPECT_EQ(f.profiles["a"].overlays, (std::vector<std::string>{"map"}));
  EXPECT_TRUE(f.profiles["a"].useOv);
  EXPECT_EQ(f.seen.size(), 1u);
}

}  // namespace
}  // namespace vt
