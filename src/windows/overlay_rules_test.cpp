#include "windows/overlay_rules.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(OverlayRules, WidgetNames) {
  struct {
    const char* name;
    bool single, withAll;
  } cases[] = {
      {"relative", true, true}, {"gg", true, true},          {"abcdefghijkl", true, true},
      {"*", false, true},       {"g", false, false},         {"abcdefghijklm", false, false},
      {"Relative", false, false}, {"map2", false, false},    {"", false, false},
      {"rel ative", false, false}, {"**", false, false},     {"m\xC3\xA4p", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(validWidget(c.name, false), c.single) << c.name;
    EXPECT_EQ(validWidget(c.name, true), c.withAll) << c.name;
  }
}

TEST(OverlayRules, SizesAndHosts) {
  EXPECT_EQ(defaultOverlaySize("relative"), std::make_pair(600, 380));
  EXPECT_EQ(defaultOverlaySize("standings"), std::make_pair(720, 440));
  EXPECT_EQ(defaultOverlaySize("radio"), std::make_pair(420, 230));
  EXPECT_EQ(defaultOverlaySize("unknown"), std::make_pair(460, 260));
  EXPECT_EQ(overlayHost("flag"), "127.0.0.2");
  EXPECT_EQ(overlayHost("relative"), "127.0.0.6");
  EXPECT_EQ(overlayHost("compare"), "127.0.0.7");
  EXPECT_EQ(overlayHost("radio"), "127.0.0.25");
  EXPECT_EQ(overlayHost("unknown"), "127.0.0.250");
}

TEST(OverlayRules, RequestFromTheSettings) {
  Config c;
  c.scale = 1.5;
  c.alpha = 120;
  c.lock = true;
  overlayReq r = namedOverlayRequest(c, "radar");
  EXPECT_EQ(r.width, 390);
  EXPECT_EQ(r.height, 450);
  EXPECT_FALSE(r.hasPos);
  EXPECT_EQ(r.alpha, 120);
  EXPECT_TRUE(r.lock);
  EXPECT_TRUE(r.top);
  c.scale = 0.55;  // truncated, not rounded: 260·0.55 = 143, 300·0.55 = 165.00000000000003
  r = namedOverlayRequest(c, "radar");
  EXPECT_EQ(r.width, 143);
  EXPECT_EQ(r.height, 165);

  // Layout editing makes the lock ineffective; a saved rectangle wins over the scaled size.
  c.edit = true;
  c.positions["radar"] = {-1500, 20, 300, 310};
  r = namedOverlayRequest(c, "radar");
  EXPECT_FALSE(r.lock);
  EXPECT_TRUE(r.hasPos);
  EXPECT_EQ((std::array<int, 4>{r.x, r.y, r.width, r.height}), (std::array<int, 4>{-1500, 20, 300, 310}));
  cascade(r, 5);
  EXPECT_EQ(r.x, -1500);  // a saved place is kept

  overlayReq fresh = namedOverlayRequest(Config{}, "map");
  cascade(fresh, 0);
  EXPECT_EQ(fresh.x, 80);
  cascade(fresh, 2);
  EXPECT_EQ(fresh.x, 160);
  EXPECT_EQ(fresh.y, 160);
}

TEST(OverlayRules, NamesFromWindowTitles) {
  struct {
    std::string title;
    bool found;
    std::string name;
  } cases[] = {
      {"Vantor overlay \xC2\xB7 map", true, "map"},
      {"Vantor overlay \xC2\xB7 map - Chromium", true, "map"},
      {"Vantor overlay \xC2\xB7  relative  ", true, "relative"},
      {"Vantor overlay \xC2\xB7 ", true, ""},
      {"Vantor overlay \xC2\xB7 relative+radar", true, "relative+radar"},
      {"Vantor - Telemetry & Coach", false, ""},
      {"Vantor overlay - map", false, ""},
  };
  for (auto& c : cases) {
    std::string name = "?";
    EXPECT_EQ(overlayNameFromTitle(c.title, name), c.found) << c.title;
    if (c.found) {
      EXPECT_EQ(name, c.name) << c.title;
    }
  }
}

TEST(OverlayRules, StrictIntegers) {
  int v = 0;
  EXPECT_TRUE(strictInt("-1500", v));
  EXPECT_EQ(v, -1500);
  EXPECT_TRUE(strictInt("0", v));
  for (const char* bad : {"", "12.5", "1e3", " 5", "5 ", "+5", "0x10", "abc", "99999999999"})
    EXPECT_FALSE(strictInt(bad, v)) << bad;
}

TEST(OverlayRules, CommandLines) {
  overlayReq r;
  r.widget = "relative";
  r.x = -20;
  r.y = 40;
  r.width = 600;
  r.height = 380;
  EXPECT_EQ(overlayProcessArgs("http://127.0.0.6:8484/?overlay=relative&win=1&lt=ab", r),
            (std::vector<std::string>{"-overlay-window", "relative", "-url",
                                      "http://127.0.0.6:8484/?overlay=relative&win=1&lt=ab", "-x", "-20", "-y", "40",
                                      "-w", "600", "-h", "380"}));
  auto a = appOverlayArgs("http://h/", r, "/state/chromium-overlays");
  EXPECT_EQ(a, (std::vector<std::string>{"--user-data-dir=/state/chromium-overlays", "--no-first-run",
                                         "--no-default-browser-check", "--app=http://h/", "--window-size=600,380"}));
  r.hasPos = true;
  a = appOverlayArgs("http://h/", r, "");
  EXPECT_EQ(a.back(), "--window-position=-20,40");
  EXPECT_EQ(a.front(), "--no-first-run");
}

}  // namespace
}  // namespace vt
