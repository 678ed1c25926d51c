// The track book: what a lap changes, the book keys per game, loading and writing "trackbook.json".
#include "laps/book.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "live/telemetry.h"
#include "laps/lapdriver_test.h"
#include "laps/recorder.h"
#include "core/profiles.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

carTrack car12() {
  carTrack c;
  c.carId = 12;
  c.trackId = 55;
  c.car = "Test Car";
  c.carPath = "testcar";
  c.track = "Test Ring · GP";
  c.tank = 45.04;
  return c;
}

class Book : public ::testing::Test {
 protected:
  void SetUp() override { loadJournalFrom(dir.string()); }
  void TearDown() override { loadJournalFrom(""); }
  json file() { return readJSON((dir / "trackbook.json").string()).value_or(json()); }
  test::TempHome home;
  fs::path dir = home.path;
};

TEST_F(Book, FuelAverageBestAndLaps) {
  struct {
    bool clean;
    double time, fuel;
    int laps;
    double best, avg;
    int fuelN;
  } steps[] = {
      {true, 98.6123, 1.234, 1, 98.612, 1.234, 1},
      {true, 99.0, 1.334, 2, 98.612, 1.284, 2},
      {false, 90.0, 1.0, 3, 98.612, 1.284, 2},   // not clean: only the lap count
      {true, 98.5, 0.03, 4, 98.5, 1.284, 2},     // too little fuel to average (a reset)
      {true, 100, 25, 5, 98.5, 1.284, 2},        // too much (refuelled)
      {true, 0, 1.284, 6, 98.5, 1.284, 3},       // no time: no best, but the fuel counts
  };
  for (const auto& s : steps) {
    recordBookLap(car12(), "iracing", s.clean, s.time, s.fuel);
    const bookEntry e = bookCopy().at("12:55");
    EXPECT_EQ(e.laps, s.laps);
    EXPECT_DOUBLE_EQ(e.best, s.best) << s.laps;
    EXPECT_DOUBLE_EQ(e.fuel, s.avg) << s.laps;
    EXPECT_EQ(e.fuelN, s.fuelN) << s.laps;
  }
  const json j = file();
  ASSERT_TRUE(j.contains("12:55")) << j.dump();
  const json& e = j["12:55"];
  EXPECT_EQ(e["car"], "Test Car");
  EXPECT_EQ(e["carPath"], "testcar");
  EXPECT_EQ(e["track"], "Test Ring · GP");
  EXPECT_EQ(e["carId"], 12);
  EXPECT_EQ(e["trackId"], 55);
  EXPECT_EQ(e["laps"], 6);
  EXPECT_EQ(e["best"], 98.5);
  EXPECT_EQ(e["tank"], 45.0);
  EXPECT_FALSE(e.contains("game"));
  EXPECT_FALSE(e.contains("races"));
  EXPECT_EQ(e["updated"].get<std::string>().size(), 20u);
}

TEST_F(Book, FromTheTenthLapEachLapWeighsOneTenth) {
  {
    std::lock_guard lock(journalMu());
    bookEntry& e = bookLocked()["12:55"];
    e.carId = 12;
    e.trackId = 55;
    e.fuel = 2.0;
    e.fuelN = 15;
  }
  recordBookLap(car12(), "", true, 98, 3.0);
  EXPECT_DOUBLE_EQ(bookCopy().at("12:55").fuel, 2.1);
  EXPECT_EQ(bookCopy().at("12:55").fuelN, 16);
}

TEST_F(Book, KeysPerGameAndSessionsWithoutIdentifiers) {
  recordBookLap(car12(), "acc", true, 98, 2);
  recordBookLap(car12(), "iracing", true, 97, 2);
  carTrack noCar = car12();
  noCar.carId = 0;
  recordBookLap(noCar, "iracing", true, 97, 2);
  carTrack noTrack = car12();
  noTrack.trackId = 0;
  recordBookLap(noTrack, "iracing", true, 97, 2);
  const trackBook b = bookCopy();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.at("acc:12:55").game, "acc");
  EXPECT_DOUBLE_EQ(b.at("acc:12:55").best, 98);
  EXPECT_EQ(b.at("12:55").game, "");
  EXPECT_EQ(file()["acc:12:55"]["game"], "acc");
}

TEST_F(Book, NotANumberNeverReachesTheBook) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  carTrack c = car12();
  c.tank = nan;
  recordBookLap(c, "iracing", true, nan, nan);
  recordBookLap(c, "iracing", true, std::numeric_limits<double>::infinity(), -1);
  const std::string text = readFile((dir / "trackbook.json").string()).value();
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  const bookEntry e = bookCopy().at("12:55");
  EXPECT_EQ(e.laps, 2);
  EXPECT_EQ(e.best, 0);
  EXPECT_EQ(e.fuel, 0);
  EXPECT_EQ(e.tank, 0);
}

TEST_F(Book, WrittenAtomicallyOwnerOnly) {
  recordBookLap(car12(), "iracing", true, 98, 2);
  EXPECT_EQ(test::modeOf((dir / "trackbook.json").string()), 0600u);
  EXPECT_FALSE(fs::exists(dir / "trackbook.json.tmp"));
  const std::string before = readFile((dir / "trackbook.json").string()).value();
  // A write that cannot happen (the temporary file's place is taken) leaves the old file whole, while
  // memory keeps the lap.
  fs::create_directory(dir / "trackbook.json.tmp");
  recordBookLap(car12(), "iracing", true, 97, 2);
  EXPECT_EQ(readFile((dir / "trackbook.json").string()).value(), before);
  EXPECT_EQ(bookCopy().at("12:55").laps, 2);
}

TEST_F(Book, LoadingGoodBrokenAndMissingFiles) {
  // Entries of the wrong shape are skipped, members of the wrong type left at their defaults.
  std::ofstream(dir / "trackbook.json") << R"({"12:55": {"car": "Old Car", "carId": 12, "trackId": 55, "laps": 7,
    "best": 99.5, "fuel": 2.2, "fuelN": 4, "tank": 45, "races": 2, "updated": "2026-01-01T00:00:00Z"},
    "bad": 5, "odd": {"laps": "many", "car": 3}})";
  loadJournalFrom(dir.string());
  trackBook b = bookCopy();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.at("12:55").laps, 7);
  EXPECT_EQ(b.at("12:55").races, 2);
  EXPECT_EQ(b.at("odd").laps, 0);
  recordBookLap(car12(), "iracing", true, 98, 2.3);
  EXPECT_EQ(file()["12:55"]["races"], 2);
  EXPECT_EQ(file()["12:55"]["laps"], 8);

  // A file that is not a book: an empty book, and the file kept aside rather than overwritten later.
  for (const char* broken : {"{\"12:55\": {\"laps\": ", "[1, 2]", ""}) {
    fs::remove(dir / "trackbook.json.bad");
    std::ofstream(dir / "trackbook.json") << broken;
    loadJournalFrom(dir.string());
    EXPECT_TRUE(bookCopy().empty()) << broken;
    EXPECT_FALSE(fs::exists(dir / "trackbook.json")) << broken;
    EXPECT_EQ(readFile((dir / "trackbook.json.bad").string()).value_or("?"), broken);
  }
  // No file at all.
  loadJournalFrom(dir.string());
  EXPECT_TRUE(bookCopy().empty());
  EXPECT_FALSE(fs::exists(dir / "trackbook.json"));
}

TEST_F(Book, LoadJournalReadsTheActiveProfilesFolder) {
  home.setEnv("XDG_CONFIG_HOME", dir.string());
  initProfiles();
  recordBookLap(car12(), "iracing", true, 98, 2);  // still the folder loaded in SetUp
  loadJournal();
  EXPECT_TRUE(bookCopy().empty());
  recordBookLap(car12(), "iracing", true, 98, 2);
  EXPECT_EQ(journalFile("trackbook.json"), (dir / "Vantor" / "profiles" / "p1" / "trackbook.json").string());
  EXPECT_TRUE(fs::exists(journalFile("trackbook.json")));
}

// The book takes the car and track of the session the lap was driven in, even when another session is
// current by the time the lap-end task finishes.
TEST_F(Book, LapIsBookedUnderItsOwnSession) {
  lapsim::rig r;
  r.drive(1, 0, 999);
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  {
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.sessionText = lapsim::sessionText("777", "Other Car");
    t.sessionText.replace(t.sessionText.find("CarID: 12"), 9, "CarID: 99");
    ++t.sessionVersion;
  }
  lapEnd e = std::move(r.ended[0]);
  finishLap(std::move(e.lap), e.fuelNow, 25.0, e.session, e.where);
  const trackBook b = bookCopy();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.at("12:55").car, "Test Car");
  EXPECT_DOUBLE_EQ(b.at("12:55").best, 25);
  EXPECT_NEAR(b.at("12:55").fuel, 1, 0.002);
  EXPECT_DOUBLE_EQ(b.at("12:55").tank, 45);
  std::unique_lock lock(telemetry().mu);
  telemetry().sessionText.clear();
}

}  // namespace
}  // namespace vt
