#include "windows/overlays.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/jsonio.h"
#include "core/profiles.h"
#include "live/telemetry.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

struct managerTest : ::testing::Test {
  test::TempHome temp;
  fs::path home = temp.path;
  void SetUp() override {
    temp.setEnv("XDG_CONFIG_HOME", temp.path);
    initProfiles();
    loadSettings();
  }

  static void settings(bool autoStart, std::vector<std::string> widgets, bool closeOnExit = true) {
    std::lock_guard lock(settingsMu());
    settingsLocked().autoStart = autoStart;
    settingsLocked().autoWidgets = std::move(widgets);
    settingsLocked().closeOnExit = closeOnExit;
  }
};

// The program as the automatic overlays see it, with a clock that the test moves.
struct fakeProgram {
  statusMsg status{true, "iracing", false, 60, ""};
  bool onTrack = false, allowed = true;
  std::vector<std::string> open;
  std::vector<std::string> opened;  // every open call, in order
  int closes = 0;
  uint64_t generation = 0;
  clk::time_point now = clk::time_point() + 1h;

  autoOverlayHooks hooks() {
    autoOverlayHooks h;
    h.status = [this] { return status; };
    h.onTrack = [this] { return onTrack; };
    h.allowed = [this] { return allowed; };
    h.list = [this] { return open; };
    h.open = [this](const std::string& w) {
      opened.push_back(w);
      open.push_back(w);
    };
    h.close = [this](const std::string&) {
      ++closes;
      int n = static_cast<int>(open.size());
      open.clear();
      return n;
    };
    h.pause = [](std::chrono::milliseconds) {};
    h.now = [this] { return now; };
    h.generation = [this] { return generation; };
    return h;
  }
};

TEST_F(managerTest, AutomaticOverlaysOpenOnTrackOnceAndCloseEightSecondsAfterTheSimGoes) {
  settings(true, {"relative", "radar", "Bad", "*", "relative"});
  fakeProgram p;
  p.open = {"radar"};  // opened by hand already
  auto h = p.hooks();
  autoOverlayState s;

  autoOverlayTick(s, h);
  EXPECT_TRUE(p.opened.empty()) << "not on track yet";
  p.onTrack = true;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.opened, (std::vector<std::string>{"relative"}));  // open ones, bad names and repeats skipped
  autoOverlayTick(s, h);
  EXPECT_EQ(p.opened.size(), 1u) << "opened once per session";

  // The sim goes away and comes back within 8 s: nothing closes, nothing reopens.
  p.status.connected = false;
  autoOverlayTick(s, h);
  p.now += 7s;
  autoOverlayTick(s, h);
  p.status.connected = true;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.closes, 0);
  EXPECT_EQ(p.opened.size(), 1u);

  // Gone for longer than 8 s: everything closes (the hand-opened one too), once.
  p.status.connected = false;
  autoOverlayTick(s, h);
  p.now += 8s;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.closes, 0) << "8 s exactly is not yet more than 8 s";
  p.now += 1s;
  autoOverlayTick(s, h);
  p.now += 10s;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.closes, 1);
  EXPECT_FALSE(s.opened);

  // The next session opens them again.
  p.status.connected = true;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.opened, (std::vector<std::string>{"relative", "relative", "radar"}));
}

TEST_F(managerTest, AutomaticOverlaysStayShutWhenTheyMayNot) {
  struct {
    const char* why;
    bool autoStart;
    std::vector<std::string> widgets;
    bool demo, allowed;
    std::string source;
  } cases[] = {
      {"automatic opening off", false, {"relative"}, false, true, "iracing"},
      {"no widgets chosen", true, {}, false, true, "iracing"},
      {"the demo race", true, {"relative"}, true, true, "demo"},
      {"no administrator account", true, {"relative"}, false, false, "iracing"},
      {"no source name", true, {"relative"}, false, true, ""},
  };
  for (auto& c : cases) {
    settings(c.autoStart, c.widgets);
    fakeProgram p;
    p.onTrack = true;
    p.status.demo = c.demo;
    p.status.source = c.source;
    p.allowed = c.allowed;
    auto h = p.hooks();
    autoOverlayState s;
    autoOverlayTick(s, h);
    EXPECT_TRUE(p.opened.empty()) << c.why;
    EXPECT_FALSE(s.opened) << c.why;
  }
}

TEST_F(managerTest, NewLayoutReopensAndCloseOnExitOffKeepsThemOpen) {
  settings(true, {"relative"}, false);
  fakeProgram p;
  p.onTrack = true;
  auto h = p.hooks();
  autoOverlayState s;
  autoOverlayTick(s, h);
  ASSERT_EQ(p.opened.size(), 1u);
  // A car profile closed everything and raised the generation: the new set opens.
  settings(true, {"relative", "fuel"}, false);
  p.open.clear();
  ++p.generation;
  autoOverlayTick(s, h);
  EXPECT_EQ(p.opened, (std::vector<std::string>{"relative", "relative", "fuel"}));

  p.status.connected = false;
  for (int i = 0; i < 4; ++i) {
    autoOverlayTick(s, h);
    p.now += 5s;
  }
  EXPECT_EQ(p.closes, 0);
  EXPECT_FALSE(s.opened);
}

TEST_F(managerTest, PositionKeeperStoresMovedWindowsOnly) {
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().positions["map"] = {10, 10, 440, 480};
  }
  EXPECT_FALSE(keepPositions({}));
  EXPECT_FALSE(keepPositions({{"map", {10, 10, 440, 480}}})) << "unchanged: nothing saved";
  EXPECT_FALSE(fs::exists(cfgPath()));
  EXPECT_FALSE(keepPositions({{"tiny", {0, 0, 59, 300}}, {"flat", {0, 0, 300, 39}}, {"minimised", {-32000, -32000, 160, 40}}}));
  uint64_t v = settingsVersion();
  EXPECT_TRUE(keepPositions({{"map", {-1500, 20, 440, 480}}, {"relative+radar", {5, 5, 600, 380}}}));
  EXPECT_EQ(settingsVersion(), v + 1) << "saved once";
  auto disk = readJSON(cfgPath());
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["positions"]["map"], json::parse("[-1500, 20, 440, 480]"));
  EXPECT_EQ((*disk)["positions"]["relative+radar"], json::parse("[5, 5, 600, 380]"));
}

TEST_F(managerTest, BooleanTelemetryValues) {
  Telemetry& t = telemetry();
  auto vars = std::make_shared<std::vector<VarHeader>>();
  auto var = [](const char* name, int32_t typ, int offset) {
    VarHeader h;
    h.name = name;
    h.typ = typ;
    h.offset = offset;
    return h;
  };
  vars->push_back(var("IsOnTrack", kBool, 0));
  vars->push_back(var("OnPitRoad", kBool, 1));
  vars->push_back(var("Gear", kInt, 4));
  vars->push_back(var("Beyond", kBool, 64));
  auto index = std::make_shared<varIndexMap>();
  for (size_t i = 0; i < vars->size(); ++i) index->emplace((*vars)[i].name, static_cast<int>(i));
  {
    std::unique_lock lock(t.mu);
    t.vars = nullptr;
    t.varIndex = nullptr;
    t.valueLen = 0;
  }
  EXPECT_FALSE(telBool("IsOnTrack").ok) << "no image yet";
  {
    std::unique_lock lock(t.mu);
    t.vars = vars;
    t.varIndex = index;
    t.value.assign(16, 0);
    t.value[0] = 1;
    t.value[4] = 1;
    t.valueLen = 16;
  }
  EXPECT_TRUE(telBool("IsOnTrack").ok);
  EXPECT_TRUE(telBool("IsOnTrack").value);
  EXPECT_TRUE(telBool("OnPitRoad").ok);
  EXPECT_FALSE(telBool("OnPitRoad").value);
  EXPECT_FALSE(telBool("Gear").ok) << "an integer is no boolean";
  EXPECT_FALSE(telBool("Beyond").ok) << "past the value buffer";
  EXPECT_FALSE(telBool("Missing").ok);
  std::unique_lock lock(t.mu);
  t.vars = nullptr;
  t.varIndex = nullptr;
  t.valueLen = 0;
}

}  // namespace
}  // namespace vt
