// The main window in this process, on a test page: the page functions it binds, outside addresses
// handed to the default browser (played by a recording stand-in for xdg-open), pages of its own origin
// staying in the window, and the end of the window ending runMainWindow.
#include "windows/mainwindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop.h"
#include "testutil.h"

namespace vt::test {
namespace {

std::string page(const std::string& path, int otherPort) {
  std::string body = "<!doctype html><html><head><meta charset=utf-8></head><body><p>main window test</p><script>";
  body += kCommandLoopScript;
  if (path == "/") {
    body += "const OTHER = " + std::to_string(otherPort) + ";";
    body += R"JS(
      (async () => {
        const R = {};
        R.kinds = ["gnReady", "gnOpen", "gnWin", "gnDrag", "gnRect"].map((n) => typeof window[n]).join(",");
        R.hidden = await gnWin("resize");        // not maximised while hidden; nothing happens
        R.max = await gnWin("max");              // answers the state after the call
        R.ready = await gnReady();
        await gnReady();
        R.open = await gnOpen("https://example.com/x");
        await gnOpen("javascript:alert(1)");
        await gnOpen("file:///etc/passwd");
        await gnOpen("HTTPS://example.com/upper");
        await gnOpen("mailto:someone@example.com");
        R.wrong = await gnWin(42);
        // The link script: a link to another origin and window.open go to gnOpen.
        const a = document.createElement("a");
        a.href = "http://localhost:" + OTHER + "/ext";
        a.textContent = "outside";
        document.body.appendChild(a);
        a.click();
        R.popup = window.open("https://example.org/w");
        R.stayed = location.pathname;
        await vtReport("first", R);
        // A link to another page of the same server stays in the window.
        const b = document.createElement("a");
        b.href = "/second";
        document.body.appendChild(b);
        b.click();
      })();
    )JS";
  } else if (path == "/second") {
    body += R"JS(
      (async () => {
        await vtReport("second", {kinds: typeof window.gnWin + "," + typeof window.gnOpen});
        await gnWin("close");
      })();
    )JS";
  }
  body += "</script></body></html>";
  return body;
}

std::set<std::string> lines(const std::string& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// How many stand-in browsers this process started are still at work (a finished one that is not yet
// reaped counts as done). Every address is handed over before the window closes, so once none runs,
// the record holds everything that will ever come.
int browsersAtWork() {
  const std::string self = std::filesystem::read_symlink("/proc/self").filename().string();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')'), open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z" && stat.substr(open + 1, close - open - 1) == "xdg-open") ++n;
  }
  return n;
}

TEST(MainWindow, PageFunctionsOutsideLinksAndClose) {
  if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
  TempHome home;
  useOwnDesktopDirs(home.path);
  home.useHere();

  // The default browser is a stand-in that writes down each address it is given.
  std::string bin = home.path + "/bin", log = home.path + "/opened.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  home.setEnv("PATH", bin + ":" + std::getenv("PATH"));

  int other = freePort();
  PageServer pages([other](const std::string& path) { return page(path, other); });

  // A window that never ends would hold the test until CTest's time-out; end it sooner.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(90));
    std::fprintf(stderr, "the main window did not close\n");
    std::_Exit(1);
  }).detach();

  EXPECT_FALSE(showMainWindow());  // no window yet
  // Minimised: the test window never takes the focus from other tests on the same display.
  bool ran = runMainWindow(pages.base() + "/", true);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(showMainWindow());  // gone again

  auto first = nlohmann::json::parse(pages.report("first", 1000), nullptr, false);
  ASSERT_TRUE(first.is_object()) << "the first page never reported";
  EXPECT_EQ(first["kinds"], "function,function,function,undefined,undefined");
  EXPECT_EQ(first["hidden"], false);
  EXPECT_EQ(first["max"], true);
  EXPECT_EQ(first["ready"], nullptr);
  EXPECT_EQ(first["open"], nullptr);
  EXPECT_TRUE(first["wrong"].is_boolean());
  EXPECT_EQ(first["popup"], nullptr);
  EXPECT_EQ(first["stayed"], "/");
  auto second = nlohmann::json::parse(pages.report("second", 1000), nullptr, false);
  ASSERT_TRUE(second.is_object()) << "the second page never reported";
  EXPECT_EQ(second["kinds"], "function,function");

  // Only http, https and mailto addresses reached the default browser.
  std::set<std::string> want = {"https://example.com/x", "mailto:someone@example.com",
                                "http://localhost:" + std::to_string(other) + "/ext", "https://example.org/w"};
  EXPECT_TRUE(waitFor([&] { return browsersAtWork() == 0; }, 10000));
  EXPECT_EQ(lines(log), want);
  auto paths = pages.requestedPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/second"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/ext"), paths.end());
}

}  // namespace
}  // namespace vt::test
