// Race reports: the rating estimate and strength of field, the results list of the session text, the
// pace figures, and the report's JSON form.
#include "laps/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "laps/fieldwatch.h"
#include "laps/racewatch.h"

namespace vt {
namespace {

using json = nlohmann::json;

TEST(RatingEstimate, KnownFields) {
  struct field {
    std::vector<int> ratings;
    std::vector<bool> started;
    std::vector<int> changes;
    int sof;
  };
  const field cases[] = {
      {{3000, 2000, 1500, 1000}, {true, true, true, true}, {38, 17, -14, -40}, 1763},
      {{1000, 1500, 2000, 3000}, {true, true, true, true}, {108, 36, -32, -111}, 1763},
      {{3000, 2000, 1500, 1000, 1200}, {true, true, true, true, false}, {48, 34, 8, -12, 0}, 1639},
      {{2000}, {true}, {0}, 2000},
      {{2000, 1800}, {true, false}, {0, 0}, 1898},
  };
  for (const field& f : cases) {
    std::vector<int> pos;
    for (size_t k = 0; k < f.ratings.size(); ++k) pos.push_back(static_cast<int>(k) + 1);
    EXPECT_EQ(irChanges(f.ratings, pos, f.started), f.changes) << ::testing::PrintToString(f.ratings);
    EXPECT_EQ(strengthOfField(f.ratings), f.sof) << ::testing::PrintToString(f.ratings);
  }
}

TEST(RatingEstimate, UnratedDriversAreLeftOut) {
  // An unrated driver would make the estimate 0/0: they get 0 and the others are estimated among
  // themselves, as if the unrated driver had not been there.
  const std::vector<int> with = irChanges({3000, 0, 2000, 1500, 1000}, {1, 2, 3, 4, 5}, {true, true, true, true, true});
  const std::vector<int> without = irChanges({3000, 2000, 1500, 1000}, {1, 2, 3, 4}, {true, true, true, true});
  EXPECT_EQ(with, (std::vector<int>{without[0], 0, without[1], without[2], without[3]}));
  EXPECT_EQ(strengthOfField({3000, 0, 2000, 1500, 1000}), 1763);
  EXPECT_EQ(irChanges({0, 0, 0}, {1, 2, 3}, {true, true, true}), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(strengthOfField({0, 0}), 0);
  EXPECT_EQ(strengthOfField({}), 0);
}

TEST(RatingEstimate, AllRatedFieldSumsToAboutZero) {
  std::vector<int> ratings, pos;
  std::vector<bool> started;
  for (int i = 0; i < 40; ++i) {
    ratings.push_back(800 + (i * 733) % 4200);
    pos.push_back(i + 1);
    started.push_back(true);
  }
  const std::vector<int> ch = irChanges(ratings, pos, started);
  int sum = 0;
  for (int c : ch) sum += c;
  EXPECT_LE(std::abs(sum), 40) << "one point of rounding per driver at most";
}

// A two-class session: the player (car 2) drives class 11; the results list the six cars overall.
std::string multiclassText() {
  std::string t =
      "WeekendInfo:\n"
      " TrackDisplayName: Ring\n"
      " TrackID: 77\n"
      " TrackLength: 4.00 km\n"
      " SubSessionID: 9000\n"
      " NumCarClasses: 2\n"
      "SessionInfo:\n"
      " CurrentSessionNum: 1\n"
      " Sessions:\n"
      " - SessionNum: 0\n"
      "   SessionType: Practice\n"
      " - SessionNum: 1\n"
      "   SessionType: Race\n"
      "   ResultsPositions:\n";
  // overall position, car index, class position from 0, laps, best, incidents
  const int rows[][6] = {{1, 4, 0, 10, 8812, 0}, {2, 0, 0, 10, 9010, 2}, {3, 5, 1, 10, 8830, 4},
                         {4, 2, 1, 10, 9020, 6}, {5, 1, 2, 9, 0, 0},     {6, 3, 2, 0, 0, 0}};
  for (const auto& r : rows) {
    t += "   - Position: " + std::to_string(r[0]) + "\n";
    t += "     ClassPosition: " + std::to_string(r[2]) + "\n";
    t += "     CarIdx: " + std::to_string(r[1]) + "\n";
    t += "     FastestTime: " + (r[4] ? std::to_string(r[4] / 100.0) : std::string("-1.0000")) + "\n";
    t += "     LapsComplete: " + std::to_string(r[3]) + "\n";
    t += "     Incidents: " + std::to_string(r[5]) + "\n";
    t += "     ReasonOutStr: Running\n";
  }
  t += "   ResultsFastestLap:\n   - CarIdx: 4\n     FastestTime: 88.12\n";
  t += "DriverInfo:\n DriverCarIdx: 2\n Drivers:\n";
  // car index, class, rating
  const int drivers[][3] = {{0, 10, 2500}, {1, 11, 1500}, {2, 11, 2000}, {3, 11, 0}, {4, 10, 3000}, {5, 11, 2600}};
  for (const auto& d : drivers) {
    t += " - CarIdx: " + std::to_string(d[0]) + "\n";
    t += "   UserName: Driver " + std::to_string(d[0]) + "\n";
    t += "   CarScreenName: " + std::string(d[1] == 10 ? "Prototype" : "GT") + "\n";
    t += "   CarClassShortName: " + std::string(d[1] == 10 ? "P" : "GT") + "\n";
    t += "   CarClassID: " + std::to_string(d[1]) + "\n";
    t += "   CarID: " + std::to_string(d[1] * 10) + "\n";
    t += "   IRating: " + std::to_string(d[2]) + "\n";
  }
  return t;
}

TEST(RaceReport, ResultsOfTheSessionText) {
  const std::vector<raceResult> r = sessionResults(multiclassText(), 1);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].pos, 1);
  EXPECT_EQ(r[0].classPos, 1);
  EXPECT_EQ(r[0].name, "Driver 4");
  EXPECT_EQ(r[0].cls, "P");
  EXPECT_EQ(r[0].ir, 3000);
  EXPECT_DOUBLE_EQ(r[0].best, 88.12);
  EXPECT_EQ(r[3].name, "Driver 2");
  EXPECT_TRUE(r[3].me);
  EXPECT_EQ(r[3].classPos, 2);
  EXPECT_EQ(r[4].best, 0) << "a fastest time of -1 is no time";
  EXPECT_EQ(r[4].out, "Running");
  EXPECT_TRUE(sessionResults(multiclassText(), 0).empty());
  EXPECT_EQ(listDrivers(multiclassText()), 6);
}

TEST(RaceReport, MulticlassReportCountsOnlyThePlayersClass) {
  {
    std::lock_guard lock(fieldMu());
    fieldLocked() = fieldTable{};
  }
  raceTrack race;
  race.id = "9000-1";
  race.meta = currentCarTrack(multiclassText());
  race.start = 5;
  race.startClass = 3;
  race.lastPos = 4;
  race.lastClass = 2;
  race.lastInc = 5;
  race.fuel0 = 40;
  race.lastFuel = 12.34;
  // Laps 1 (start lap, fastest), 2 (pit stop), 3 and 4: the clean average is over 3 and 4 only.
  const double times[] = {89.0, 120.0, 90.1, 90.3};
  for (int i = 0; i < 4; ++i) {
    raceLap l;
    l.n = i + 1;
    l.time = times[i];
    l.pit = i == 1;
    race.laps.push_back(l);
  }
  const raceReport r = buildReport(multiclassText(), race, false);
  EXPECT_TRUE(r.multiclass);
  EXPECT_EQ(r.start, 3);
  EXPECT_EQ(r.finish, 2);
  EXPECT_EQ(r.field, 4);
  ASSERT_EQ(r.results.size(), 4u);
  for (const raceResult& x : r.results) EXPECT_EQ(x.classId, 11);
  EXPECT_EQ(r.results[0].name, "Driver 5");
  EXPECT_EQ(r.inc, 6) << "the results' incident count is larger";
  EXPECT_DOUBLE_EQ(r.best, 90.2) << "the results' best lap wins";
  EXPECT_DOUBLE_EQ(r.fieldBest, 88.3);
  EXPECT_DOUBLE_EQ(r.avg, 90.2);
  EXPECT_DOUBLE_EQ(r.consistency, 0.1);
  EXPECT_DOUBLE_EQ(r.fuelUsed, 27.7);
  EXPECT_EQ(r.ir, 2000);
  // Driver 3 is unrated: the estimate runs over the three rated drivers of the class.
  const std::vector<int> expect = irChanges({2600, 2000, 1500}, {1, 2, 3}, {true, true, true});
  EXPECT_EQ(r.results[0].irChange, expect[0]);
  EXPECT_EQ(r.irChange, expect[1]);
  EXPECT_EQ(r.results[3].irChange, 0);
  EXPECT_EQ(r.sof, strengthOfField({2600, 2000, 1500}));
  EXPECT_DOUBLE_EQ(r.trackLen, 4000);
  EXPECT_TRUE(r.brakes.empty());
}

TEST(RaceReport, WithoutResultsTheFieldIsTheDriverList) {
  std::string text = multiclassText();
  text.erase(text.find("   ResultsPositions:"), text.find("DriverInfo:") - text.find("   ResultsPositions:"));
  raceTrack race;
  race.meta = currentCarTrack(text);
  race.start = 5;
  race.lastPos = 4;
  race.laps.push_back(raceLap{1, 91.0, 4, 0, false, false, 2.0, std::nullopt});
  const raceReport r = buildReport(text, race, true);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.field, 6);
  EXPECT_EQ(r.sof, 0);
  EXPECT_EQ(r.irChange, 0);
  EXPECT_TRUE(r.dnf);
  const json j = r;
  EXPECT_FALSE(j.contains("results"));
  EXPECT_FALSE(j.contains("sof"));
  EXPECT_TRUE(j.contains("irChange")) << "always present";
}

TEST(RaceReport, JSONFormRoundTrips) {
  raceReport r;
  r.id = "1-2";
  r.when = 1767225600000;
  r.track = "Ring · GP";
  r.trackId = 7;
  r.car = "GT";
  r.carId = 70;
  r.start = 7;
  r.finish = 3;
  r.field = 20;
  r.irChange = 38;
  r.posted = true;
  raceLap l{2, 90.123, 3, 2, true, true, 2.31, lapStat{}};
  l.stat->full = 0.61;
  l.stat->s = std::array<double, 3>{30, 30.1, 30.023};
  r.laps = {l, raceLap{3, 90.5, 3, 0, false, false, 0, std::nullopt}};
  r.results = {raceResult{1, 1, "A", "GT", "GT", 11, 2500, 10, 88.1, 0, "Running", false, 12}};
  r.brakes = {carBrakes{"A", 1, 88.1, false, {120, 980}, {22.5, 31}}};
  r.incidents = {incEvent{2, 1300, 4, "contact"}};
  const json j = r;
  EXPECT_EQ(j["laps"][0]["n"], 2);
  EXPECT_EQ(j["laps"][0]["t"], 90.123);
  EXPECT_EQ(j["laps"][0]["full"], 0.61) << "statistics are flattened into the lap";
  EXPECT_FALSE(j["laps"][1].contains("full"));
  EXPECT_FALSE(j["laps"][1].contains("pit"));
  EXPECT_FALSE(j.contains("game"));
  EXPECT_EQ(j["results"][0]["cpos"], 1);
  raceReport back;
  fromJSON(j, back);
  EXPECT_EQ(json(back), j);
}

}  // namespace
}  // namespace vt
