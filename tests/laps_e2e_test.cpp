// The real executable on the demo race with lap recording switched on: the laps reach "trackbook.json"
// in the active profile's folder.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "e2e_support.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The book of the active profile, or null while there is none.
json activeBook(const TempHome& home) {
  const fs::path data = fs::path(home.config()) / "Vantor";
  const auto profiles = readJSON((data / "profiles.json").string());
  if (!profiles || !(*profiles)["active"].is_string()) return nullptr;
  const auto book = readJSON((data / "profiles" / (*profiles)["active"].get<std::string>() / "trackbook.json").string());
  return book ? *book : json();
}

TEST(LapsEndToEnd, DemoLapsReachTheTrackBook) {
  TempHome home;
  // Sixteen times real speed: the demo moves at most about 15 m a frame, well inside the 40 m gap a
  // clean lap may have.
  Child c = Child::start(exePath(), {"-demo", "-cloud-demo", "-demo-rate", "16", "-engine", "-port", "0"}, home);
  c.readUntil("------------------------------------------------------------\n\n");
  const Headers own = localCookie(c.buffered);
  const int port = reportedPort(c.buffered);
  ASSERT_NE(port, 0) << c.buffered;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const bool connected = e2e::eventually([&] {
    ClientResponse r = get(base + "/api/now", own);
    const json j = json::parse(r.body, nullptr, false);
    return r.status == 200 && j.is_object() && j.value("connected", false);
  });
  if (!connected) {
    c.kill(SIGTERM);
    c.wait(5000);
    FAIL() << "the demo never reported connected within 10 s";
  }

  // At 16 times real speed the joined first lap ends after about 2.5 s (its official time never comes,
  // so it waits 6 s), and each full lap takes about 6 s: two clean laps are in the book within about 25 s.
  json entry;
  e2e::eventually(
      [&] {
        const json book = activeBook(home);
        if (!book.is_object() || !book.contains("67:9001") || book["67:9001"].value("fuelN", 0) < 2) return false;
        entry = book["67:9001"];
        return true;
      },
      75s);
  c.kill(SIGTERM);
  EXPECT_EQ(c.wait(5000), 0);

  ASSERT_TRUE(entry.is_object()) << "no clean laps in the book: " << activeBook(home).dump();
  EXPECT_EQ(entry["car"], "Global Mazda MX-5 Cup");
  EXPECT_EQ(entry["track"], "Vantor Demo Circuit · Full Course");
  EXPECT_EQ(entry["carId"], 67);
  EXPECT_EQ(entry["trackId"], 9001);
  EXPECT_GE(entry["laps"].get<int>(), 3);
  EXPECT_NEAR(entry["best"].get<double>(), 98.6, 0.8);
  EXPECT_GT(entry["fuel"].get<double>(), 1.5);
  EXPECT_LT(entry["fuel"].get<double>(), 3);
  EXPECT_EQ(entry["tank"], 45.0);
}

}  // namespace
}  // namespace vt::test
