// The Windows build under Wine, end to end: the real vantor.exe (cross-compiled with MinGW-w64, the
// libraries and runtimes linked in) starts in engine mode with the demo race in a Wine prefix of its own,
// reports the port it listens on, serves the page and the live record to this Linux client over
// loopback, and ends when its standard input closes, as the host program ends it. Its settings reach the
// Windows system as there: starting with Windows is the user's Run value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testutil.h"
#include "wine_support.h"

namespace vt {
namespace {

const char* kWindowsExe = VANTOR_WINDOWS_EXE;
const char* kWindowsTests = VANTOR_WINDOWS_TESTS;

// vantor.exe started in engine mode with the demo race in a prefix of its own: the port it reported
// and the local cookie.
struct engine {
  wine::prefix pfx;
  test::Child c;
  std::string out;
  int port = 0;
  Headers cookie;
  std::string base;

  // False (with the reason in `out`) when it did not start.
  bool start() {
    if (!pfx.ok()) {
      out = "wineboot failed";
      return false;
    }
    c = pfx.start(kWindowsExe, {"-engine", "-demo", "-port", "0"});
    out = c.readUntil("VANTOR_TOKEN=", 60000);
    out += c.readUntil("\n", 10000);
    // Windows programs end their text lines with "\r\n".
    std::erase(out, '\r');
    port = test::reportedPort(out);
    cookie = test::localCookie(out);
    base = "http://localhost:" + std::to_string(port);
    return port > 0 && !cookie.empty();
  }
  // Ends it as the host program does, by closing its input; its exit status.
  int stop() {
    c.closeStdin();
    return c.wait(30000);
  }
};

TEST(WindowsUnderWine, EngineServesThePageAndTheRecord) {
  ASSERT_EQ(wine::missing(), "") << "the test command installs Wine and MinGW-w64 (scripts/deps.sh)";
  ASSERT_EQ(::access(kWindowsExe, R_OK), 0) << kWindowsExe << " was not built (scripts/build-windows.sh)";
  engine e;
  ASSERT_TRUE(e.start()) << "no VANTOR_URL line or cookie: " << e.out;
  const std::string& base = e.base;
  const Headers& cookie = e.cookie;

  ClientResponse page = test::get(base + "/", cookie);
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos) << page.body.substr(0, 200);

  // The demo race fills the live record as on Linux.
  nlohmann::json now;
  EXPECT_TRUE(test::eventually([&] {
    ClientResponse r = test::get(base + "/api/now", cookie);
    if (r.status != 200) return false;
    now = nlohmann::json::parse(r.body, nullptr, false);
    return now.is_object() && now.value("connected", false);
  }, std::chrono::seconds(30))) << now.dump();
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now.value("source", ""), "demo");
  EXPECT_EQ(now.value("demo", false), true);
  EXPECT_FALSE(now.value("car", "").empty());

  // Without a login ticket or the local cookie the page's data stays closed.
  EXPECT_EQ(test::get(base + "/api/now").status, 401);

  EXPECT_EQ(e.stop(), 0) << "the engine did not end with its input";
}

// The "Vantor" value of the prefix's Run key as Wine's reg prints it; empty when there is none.
std::string runValue(const wine::prefix& pfx) {
  test::Child q = pfx.start("reg", {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Vantor"});
  std::string out = q.readUntil("\x01", 30000);  // all it prints, until it ends
  std::erase(out, '\r');
  return q.wait(30000) == 0 ? out : std::string();
}

TEST(WindowsUnderWine, StartWithWindowsIsTheRunValue) {
  ASSERT_EQ(wine::missing(), "") << "the test command installs Wine and MinGW-w64 (scripts/deps.sh)";
  ASSERT_EQ(::access(kWindowsExe, R_OK), 0) << kWindowsExe << " was not built (scripts/build-windows.sh)";
  engine e;
  ASSERT_TRUE(e.start()) << "no VANTOR_URL line or cookie: " << e.out;
  ASSERT_EQ(runValue(e.pfx), "") << "a new prefix starts nothing of ours";

  // Switched on as the settings page switches it: the program's command line, started minimised.
  ClientResponse on = test::post(e.base + "/api/config", R"({"startWithWindows": true})", e.cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  std::string value;
  ASSERT_TRUE(test::eventually([&] { return !(value = runValue(e.pfx)).empty(); }, std::chrono::seconds(60)))
      << "no Run value after switching on";
  EXPECT_NE(value.find("REG_SZ"), std::string::npos) << value;
  EXPECT_NE(value.find(wine::zPath(kWindowsExe) + " -minimized\n"), std::string::npos) << value;

  ClientResponse off = test::post(e.base + "/api/config", R"({"startWithWindows": false})", e.cookie);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(test::eventually([&] { return runValue(e.pfx).empty(); }, std::chrono::seconds(60)))
      << "the Run value stayed: " << runValue(e.pfx);
  EXPECT_EQ(e.stop(), 0);
}

// The unit tests of src/core and src/telemetry, built for Windows, pass under Wine as they pass here.
TEST(WindowsUnderWine, PortableUnitTestsPass) {
  ASSERT_EQ(wine::missing(), "") << "the test command installs Wine and MinGW-w64 (scripts/deps.sh)";
  ASSERT_EQ(::access(kWindowsTests, R_OK), 0) << kWindowsTests << " was not built (scripts/build-windows.sh)";
  wine::prefix pfx;
  ASSERT_TRUE(pfx.ok()) << "wineboot failed";
  test::Child c = pfx.start(kWindowsTests, {"--gtest_brief=1"});
  std::string out = c.readUntil("\x01", 600000);  // all it prints, until it ends
  std::erase(out, '\r');
  EXPECT_EQ(c.wait(60000), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace vt
