#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/jsonio.h"
#include "core/router.h"
#include "core/profiles.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct settingsTest : ::testing::Test {
  test::TempHome temp;
  fs::path home = temp.path;

  void SetUp() override {
    temp.setEnv("XDG_CONFIG_HOME", temp.path);
    initProfiles();
    loadSettings();
  }
  // The settings record is the program's one global: later tests in this binary start from the defaults
  // again, not from what a test here posted (a game choice of "acc" would follow them).
  void TearDown() override {
    {
      std::lock_guard lock(settingsMu());
      settingsLocked() = Config{};
    }
  }

  void writeFile(const std::string& text) {
    fs::create_directories(fs::path(cfgPath()).parent_path());
    std::ofstream(cfgPath()) << text;
  }

  static HttpResponse call(const std::string& method, const std::string& body) {
    Router r;
    registerConfigRoutes(r);
    HttpRequest req;
    req.method = method;
    req.path = req.target = "/api/config";
    req.body = body;
    HttpResponse res;
    r.serve(req, res);
    return res;
  }
};

TEST_F(settingsTest, DefaultsWithoutAFile) {
  Config c = settingsSnapshot().config;
  EXPECT_FALSE(c.autoStart);
  EXPECT_FALSE(c.autoWidgets.has_value());
  EXPECT_TRUE(c.closeOnExit);
  EXPECT_EQ(c.engine, "webview");
  EXPECT_EQ(c.alpha, 255);
  EXPECT_EQ(c.scale, 1);
  EXPECT_TRUE(c.positions.empty());
  EXPECT_EQ(c.ui, json::object());
  EXPECT_EQ(c.game, "");
  EXPECT_EQ(cfgPath(), (home / "Vantor" / "profiles" / "p1" / "settings.json").string());
}

TEST_F(settingsTest, LoadingFillsWhatFitsAndRepairsZeroes) {
  struct {
    const char* file;
    int alpha;
    double scale;
    std::string engine;
    bool closeOnExit;
  } cases[] = {
      {R"({"alpha": 0, "scale": 0, "engine": ""})", 255, 1, "webview", true},
      {R"({"alpha": 20, "scale": 3, "engine": "edge", "closeOnExit": false})", 20, 3, "edge", false},
      {R"({"alpha": "x", "scale": 1.5, "closeOnExit": 7})", 255, 1.5, "webview", true},
      {R"(not json)", 255, 1, "webview", true},
      {R"([1, 2])", 255, 1, "webview", true},
  };
  for (auto& c : cases) {
    writeFile(c.file);
    uint64_t v = settingsVersion();
    loadSettings();
    EXPECT_EQ(settingsVersion(), v + 1);
    Config got = settingsSnapshot().config;
    EXPECT_EQ(got.alpha, c.alpha) << c.file;
    EXPECT_EQ(got.scale, c.scale) << c.file;
    EXPECT_EQ(got.engine, c.engine) << c.file;
    EXPECT_EQ(got.closeOnExit, c.closeOnExit) << c.file;
  }
  writeFile(R"({"positions": {"dash": [1, 2, 300, 200], "bad": "x"}, "ui": {"b": 1, "a": [true]},
               "autoWidgets": ["dash", "map"], "game": "iRacing"})");
  loadSettings();
  Config got = settingsSnapshot().config;
  EXPECT_EQ(got.positions.size(), 1u);
  EXPECT_EQ(got.positions["dash"], (std::array<int, 4>{1, 2, 300, 200}));
  EXPECT_EQ(got.ui, json::parse(R"({"a": [true], "b": 1})"));
  EXPECT_EQ(*got.autoWidgets, (std::vector<std::string>{"dash", "map"}));
  EXPECT_EQ(got.game, "iRacing");  // kept as written; the game choice reads it in lower case
}

// The main window's drawing: "on" or "off" as asked, anything else automatic, from the file and from
// /api/config alike.
TEST_F(settingsTest, WindowCompositingIsOnOffOrAuto) {
  struct {
    const char* member;  // the JSON member, or empty for none
    std::string want;
  } cases[] = {
      {R"("windowCompositing": "on")", "on"},  {R"("windowCompositing": "off")", "off"},
      {R"("windowCompositing": "gpu")", "auto"}, {R"("windowCompositing": 1)", "auto"},
      {"", "auto"},
  };
  for (auto& c : cases) {
    std::string body = std::string("{") + c.member + "}";
    writeFile(body);
    loadSettings();
    EXPECT_EQ(settingsSnapshot().config.windowCompositing, c.want) << "file " << body;
    HttpResponse res = call("POST", body);
    if (std::string(c.member).find(": 1") != std::string::npos) {
      EXPECT_EQ(res.status, 400) << body;  // a member of the wrong type is refused
      continue;
    }
    ASSERT_EQ(res.status, 200) << body;
    EXPECT_EQ(json::parse(res.body)["config"]["windowCompositing"], c.want) << "post " << body;
    EXPECT_EQ(settingsSnapshot().config.windowCompositing, c.want) << "post " << body;
  }
}

TEST_F(settingsTest, FileKeepsItsFieldOrderAndRights) {
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().positions["map"] = {5, 6, 440, 480};
    settingsLocked().ui = json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
    saveSettingsLocked();
  }
  auto text = readFile(cfgPath());
  ASSERT_TRUE(text);
  std::vector<std::string> keys = {"autoStart", "autoWidgets", "closeOnExit", "engine", "edit", "alpha", "lock",
                                   "scale", "startWithWindows", "positions", "ui", "game",
                                   "windowCompositing"};
  size_t last = 0;
  for (auto& k : keys) {
    size_t at = text->find("\n  \"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_NE(text->find("\"autoWidgets\": null"), std::string::npos);
  EXPECT_LT(text->find("\"a\": {"), text->find("\"z\": 1"));
  EXPECT_LT(text->find("\"b\": 3"), text->find("\"y\": 2"));
  EXPECT_EQ(test::modeOf(cfgPath()), 0644u);
  // And it reads back the same.
  Config before = settingsSnapshot().config;
  loadSettings();
  EXPECT_EQ(json(settingsSnapshot().config), json(before));
}

TEST_F(settingsTest, PostingReplacesTheRecordButNotThePositions) {
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().positions["dash"] = {1, 2, 300, 200};
    settingsLocked().closeOnExit = true;
  }
  uint64_t v = settingsVersion();
  HttpResponse res = call("POST", R"({"alpha": 30, "scale": 3, "engine": "Edge", "positions": {"x": [0,0,1,1]},
                                      "autoWidgets": ["dash"], "ui": {"k": "v"}, "game": "acc"})");
  ASSERT_EQ(res.status, 200) << res.body;
  json j = json::parse(res.body);
  EXPECT_EQ(j["version"], v + 1);
  EXPECT_EQ(j["config"]["alpha"], 255);
  EXPECT_EQ(j["config"]["scale"], 1);
  EXPECT_EQ(j["config"]["engine"], "webview");
  EXPECT_EQ(j["config"]["closeOnExit"], false);  // missing from the body: reset
  EXPECT_EQ(j["config"]["positions"], json::parse(R"({"dash": [1,2,300,200]})"));
  EXPECT_EQ(j["config"]["ui"], json::parse(R"({"k": "v"})"));
  EXPECT_EQ(j["config"]["game"], "acc");

  res = call("POST", R"({"alpha": 200, "scale": 0.5, "engine": "edge"})");
  j = json::parse(res.body);
  EXPECT_EQ(j["config"]["alpha"], 200);
  EXPECT_EQ(j["config"]["scale"], 0.5);
  EXPECT_EQ(j["config"]["engine"], "edge");
  EXPECT_EQ(j["config"]["ui"], json::object());
  EXPECT_EQ(j["config"]["autoWidgets"], nullptr);
  // Stored on disk.
  auto disk = readJSON(cfgPath());
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["alpha"], 200);

  res = call("GET", "");
  EXPECT_EQ(json::parse(res.body)["config"]["alpha"], 200);
}

TEST_F(settingsTest, BadBodiesAreRefused) {
  ASSERT_EQ(call("POST", R"({"alpha": 200})").status, 200);
  const std::string stored = *readFile(cfgPath());
  auto nested = [](int depth) {
    return R"({"ui":{"x":)" + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') +
           "}}";
  };
  std::string big = R"({"ui": {"k": ")" + std::string(1 << 20, 'x') + R"("}})";
  for (const std::string& body : {std::string("nope"), std::string(R"({"alpha": "high"})"),
                                  std::string(R"({"alpha": 1.5})"), std::string("[1]"), big, std::string("null"),
                                  std::string("{}\0", 3) + "garbage", std::string("{} {}"), std::string(""),
                                  nested(100000), nested(63)}) {
    HttpResponse res = call("POST", body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(res.body, "bad settings\n");
  }
  // Nothing refused reached the record or its file.
  EXPECT_EQ(settingsSnapshot().config.alpha, 200);
  EXPECT_EQ(*readFile(cfgPath()), stored);
  // Nesting up to the limit (the record and `ui` take two levels) is a settings record like any other.
  HttpResponse deep = call("POST", nested(62));
  EXPECT_EQ(deep.status, 200) << deep.body;
}

TEST_F(settingsTest, TextThatIsNotUTF8IsSavedReplaced) {
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().game = "iracing";
    settingsLocked().ui = json{{"name", "M\xfcller"}};
    saveSettingsLocked();
  }
  auto disk = readJSON(cfgPath());
  ASSERT_TRUE(disk) << "the store was not written";
  EXPECT_EQ((*disk)["ui"]["name"], "M\xef\xbf\xbdller");
  EXPECT_EQ((*disk)["game"], "iracing");
}

}  // namespace
}  // namespace vt
