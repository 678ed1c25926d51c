#include "windows/windowrules.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(WindowRules, OpenableAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/", true},
      {"http://localhost:9/x", true},
      {"mailto:someone@example.com", true},
      {"HTTPS://example.com/", false},  // the prefixes are case-sensitive
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {" https://example.com/", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(openableAddress(c.url), c.ok) << c.url;
}

TEST(WindowRules, TitleBarActions) {
  EXPECT_EQ(winActionOf("max"), WinAction::max);
  EXPECT_EQ(winActionOf("min"), WinAction::min);
  EXPECT_EQ(winActionOf("close"), WinAction::close);
  EXPECT_EQ(winActionOf("drag"), WinAction::drag);
  EXPECT_EQ(winActionOf("top"), WinAction::top);
  EXPECT_EQ(winActionOf("topleft"), WinAction::topLeft);
  EXPECT_EQ(winActionOf("topright"), WinAction::topRight);
  EXPECT_EQ(winActionOf("resize"), WinAction::none);
  EXPECT_EQ(winActionOf("MAX"), WinAction::none);
  EXPECT_EQ(winActionOf(""), WinAction::none);
}

TEST(WindowRules, Origins) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://localhost:8484/?lt=abc", "http://localhost:8484"},
      {"HTTP://LocalHost:8484", "http://localhost:8484"},
      {"https://example.com/a#b", "https://example.com"},
      {"http://127.0.0.5:8484?overlay=map", "http://127.0.0.5:8484"},
      {"http://evil.example@localhost:8484/", "http://localhost:8484"},
      {"http://[::1]:8484/", "http://[::1]:8484"},
      {"mailto:a@b.c", ""},
      {"about:blank", ""},
      {"http://", ""},
      {"/relative/path", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

TEST(WindowRules, MainWindowNavigation) {
  const std::string app = "http://localhost:8484";
  struct Case {
    const char* url;
    bool newWindow, gesture, allow, outside;
  } cases[] = {
      {"http://localhost:8484/#laps", false, true, true, false},    // own pages stay in the window
      {"http://localhost:8484/x", false, false, true, false},
      {"about:blank", false, false, true, false},
      {"https://example.com/", false, true, false, true},           // a click out: default browser
      {"http://localhost:9999/", false, true, false, true},         // another port is another origin
      {"https://example.com/frame", false, false, true, false},     // frames no click asked for
      {"mailto:a@b.c", false, true, false, true},
      {"mailto:a@b.c", false, false, false, false},
      {"file:///etc/passwd", false, true, false, false},
      {"javascript:alert(1)", false, true, false, false},
      {"https://example.com/", true, true, false, true},            // new windows never open here
      {"http://localhost:8484/popup", true, true, false, false},
      {"file:///etc/passwd", true, true, false, false},
  };
  for (auto& c : cases) {
    NavDecision d = mainNavigation(app, c.url, c.newWindow, c.gesture);
    EXPECT_EQ(d.allow, c.allow) << c.url << " new " << c.newWindow << " gesture " << c.gesture;
    EXPECT_EQ(d.openOutside, c.outside) << c.url << " new " << c.newWindow << " gesture " << c.gesture;
  }
}

TEST(WindowRules, OverlaySizeLimits) {
  struct Case {
    int w, h;
    bool size, rect;
  } cases[] = {
      {120, 50, true, true},     {119, 50, false, false},  {120, 49, false, false},
      {4000, 3000, true, true},  {4001, 200, false, true},  {5000, 200, false, true},
      {6000, 4000, false, true}, {6001, 200, false, false}, {200, 4001, false, false},
      {200, 3001, false, true},  {-200, 100, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(overlaySizeOK(c.w, c.h), c.size) << c.w << "x" << c.h;
    EXPECT_EQ(overlayRectOK(c.w, c.h), c.rect) << c.w << "x" << c.h;
  }
}

TEST(WindowRules, IntegerArguments) {
  auto args = nlohmann::json::parse(R"([10, -5, 7.6, "12", null, true, 1e300])");
  int v = 0;
  EXPECT_TRUE(intArg(args, 0, v));
  EXPECT_EQ(v, 10);
  EXPECT_TRUE(intArg(args, 1, v));
  EXPECT_EQ(v, -5);
  EXPECT_TRUE(intArg(args, 2, v));
  EXPECT_EQ(v, 8);
  EXPECT_FALSE(intArg(args, 3, v));  // text is no number
  EXPECT_FALSE(intArg(args, 4, v));
  EXPECT_FALSE(intArg(args, 5, v));
  EXPECT_FALSE(intArg(args, 6, v));  // out of any screen's range
  EXPECT_FALSE(intArg(args, 7, v));  // absent
  EXPECT_FALSE(intArg(nlohmann::json::object(), 0, v));
}

TEST(WindowRules, OverlayLookFromAddress) {
  struct Case {
    const char* url;
    int alpha;
    bool lock;
  } cases[] = {
      {"http://127.0.0.5:8484/?overlay=map&win=1&lt=abc", 255, false},
      {"http://127.0.0.5:8484/?overlay=map&alpha=128&lock=1", 128, true},
      {"http://127.0.0.5:8484/?lock=true&alpha=20", 40, true},  // raised to the least visible opacity
      {"http://127.0.0.5:8484/?alpha=300&lock=0", 255, false},  // out of range: opaque
      {"http://127.0.0.5:8484/?alpha=abc", 255, false},
      {"http://127.0.0.5:8484/?alpha=", 255, false},
      {"http://127.0.0.5:8484/#overlay-map?alpha=100&lock=1", 255, false},  // in the fragment: not asked
      {"http://127.0.0.5:8484/?overlay=map#alpha=100", 255, false},
      {"http://127.0.0.5:8484/", 255, false},
  };
  for (auto& c : cases) {
    OverlayLook l = overlayLookOf(c.url);
    EXPECT_EQ(l.alpha, c.alpha) << c.url;
    EXPECT_EQ(l.lock, c.lock) << c.url;
  }
}

TEST(WindowRules, OverlayTitle) {
  EXPECT_EQ(overlayWindowTitle("map"), "Vantor overlay \xC2\xB7 map");
  EXPECT_EQ(overlayWindowTitle(""), "Vantor overlay \xC2\xB7 ");
}

}  // namespace
}  // namespace vt
