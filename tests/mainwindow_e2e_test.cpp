// The real program's main window on the test display: it appears with the app painted, /api/show and a
// second start bring it forward, and closing it ends the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <locale.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/jsonio.h"
#include "desktop.h"
#include "testutil.h"

namespace vt::test {
namespace {

const std::string kTitle = "Vantor - Telemetry & Coach";
// The end of the banner a start prints: its addresses are above.
const std::string kBanner = "------------------------------------------------------------\n\n";

class MainWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
    useOwnDesktopDirs(home.path);
    ASSERT_TRUE(x.ok());
  }

  // On the demo race, so that the page has live data; nothing here depends on it. `port` is the one its
  // banner names.
  Child start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-demo", "-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child c = Child::start(exePath(), args, home);
    port = reportedPort(c.readUntil(kBanner));
    return c;
  }

  // Waits for the one main window to be on the screen (it shows itself at the latest 6 s after start).
  Window waitForWindow(long pid) {
    Window w = 0;
    waitFor([&] { return (w = x.findOne(kTitle, pid)) != 0 && x.viewable(w); }, 30000);
    return w && x.viewable(w) ? w : 0;
  }

  TempHome home;
  XDisplay x;
  int port = 0;
};

TEST_F(MainWindowE2E, AppearsPaintedComesForwardOnRequestAndClosingEndsTheProgram) {
  Child app = start();
  ASSERT_GT(app.pid, 0);
  app.readUntil("On this PC");
  Window w = waitForWindow(app.pid);
  ASSERT_NE(w, 0u) << "no main window appeared";

  // Maximised (as asked of the window manager), centred at 1360 by 860 otherwise, the frame drawn by
  // the program itself around the page's own title bar, with an icon.
  auto state = x.atoms(w, "_NET_WM_STATE");
  EXPECT_TRUE(state.count("_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_MAXIMIZED_HORZ"));
  EXPECT_FALSE(x.startsIconic(w));
  auto g = x.geometry(w);
  EXPECT_GE(g.width, 1360);
  EXPECT_GE(g.height, 860);
  EXPECT_LE(g.width, 1360 + 80);
  EXPECT_LE(std::abs(g.x + g.width / 2 - x.screenWidth() / 2), 2);
  EXPECT_LE(std::abs(g.y + g.height / 2 - x.screenHeight() / 2), 2);
  auto motif = x.longs(w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[2], 0) << "the window manager draws no title bar";
  EXPECT_GT(x.longs(w, "_NET_WM_ICON").size(), 2u);

  // The app has painted: more than the plain background colour on the window.
  EXPECT_TRUE(waitFor([&] { return x.colours(w) > 4; }, 20000)) << "only " << x.colours(w) << " colours";
  keepScreenshot("mainwindow");

  // /api/show brings the window forward (here: the input focus returns to it).
  x.focusRoot();
  ASSERT_FALSE(x.focusIn(w));
  auto shown = post("http://127.0.0.1:" + std::to_string(port) + "/api/show", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(nlohmann::json::parse(shown.body, nullptr, false), (nlohmann::json{{"shown", true}}));
  EXPECT_TRUE(waitFor([&] { return x.focusIn(w); }, 10000));

  // A second start on the same port asks the first to show itself and ends at once with status 0.
  x.focusRoot();
  Child second = Child::start(exePath(), {"-demo", "-port", std::to_string(port)}, home);
  EXPECT_EQ(second.wait(20000), 0);
  EXPECT_TRUE(waitFor([&] { return x.focusIn(w); }, 10000));
  EXPECT_EQ(x.find(kTitle, app.pid).size(), 1u);

  // Closing the window ends the program.
  x.sendDelete(w);
  EXPECT_EQ(app.wait(20000), 0);
}

// Whether the system has the locale (Debian's locales package generates it: scripts/deps.sh).
bool haveLocale(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l) freelocale(l);
  return l != nullptr;
}

// The real application from the real server, under a plain C.UTF-8 locale (the web engine then gives
// the page the language "C", which Intl refuses) and under a normal one: the page starts, calls gnReady,
// which shows the window (the 6 s fallback would say so in the log), and paints.
TEST_F(MainWindowE2E, RealPageStartsUnderEveryLocale) {
  for (const char* lang : {"C.UTF-8", "en_US.UTF-8"}) {
    if (!haveLocale(lang)) {
      std::cout << "[ SKIPPED  ] " << lang << ": the locale is not installed (scripts/deps.sh generates it)\n";
      continue;
    }
    TempHome h;
    Child app = Child::start(exePath(), {"-demo", "-port", "0"}, h,
                             {std::string("LANG=") + lang, "LC_ALL=", "LANGUAGE=", "LC_MESSAGES="});
    ASSERT_GT(app.pid, 0);
    Window w = waitForWindow(app.pid);
    ASSERT_NE(w, 0u) << lang << ": no main window appeared";
    std::string log = readFile(h.state() + "/Vantor/vantor.log").value_or("");
    EXPECT_EQ(log.find("did not report ready"), std::string::npos) << lang << ": shown by the fallback:\n" << log;
    EXPECT_TRUE(waitFor([&] { return x.colours(w) > 8; }, 20000)) << lang << ": " << x.colours(w) << " colours";
    keepScreenshot(std::string("mainwindow-") + lang);
    app.kill(SIGTERM);
    EXPECT_EQ(app.wait(20000), 0) << lang;
  }
}

TEST_F(MainWindowE2E, MinimizedStartShowsTheWindowIconic) {
  Child app = start({"-minimized"});
  ASSERT_GT(app.pid, 0);
  Window w = waitForWindow(app.pid);  // without a window manager an iconic window is still mapped
  ASSERT_NE(w, 0u) << "no main window appeared";
  EXPECT_TRUE(x.startsIconic(w));
  EXPECT_FALSE(x.atoms(w, "_NET_WM_STATE").count("_NET_WM_STATE_MAXIMIZED_VERT"));
  app.kill(SIGTERM);  // quits cleanly
  EXPECT_EQ(app.wait(20000), 0);
}

// Lets the test's own requests through without a paired device or the window's cookie (pairing off), so
// that it can read the program's cost route.
void pairingOff(const TempHome& h) {
  std::filesystem::create_directories(h.config() + "/Vantor");
  std::string path = h.config() + "/Vantor/paired.json";
  std::ofstream(path) << R"({"off": true, "devices": []})";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The streams the program has open, from its cost route (-1 when it does not answer).
int openStreams(int port) {
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/api/cost");
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return r.status == 200 && j.contains("streams") ? j["streams"].get<int>() : -1;
}

// A minimised window takes no frames: when the window manager iconifies the main window (it unmaps it),
// the web engine makes the page hidden and the page closes its stream; shown again, it opens it again.
// There is no window manager on the test display, so the test does the window manager's part.
TEST_F(MainWindowE2E, MinimisedWindowsPageTakesNoFrames) {
  pairingOff(home);
  Child app = start();
  ASSERT_GT(app.pid, 0);
  Window w = waitForWindow(app.pid);
  ASSERT_NE(w, 0u) << "no main window appeared";
  ASSERT_TRUE(waitFor([&] { return openStreams(port) == 1; })) << "streams: " << openStreams(port);

  XUnmapWindow(x.raw(), w);
  XFlush(x.raw());
  EXPECT_TRUE(waitFor([&] { return openStreams(port) == 0; })) << "streams: " << openStreams(port);

  XMapWindow(x.raw(), w);
  XFlush(x.raw());
  EXPECT_TRUE(waitFor([&] { return openStreams(port) == 1; })) << "streams: " << openStreams(port);
  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(20000), 0);
}

// The window composites only where OpenGL is a GPU's (the test display's is Mesa's software renderer),
// unless the setting asks: stored through /api/config, it holds from the next start.
TEST_F(MainWindowE2E, CompositingFollowsTheRendererUnlessTheSettingSaysOtherwise) {
  struct {
    const char* setting;  // nullptr: never set
    const char* logged;
  } cases[] = {
      {nullptr, "Main window: not composited (OpenGL renderer: llvmpipe"},
      {"on", "Main window: composited"},
      {"off", "Main window: not composited"},
  };
  for (auto& c : cases) {
    TempHome h;
    pairingOff(h);
    std::vector<std::string> args = {"-demo", "-port", "0"};
    if (c.setting) {
      Child first = Child::start(exePath(), args, h);
      const int p = reportedPort(first.readUntil(kBanner));
      ASSERT_GT(p, 0) << first.buffered;
      ASSERT_TRUE(waitFor([&] { return openStreams(p) >= 0; }));
      auto r = post("http://127.0.0.1:" + std::to_string(p) + "/api/config",
                    std::string(R"({"windowCompositing": ")") + c.setting + R"("})", {{"Content-Type", "application/json"}});
      ASSERT_EQ(r.status, 200) << r.body;
      first.kill(SIGTERM);
      ASSERT_EQ(first.wait(20000), 0);
    }
    // The line of this start (the start that stored the setting wrote one too).
    const std::string logPath = h.state() + "/Vantor/vantor.log";
    size_t before = readFile(logPath).value_or("").size();
    Child app = Child::start(exePath(), args, h);
    ASSERT_GT(app.pid, 0);
    std::string line;
    EXPECT_TRUE(waitFor([&] {
      std::string log = readFile(logPath).value_or("");
      size_t at = log.find("Main window: ", std::min(before, log.size()));
      if (at == std::string::npos) return false;
      line = log.substr(at, log.find('\n', at) - at);
      return true;
    }));
    EXPECT_EQ(line.compare(0, std::strlen(c.logged), c.logged), 0) << (c.setting ? c.setting : "default") << ": " << line;
    ASSERT_NE(waitForWindow(app.pid), 0u);
    app.kill(SIGTERM);
    EXPECT_EQ(app.wait(20000), 0);
  }
}

// Without a display there is no window: the app opens in Chromium's app mode when Chromium is there,
// else in the default browser. Both are stand-ins here that write down what they were given.
TEST(MainWindowFallback, WithoutDisplayTheAppOpensInABrowser) {
  struct Case {
    bool chromium;
    std::vector<std::string> want;  // the lines the stand-in writes, "<url>" for the app's address
  } cases[] = {
      {true, {"--app=<url>", "--window-size=1280,820"}},
      {false, {"<url>"}},
  };
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (auto& c : cases) {
    TempHome home;
    useOwnDesktopDirs(home.path);
    std::string bin = home.path + "/bin", log = home.path + "/opened.txt";
    std::filesystem::create_directories(bin);
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n";
    for (const char* name : {c.chromium ? "chromium" : "", "xdg-open"}) {
      if (!*name) continue;
      std::ofstream(bin + "/" + name) << script;
      std::filesystem::permissions(bin + "/" + name, std::filesystem::perms::owner_all);
    }
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin.c_str(), 1);  // nothing else: the machine's own browsers stay out of it
    Child app = Child::start(exePath(), {"-port", "0"}, home);
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_GT(app.pid, 0);
    const int port = reportedPort(app.readUntil(kBanner));
    ASSERT_GT(port, 0) << app.buffered;

    std::vector<std::string> got;
    waitFor([&] {
      got.clear();
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);) got.push_back(l);
      return got.size() >= c.want.size();
    });
    ASSERT_EQ(got.size(), c.want.size()) << "chromium " << c.chromium;
    std::string base = "http://localhost:" + std::to_string(port) + "/?lt=";
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.want[i];
      if (auto at = want.find("<url>"); at != std::string::npos) {
        EXPECT_EQ(got[i].substr(0, at), want.substr(0, at));
        EXPECT_EQ(got[i].compare(at, base.size(), base), 0) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    app.kill(SIGTERM);  // quits cleanly
    EXPECT_EQ(app.wait(20000), 0);
  }
}

}  // namespace
}  // namespace vt::test
