// The overlay-window process of the real executable on the test display: its window's state as the
// window system sees it, and the page functions that move, size, hide and close it.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "desktop.h"
#include "testutil.h"

namespace vt::test {
namespace {

const std::string kTitle = "Vantor overlay \xC2\xB7 tst";

// "/ov" reports ready and runs the test's commands; "/idle" never calls gnReady.
std::string overlayPage(const std::string& path) {
  std::string body = "<!doctype html><html><head><meta charset=utf-8><title>Vantor overlay &middot; tst</title></head>"
                     "<body style='margin:0;background:rgba(30,120,200,.8);color:#fff;font:16px sans-serif'>"
                     "<div id=t>overlay</div><script>";
  body += kCommandLoopScript;
  if (path == "/ov") {
    body += R"JS(
      const names = ["gnReady", "gnDrag", "gnRect", "gnSize", "gnVisible", "gnClose"];
      const kinds = names.map((n) => typeof window[n]).join(",");
      document.getElementById("t").textContent = kinds;
      gnReady().then((v) => vtReport("ready", {kinds, value: v === undefined ? "undefined" : v}));
      vtLoop();
    )JS";
  }
  body += "</script></body></html>";
  return body;
}

class OverlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
    useOwnDesktopDirs(home.path);
    ASSERT_TRUE(x.ok());
  }

  Child startOverlay(const std::string& url, const std::vector<std::string>& rect) {
    std::vector<std::string> args = {"-overlay-window", "tst", "-url", url};
    args.insert(args.end(), rect.begin(), rect.end());
    return Child::start(exePath(), args, home);
  }

  TempHome home;
  XDisplay x;
  PageServer pages{overlayPage};
};

TEST_F(OverlayWindow, LockedOverlayWindowStateAndPageFunctions) {
  Child ov = startOverlay(pages.base() + "/ov?overlay=tst&win=1&alpha=128&lock=1",
                          {"-x", "1500", "-y", "20", "-w", "300", "-h", "150"});
  ASSERT_GT(ov.pid, 0);
  std::string ready = pages.report("ready", 30000);
  ASSERT_NE(ready, "<none>") << "the page never reported ready";
  auto r = nlohmann::json::parse(ready);
  EXPECT_EQ(r["kinds"], "function,function,function,function,function,function");
  EXPECT_EQ(r["value"], nullptr);  // the page's promise resolves with null

  Window w = 0;
  ASSERT_TRUE(waitFor([&] { return (w = x.findOne(kTitle, ov.pid)) != 0 && x.viewable(w); }));

  // Kept above, out of the taskbar and the pager, without a frame, never focused.
  auto state = x.atoms(w, "_NET_WM_STATE");
  EXPECT_TRUE(state.count("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_SKIP_PAGER"));
  auto motif = x.longs(w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "decorations are set";
  EXPECT_EQ(motif[2], 0) << "no decorations";
  EXPECT_FALSE(x.acceptsInput(w));
  // Half opacity for the compositor; locked: an empty input shape, so clicks reach the game below.
  auto opacity = x.longs(w, "_NET_WM_WINDOW_OPACITY");
  ASSERT_EQ(opacity.size(), 1u);
  EXPECT_EQ(static_cast<unsigned long>(opacity[0]) & 0xFFFFFFFFul, 0x80808080ul);
  EXPECT_EQ(x.inputShapeRects(w), 0);
  EXPECT_EQ(x.geometry(w), (XDisplay::Rect{1500, 20, 300, 150}));
  // The page paints into the see-through window (its text gives more than one colour).
  EXPECT_TRUE(waitFor([&] { return x.colours(w) > 2; }, 15000));
  keepScreenshot("overlay-window");

  // gnRect moves and sizes; out-of-range sizes are ignored; gnSize keeps the place.
  EXPECT_EQ(pages.command("gnRect(1400, 30, 400, 200)"), "null");
  EXPECT_TRUE(waitFor([&] { return x.geometry(w) == XDisplay::Rect{1400, 30, 400, 200}; }, 10000))
      << "at " << x.geometry(w).x << "," << x.geometry(w).y << " " << x.geometry(w).width << "x"
      << x.geometry(w).height;
  pages.command("gnRect(10, 10, 100, 200)");  // narrower than 120
  pages.command("gnSize(5000, 200)");         // wider than 4000
  pages.command("gnSize(320, 160)");
  EXPECT_TRUE(waitFor([&] { return x.geometry(w) == XDisplay::Rect{1400, 30, 320, 160}; }, 10000))
      << "at " << x.geometry(w).x << "," << x.geometry(w).y << " " << x.geometry(w).width << "x"
      << x.geometry(w).height;
  pages.command("gnRect(1500, 40, 5000, 200)");  // 5000 is within gnRect's limit
  EXPECT_TRUE(waitFor([&] { return x.geometry(w).width == 5000; }, 10000));
  pages.command("gnRect(1400, 30, 320, 160)");

  // Hidden and shown again.
  pages.command("gnVisible(false)");
  EXPECT_TRUE(waitFor([&] { return !x.viewable(w); }, 10000));
  pages.command("gnVisible(true)");
  EXPECT_TRUE(waitFor([&] { return x.viewable(w); }, 10000));
  EXPECT_TRUE(x.atoms(w, "_NET_WM_STATE").count("_NET_WM_STATE_ABOVE"));

  // gnClose ends the window and with it the process, normally.
  long pid = ov.pid;
  pages.command("gnClose()", 3000);
  EXPECT_EQ(ov.wait(15000), 0);
  EXPECT_EQ(x.findOne(kTitle, pid), 0u);
}

TEST_F(OverlayWindow, UnlockedOverlayTakesClicksAndEndsWhenThePageNeverGetsReady) {
  Child ov = startOverlay(pages.base() + "/idle?overlay=tst&win=1", {"-x", "1600", "-y", "900", "-w", "200", "-h", "120"});
  ASSERT_GT(ov.pid, 0);
  Window w = 0;
  ASSERT_TRUE(waitFor([&] { return (w = x.findOne(kTitle, ov.pid)) != 0 && x.viewable(w); }));
  EXPECT_NE(x.inputShapeRects(w), 0);
  EXPECT_TRUE(x.longs(w, "_NET_WM_WINDOW_OPACITY").empty());
  // No gnReady within 8 s: the process gives up with its could-not-start status.
  EXPECT_EQ(ov.wait(30000), 3);
}

TEST_F(OverlayWindow, AddressThatIsNoWebAddressIsRefused) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", ""}) {
    Child ov = startOverlay(url, {});
    long pid = ov.pid;
    EXPECT_EQ(ov.wait(15000), 3) << url;
    EXPECT_TRUE(x.find(kTitle, pid).empty()) << url;
  }
}

bool haveLocale(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l) freelocale(l);
  return l != nullptr;
}

// The real application in an overlay window, from the real server at the widget's own loopback address,
// under a plain C.UTF-8 locale and under a normal one: the page starts, calls gnReady and paints the
// widget.
TEST_F(OverlayWindow, RealPageStartsUnderEveryLocale) {
  const std::string title = "Vantor overlay \xC2\xB7 relative";
  for (const char* lang : {"C.UTF-8", "en_US.UTF-8"}) {
    if (!haveLocale(lang)) {
      std::cout << "[ SKIPPED  ] " << lang << ": the locale is not installed (scripts/deps.sh generates it)\n";
      continue;
    }
    std::vector<std::string> env = {std::string("LANG=") + lang, "LC_ALL=", "LANGUAGE=", "LC_MESSAGES="};
    TempHome h;
    Child app = Child::start(exePath(), {"-engine", "-demo", "-port", "0"}, h, env);
    std::string out = app.readUntil("VANTOR_TOKEN=");
    auto at = out.find("VANTOR_URL=http://localhost:");
    ASSERT_NE(at, std::string::npos) << out;
    std::string url = out.substr(at + 11, out.find('\n', at) - at - 11);  // http://localhost:<port>/?lt=<ticket>
    std::string port = url.substr(17, url.find('/', 17) - 17);
    std::string ticket = url.substr(url.find("lt=") + 3);
    Child ov = Child::start(exePath(),
                            {"-overlay-window", "relative", "-url",
                             "http://127.0.0.6:" + port + "/?overlay=relative&win=1&lt=" + ticket, "-x", "100",
                             "-y", "100", "-w", "600", "-h", "380"},
                            h, env);
    EXPECT_NE(ov.readUntil("the page is ready", 30000).find("the page is ready"), std::string::npos)
        << lang << ": the page never called gnReady";
    Window w = 0;
    ASSERT_TRUE(waitFor([&] { return (w = x.findOne(title, ov.pid)) != 0 && x.viewable(w); })) << lang;
    EXPECT_TRUE(waitFor([&] { return x.colours(w) > 8; }, 20000)) << lang << ": " << x.colours(w) << " colours";
    keepScreenshot(std::string("overlay-relative-") + lang);
    ov.kill(SIGTERM);
    EXPECT_NE(ov.wait(15000), -1) << lang;
  }
}

TEST(OverlayWindowFallback, WithoutDisplayTheProcessCannotStart) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  TempHome home;
  useOwnDesktopDirs(home.path);
  Child ov = Child::start(exePath(), {"-overlay-window", "tst", "-url", "http://127.0.0.1:9/?overlay=tst"}, home);
  EXPECT_EQ(ov.wait(15000), 3);
}

}  // namespace
}  // namespace vt::test
