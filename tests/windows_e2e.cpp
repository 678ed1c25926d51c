// The Windows build under Wine, end to end: the real vantor.exe (cross-compiled with MinGW-w64, the
// libraries and runtimes linked in) starts in engine mode with the demo race in a Wine prefix of its own,
// reports the port it listens on, serves the page and the live record to this Linux client over
// loopback, and ends when its standard input closes, as the host program ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testutil.h"
#include "wine_support.h"

namespace vt {
namespace {

const char* kWindowsExe = VANTOR_WINDOWS_EXE;

TEST(WindowsUnderWine, EngineServesThePageAndTheRecord) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::access(kWindowsExe, R_OK), 0) << kWindowsExe << " was not built (scripts/build-windows.sh)";
  wine::prefix pfx;
  ASSERT_TRUE(pfx.ok()) << "wineboot failed";

  test::Child c = pfx.start(kWindowsExe, {"-engine", "-demo", "-port", "0"});
  std::string out = c.readUntil("VANTOR_TOKEN=", 60000);
  out += c.readUntil("\n", 10000);
  // Windows programs end their text lines with "\r\n".
  std::erase(out, '\r');
  const int port = test::reportedPort(out);
  ASSERT_GT(port, 0) << "no VANTOR_URL line: " << out;
  const Headers cookie = test::localCookie(out);
  ASSERT_FALSE(cookie.empty()) << out;
  const std::string base = "http://localhost:" + std::to_string(port);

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

  c.closeStdin();
  EXPECT_EQ(c.wait(30000), 0) << "the engine did not end with its input";
}

}  // namespace
}  // namespace vt
