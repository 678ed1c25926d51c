// The overlay manager of the real program on the test display: overlays opened through the routes as
// real overlay processes showing the real page, moved, restyled, hidden, closed and remembered; the
// automatic overlays following an iRacing image; a foreign window with an overlay's title left alone;
// the browser fallback; and bad input refused without touching the settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "desktop.h"
#include "e2e_support.h"
#include "online/account.h"
#include "platform/keystore.h"
#include "telemetry/image_builder.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kRelative = "Vantor overlay \xC2\xB7 relative";

// The parent of a process (0 when it is gone).
long parentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long ppid = 0;
  std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid);
  return state == 'Z' ? 0 : ppid;
}
bool running(long pid) { return parentOf(pid) != 0; }

std::string cmdlineOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The running overlay-window processes that `app` started for `widget`.
std::vector<long> overlayProcesses(const Child& app, const std::string& widget) {
  std::vector<long> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    if (parentOf(pid) == app.pid && cmdlineOf(pid).find("-overlay-window " + widget + " ") != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// The processes whose parent is `parent` and whose command name is `comm`.
std::vector<long> childrenNamed(long parent, const std::string& comm) {
  std::vector<long> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    std::ifstream in("/proc/" + name + "/comm");
    std::string c;
    std::getline(in, c);
    if (c == comm && parentOf(pid) == parent) out.push_back(pid);
  }
  return out;
}

// Makes the product account of `home` an administrator's, through the account store's own code. The
// profile list is made first: a first start without one moves an "account.json" of the data directory
// into the first profile.
void makeAdmin(const TempHome& home) {
  setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  platform::forgetProtectionKeys();  // the key of this home, not of an earlier test's
  initProfiles();
  loadVT();
  std::lock_guard lock(accountMu());
  accountLocked().token = "test-session";
  accountLocked().admin = true;
  ASSERT_EQ(saveAccountLocked(), "");
}

// A window of another program that happens to carry an overlay's title.
struct foreignWindow {
  Display* dpy;
  Window w = 0;
  foreignWindow(XDisplay& x, const std::string& title, int px, int py) : dpy(x.raw()) {
    w = XCreateSimpleWindow(dpy, x.root(), px, py, 300, 200, 0, 0, 0x336699);
    XChangeProperty(dpy, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = ::getpid();
    XChangeProperty(dpy, w, x.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom del = x.atom("WM_DELETE_WINDOW");
    XSetWMProtocols(dpy, w, &del, 1);
    XMapWindow(dpy, w);
    XSync(dpy, False);
  }
  ~foreignWindow() {
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
  }
  // Whether someone asked it to close (a WM_DELETE_WINDOW message arrived).
  bool askedToClose() {
    XSync(dpy, False);
    XEvent e;
    while (XCheckTypedWindowEvent(dpy, w, ClientMessage, &e)) return true;
    return false;
  }
};

class OverlayManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
    useOwnDesktopDirs(home.path);
    ASSERT_TRUE(x.ok());
  }

  // The program in engine mode (no main window) with its local cookie for the requests.
  Child start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"-engine", "-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child c = Child::start(exePath(), args, home, env);
    cookie = localCookie(c.readUntil("VANTOR_TOKEN="));
    port = reportedPort(c.buffered);
    return c;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ClientResponse postTo(const std::string& path, const std::string& body = "") {
    Headers h = cookie;
    h.push_back({"Content-Type", "application/json"});
    return post(url(path), body, h);
  }
  ClientResponse getFrom(const std::string& path) { return get(url(path), cookie); }
  json getJSON(const std::string& path) { return json::parse(getFrom(path).body, nullptr, false); }

  std::string settingsFile() const { return home.config() + "/Vantor/profiles/p1/settings.json"; }
  std::string log() const { return readFile(home.state() + "/Vantor/vantor.log").value_or(""); }

  // The visible window of an overlay process of `app`, or 0.
  Window overlayOf(const Child& app, const std::string& title, long* pid = nullptr) {
    for (Window w : x.find(title)) {
      auto p = x.longs(w, "_NET_WM_PID", XA_CARDINAL);
      if (p.size() == 1 && parentOf(p[0]) == app.pid && x.viewable(w)) {
        if (pid) *pid = p[0];
        return w;
      }
    }
    return 0;
  }
  Window waitOverlay(const Child& app, const std::string& title, long* pid = nullptr) {
    Window w = 0;
    waitFor([&] { return (w = overlayOf(app, title, pid)) != 0; }, 30000);
    return w;
  }

  TempHome home;
  XDisplay x;
  int port = 0;
  Headers cookie;
};

TEST_F(OverlayManagerE2E, OpensMovesRestylesHidesAndClosesOnlyItsOwnOverlays) {
  makeAdmin(home);
  Child app = start({"-demo"});
  ASSERT_GT(app.pid, 0);
  foreignWindow foreign(x, kRelative, 1200, 600);
  const XDisplay::Rect foreignAt = x.geometry(foreign.w);

  auto opened = postTo("/api/overlay/open?w=relative");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::parse(opened.body), (json{{"opened", "relative"}}));
  long pid = 0;
  Window w = waitOverlay(app, kRelative, &pid);
  ASSERT_NE(w, 0u) << "no overlay window";
  // An overlay process of this program showing the real page from the widget's own loopback host.
  EXPECT_NE(cmdlineOf(pid).find("-url http://127.0.0.6:" + std::to_string(port) + "/?overlay=relative&win=1&lt="),
            std::string::npos)
      << cmdlineOf(pid);
  auto state = x.atoms(w, "_NET_WM_STATE");
  EXPECT_TRUE(state.count("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(x.geometry(w), (XDisplay::Rect{80, 80, 600, 380})) << "the first cascade place, the default size";
  EXPECT_TRUE(waitFor([&] { return x.colours(w) > 8; }, 20000)) << "the relative table is not painted";
  keepScreenshot("overlay-manager-relative");

  json list = getJSON("/api/overlay/list");
  EXPECT_EQ(list["open"], json::array({"relative"}));
  EXPECT_EQ(list["rects"], (json{{"relative", {80, 80, 600, 380}}})) << "the foreign window is not listed";
  EXPECT_EQ(list["supported"], true);

  // Moved on request (and remembered); the foreign window stays where it is.
  auto moved = postTo("/api/overlay/move?w=relative&x=300&y=200&width=500&height=300");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(waitFor([&] { return x.geometry(w) == XDisplay::Rect{300, 200, 500, 300}; }, 10000));
  EXPECT_EQ(x.geometry(foreign.w), foreignAt);
  auto saved = readJSON(settingsFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["positions"]["relative"], json::parse("[300, 200, 500, 300]"));

  // New settings restyle the open overlays: half opacity and click-through; never the foreign window.
  auto stored = postTo("/api/config", R"({"alpha": 128, "lock": true, "closeOnExit": true})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(waitFor([&] {
    auto o = x.longs(w, "_NET_WM_WINDOW_OPACITY");
    return o.size() == 1 && (static_cast<unsigned long>(o[0]) & 0xFFFFFFFFul) == 0x80808080ul && x.inputShapeRects(w) == 0;
  }, 10000));
  EXPECT_TRUE(x.longs(foreign.w, "_NET_WM_WINDOW_OPACITY").empty());
  EXPECT_NE(x.inputShapeRects(foreign.w), 0);
  postTo("/api/config", R"({"closeOnExit": true})");
  EXPECT_TRUE(waitFor([&] { return x.longs(w, "_NET_WM_WINDOW_OPACITY").empty() && x.inputShapeRects(w) != 0; }, 10000));

  // Hidden: still open and listed, without a rectangle; shown again.
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=0").status, 200);
  EXPECT_TRUE(waitFor([&] { return !x.viewable(w); }, 10000));
  list = getJSON("/api/overlay/list");
  EXPECT_EQ(list["open"], json::array({"relative"}));
  EXPECT_EQ(list["rects"], json::object());
  EXPECT_TRUE(x.viewable(foreign.w));
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=1").status, 200);
  EXPECT_TRUE(waitFor([&] { return x.viewable(w); }, 10000));

  // Closing all ends the overlay process; the foreign window is neither asked to close nor hidden.
  auto closed = postTo("/api/overlay/close?w=*");
  ASSERT_EQ(closed.status, 200);
  EXPECT_GE(json::parse(closed.body)["closed"].get<int>(), 1);
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 10000));
  EXPECT_FALSE(foreign.askedToClose());
  EXPECT_TRUE(x.viewable(foreign.w));
  EXPECT_EQ(x.geometry(foreign.w), foreignAt);
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/overlay/list")["open"] == json::array(); }, 5000));

  // The place survives a restart of the program.
  app.closeStdin();
  ASSERT_EQ(app.wait(20000), 0);
  Child again = start({"-demo"});
  ASSERT_EQ(postTo("/api/overlay/open?w=relative").status, 200);
  w = waitOverlay(again, kRelative, &pid);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(x.geometry(w), (XDisplay::Rect{300, 200, 500, 300}));

  // Killed outright, the program takes its overlays with it.
  again.kill(SIGKILL);
  again.wait(10000);
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 5000)) << "the overlay outlived the program";
  EXPECT_TRUE(waitFor([&] { return x.find(kRelative, pid).empty(); }, 5000));
}

// The rig's overlays: each its own window with its own place and look, all in one overlay process whose
// pages share one web engine process; every page live (its own stream); closing one leaves the others;
// closing the last ends the process, which a new overlay starts again.
TEST_F(OverlayManagerE2E, OverlaysShareOneProcessEachInAWindowOfItsOwn) {
  makeAdmin(home);
  Child app = start({"-demo"});
  const std::vector<std::string> widgets = {"relative", "standings", "fuel", "radar"};
  for (auto& w : widgets) ASSERT_EQ(postTo("/api/overlay/open?w=" + w).status, 200) << w;
  std::map<std::string, Window> windows;
  long host = 0;
  for (auto& w : widgets) {
    long pid = 0;
    windows[w] = waitOverlay(app, "Vantor overlay \xC2\xB7 " + w, &pid);
    ASSERT_NE(windows[w], 0u) << w;
    if (!host) host = pid;
    EXPECT_EQ(pid, host) << w << " is not in the one overlay process";
    EXPECT_TRUE(x.atoms(windows[w], "_NET_WM_STATE").count("_NET_WM_STATE_ABOVE")) << w;
  }
  EXPECT_EQ(childrenNamed(app.pid, "vantor"), std::vector<long>{host});
  std::set<std::pair<int, int>> places;
  for (auto& [w, win] : windows) places.insert({x.geometry(win).x, x.geometry(win).y});
  EXPECT_EQ(places.size(), widgets.size()) << "each overlay at a place of its own";
  // One web process for the four pages, each live with its own stream.
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/cost")["streams"] == 4; }, 30000))
      << "streams: " << getJSON("/api/cost")["streams"];
  EXPECT_EQ(childrenNamed(host, "WebKitWebProces").size(), 1u);
  keepScreenshot("overlay-manager-four");

  // One closed through its route, one by the window manager (as its close button would): the others stay.
  ASSERT_EQ(postTo("/api/overlay/close?w=fuel").status, 200);
  x.sendDelete(windows["radar"]);
  EXPECT_TRUE(waitFor([&] { return x.find("Vantor overlay \xC2\xB7 fuel", host).empty(); }, 10000));
  EXPECT_TRUE(waitFor([&] { return x.find("Vantor overlay \xC2\xB7 radar", host).empty(); }, 10000));
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/overlay/list")["open"] == json::array({"relative", "standings"}); }, 10000))
      << getJSON("/api/overlay/list").dump();
  EXPECT_TRUE(x.viewable(windows["relative"]));
  EXPECT_TRUE(x.viewable(windows["standings"]));
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/cost")["streams"] == 2; }, 15000));
  EXPECT_TRUE(running(host));

  // Opened again: back in the same process.
  ASSERT_EQ(postTo("/api/overlay/open?w=fuel").status, 200);
  long pid = 0;
  ASSERT_NE(waitOverlay(app, "Vantor overlay \xC2\xB7 fuel", &pid), 0u);
  EXPECT_EQ(pid, host);

  // The last ones closed by their windows: the process ends by itself; the next overlay starts another.
  for (const char* w : {"relative", "standings", "fuel"}) x.sendDelete(overlayOf(app, std::string("Vantor overlay \xC2\xB7 ") + w));
  EXPECT_TRUE(waitFor([&] { return !running(host); }, 15000)) << "the empty overlay process stayed";
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/overlay/list")["open"] == json::array(); }, 5000));
  ASSERT_EQ(postTo("/api/overlay/open?w=radar").status, 200);
  ASSERT_NE(waitOverlay(app, "Vantor overlay \xC2\xB7 radar", &pid), 0u);
  EXPECT_NE(pid, host);

  // The program ending ends the overlay process.
  app.kill(SIGKILL);
  app.wait(10000);
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 5000)) << "the overlay process outlived the program";
}

TEST_F(OverlayManagerE2E, QuittingClosesTheOverlays) {
  makeAdmin(home);
  Child app = start({"-demo"});
  ASSERT_EQ(postTo("/api/overlay/open?w=radar").status, 200);
  long pid = 0;
  ASSERT_NE(waitOverlay(app, "Vantor overlay \xC2\xB7 radar", &pid), 0u);
  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(20000), 0);
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 5000));
}

TEST_F(OverlayManagerE2E, AWidgetOpenedTwiceKeepsOneWindowThatHidesShowsAndCloses) {
  makeAdmin(home);
  Child app = start({"-demo"});
  ASSERT_EQ(postTo("/api/overlay/open?w=relative").status, 200);
  long pid = 0;
  Window w = waitOverlay(app, kRelative, &pid);
  ASSERT_NE(w, 0u);

  // Opened again: the same window, no second process.
  auto again = postTo("/api/overlay/open?w=relative");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body), (json{{"opened", "relative"}}));
  EXPECT_EQ(overlayProcesses(app, "relative"), std::vector<long>{pid});

  // Hidden, then opened again: the hidden window comes back.
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=0").status, 200);
  ASSERT_TRUE(waitFor([&] { return !x.viewable(w); }, 10000));
  ASSERT_EQ(postTo("/api/overlay/open?w=relative").status, 200);
  EXPECT_TRUE(waitFor([&] { return x.viewable(w); }, 10000)) << "a second open does not show the hidden window";
  EXPECT_EQ(overlayProcesses(app, "relative"), std::vector<long>{pid});

  // Hidden and shown through its route, then closed: no window of the widget is left, on screen or off.
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=0").status, 200);
  ASSERT_TRUE(waitFor([&] { return !x.viewable(w); }, 10000));
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=1").status, 200);
  EXPECT_TRUE(waitFor([&] { return x.viewable(w); }, 10000));
  ASSERT_EQ(postTo("/api/overlay/visible?w=relative&on=0").status, 200);
  ASSERT_EQ(postTo("/api/overlay/close?w=relative").status, 200);
  EXPECT_TRUE(waitFor([&] { return overlayProcesses(app, "relative").empty(); }, 10000));
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/overlay/list")["open"] == json::array(); }, 5000));
}

// A simulation's image in shared memory with the variables the automatic overlays read.
struct simImage {
  e2e::imageLock lock;
  testimg::imageBuilder b;
  std::unique_ptr<e2e::shmObject> shm;
  e2e::dataEvent event{"/IRSDKDataValidEvent"};
  std::atomic<bool> onTrack{false}, live{true}, stop{false};
  std::thread writer;

  simImage() {
    b.add("IsOnTrack", kBool).add("SessionTime", kDouble, 1, "s").add("Speed", kFloat, 1, "m/s");
    shm = std::make_unique<e2e::shmObject>("/IRSDKMemMapFileName", b.layout());
    b.attach(shm->mem());
    b.setSession("WeekendInfo:\n TrackDisplayName: Spielberg\nDriverInfo:\n DriverCarIdx: 0\n Drivers:\n"
                 " - CarIdx: 0\n   CarPath: mx5 mx52016\n   CarScreenName: Global Mazda MX-5 Cup\n");
    writer = std::thread([this] {
      double t = 0;
      while (!stop) {
        if (live) {
          b.begin();
          b.set("IsOnTrack", onTrack ? 1 : 0);
          b.set("SessionTime", t += 0.05);
          b.set("Speed", 40.0f);
          b.commit();
          event.signal();
        } else {
          b.setConnected(false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~simImage() {
    stop = true;
    writer.join();
  }
};

TEST_F(OverlayManagerE2E, AutomaticOverlaysFollowTheCarOnTrackAndTheSimGoingAway) {
  makeAdmin(home);
  simImage sim;
  Child app = start();
  ASSERT_EQ(postTo("/api/config", R"({"autoStart": true, "autoWidgets": ["relative"], "closeOnExit": true})").status,
            200);
  ASSERT_TRUE(waitFor([&] { return getJSON("/api/now").value("connected", false); }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // more than two rounds of the 1 s worker
  EXPECT_EQ(getJSON("/api/overlay/list")["open"], json::array()) << "opened before the car was on track";

  sim.onTrack = true;
  long pid = 0;
  ASSERT_NE(waitOverlay(app, kRelative, &pid), 0u) << "not opened on track";
  // The line follows the open's short settling pause: wait for it rather than read the log at once.
  EXPECT_TRUE(waitFor([&] { return log().find("Opened your overlays") != std::string::npos; }, 10000)) << log();

  sim.live = false;  // the simulation ends
  EXPECT_TRUE(waitFor([&] { return !running(pid); }, 30000)) << "not closed after the sim went away";
  EXPECT_TRUE(waitFor([&] { return log().find("iRacing closed: overlays closed") != std::string::npos; }, 10000))
      << log();
  EXPECT_TRUE(waitFor([&] { return getJSON("/api/overlay/list")["open"] == json::array(); }, 5000));
}

TEST_F(OverlayManagerE2E, BrowserWindowsWhenTheOverlayProcessCannotRun) {
  makeAdmin(home);
  std::string bin = home.path + "/bin", args = home.path + "/browser.txt";
  fs::create_directories(bin);
  std::vector<std::string> env = {"PATH=" + bin};
  Child app = start({"-demo"}, env);
  // No Chromium and no default browser: the error says what to install.
  ASSERT_EQ(postTo("/api/config", R"({"engine": "edge"})").status, 200);
  auto r = postTo("/api/overlay/open?w=relative");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"error", "Chromium is needed for overlay windows: install the chromium package"}}));

  // A stand-in Chromium that writes down its arguments.
  std::ofstream(bin + "/chromium") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args + "'; done\n";
  fs::permissions(bin + "/chromium", fs::perms::owner_all);
  auto lines = [&] {
    std::vector<std::string> got;
    std::ifstream in(args);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    return got;
  };
  ASSERT_EQ(postTo("/api/overlay/open?w=relative").status, 200);
  ASSERT_TRUE(waitFor([&] { return lines().size() >= 5; }, 10000));
  auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "--user-data-dir=" + home.state() + "/Vantor/chromium-overlays");
  EXPECT_EQ(got[3].rfind("--app=http://127.0.0.6:" + std::to_string(port) + "/?overlay=relative&win=1&lt=", 0), 0u)
      << got[3];
  EXPECT_EQ(got[4], "--window-size=600,380");
  app.closeStdin();
  app.wait(20000);

  // The overlay-window process without a display exits at once with its could-not-start status, and
  // the manager shows the widget in a browser window instead.
  fs::remove(args);
  env.push_back("DISPLAY=");
  Child headless = start({"-demo"}, env);
  ASSERT_EQ(postTo("/api/config", R"({"engine": "webview"})").status, 200);
  ASSERT_EQ(postTo("/api/overlay/open?w=fuel").status, 200);
  ASSERT_TRUE(waitFor([&] { return lines().size() >= 5; }, 15000));
  EXPECT_EQ(lines()[3].rfind("--app=http://127.0.0.11:", 0), 0u);
  EXPECT_NE(log().find("Frameless overlay fuel could not start (exit status 3)"), std::string::npos) << log();
}

TEST_F(OverlayManagerE2E, BadInputIsRefusedAndTheSettingsFileStaysIntact) {
  Child app = start({"-demo"});  // no administrator account
  struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/overlay/open?w=relative", 403, "overlays are in development\n"},
      {"GET", "/api/overlay/open?w=relative", 405, "POST only\n"},
      {"POST", "/api/overlay/open?w=Relative", 400, "bad widget\n"},
      {"POST", "/api/overlay/open?w=*", 400, "bad widget\n"},
      {"POST", "/api/overlay/open?w=r", 400, "bad widget\n"},
      {"POST", "/api/overlay/open?w=abcdefghijklm", 400, "bad widget\n"},
      {"POST", "/api/overlay/close?w=..%2Fx", 400, "bad widget\n"},
      {"POST", "/api/overlay/visible?w=*&on=1", 400, "bad widget\n"},
      {"GET", "/api/overlay/reset", 405, "POST only\n"},
      {"POST", "/api/overlay/move?w=relative&x=1.5&y=0&width=300&height=200", 400, "bad request\n"},
      {"POST", "/api/overlay/move?w=relative&x=&y=0&width=300&height=200", 400, "bad request\n"},
      {"POST", "/api/overlay/move?w=relative&x=0&y=0&width=79&height=200", 400, "bad request\n"},
      {"POST", "/api/overlay/move?w=relative&x=0&y=0&width=300&height=39", 400, "bad request\n"},
      {"POST", "/api/overlay/move?w=relative&x=0&y=0&width=300", 400, "bad request\n"},
      {"POST", "/api/overlay/move?w=*&x=0&y=0&width=300&height=200", 400, "bad request\n"},
  };
  for (auto& c : cases) {
    auto r = c.method == "POST" ? postTo(c.path) : getFrom(c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(postTo("/api/overlay/close?w=*").body, "{\"closed\":0}\n");
  ASSERT_EQ(postTo("/api/overlay/move?w=relative&x=-1500&y=0&width=80&height=40").status, 200);
  ASSERT_EQ(postTo("/api/config", R"({"alpha": 200, "autoWidgets": ["map"]})").status, 200);
  auto before = readFile(settingsFile());
  ASSERT_TRUE(before);
  EXPECT_NE(before->find("-1500"), std::string::npos);

  for (const std::string& body : {std::string("{"), std::string("[1]"), std::string(R"({"alpha": "high"})"),
                                  R"({"ui": {"k": ")" + std::string(2 << 20, 'x') + R"("}})"}) {
    auto r = postTo("/api/config", body);
    EXPECT_GE(r.status, 400) << body.substr(0, 30);
    EXPECT_LT(r.status, 500) << body.substr(0, 30);
  }
  EXPECT_EQ(readFile(settingsFile()), before);
  EXPECT_EQ(getJSON("/api/config")["config"]["alpha"], 200);
  app.closeStdin();
  ASSERT_EQ(app.wait(20000), 0);

  // A settings file that is not JSON: the defaults apply, the file stays as it is until the next
  // change, and a copy keeps what it held.
  std::ofstream(settingsFile()) << "{\"alpha\": 90,, oops";
  Child again = start({"-demo"});
  json got = getJSON("/api/config");
  EXPECT_EQ(got["config"]["alpha"], 255);
  EXPECT_EQ(got["config"]["closeOnExit"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a round of the position keeper
  EXPECT_EQ(readFile(settingsFile()), "{\"alpha\": 90,, oops");
  EXPECT_EQ(readFile(settingsFile() + ".bad"), "{\"alpha\": 90,, oops");
  ASSERT_EQ(postTo("/api/config", R"({"alpha": 100})").status, 200);
  auto now = readJSON(settingsFile());
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["alpha"], 100);
}

}  // namespace
}  // namespace vt::test
