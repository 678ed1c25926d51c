// The field watcher: profiles per car and lap, which laps become a car's best, the braking-point finder,
// which cars a report shows, and the braking points of the demo field.
#include "laps/fieldwatch.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "core/options.h"
#include "laps/demofeed_test.h"
#include "laps/recorder.h"
#include "telemetry/demo.h"

namespace vt {
namespace {

const fieldTag kTag{"1234", 1, "55"};

// Cars driven at constant speed on a track of `length` metres, sampled twenty times a second.
struct fieldRig {
  double length = 1000;
  fieldTable table;
  double now = 100;  // session time
  struct car {
    double dist = 0;   // metres since the start, all laps
    double speed = 40;
    double last = 0;   // last lap time
    bool pit = false;
    double lapStart = 0;
  };
  std::vector<car> cars;
  std::vector<std::vector<double>> arrays = std::vector<std::vector<double>>(4);
  size_t lastLen = SIZE_MAX, pitLen = SIZE_MAX;  // shorter lists for the last-lap-time and pit arrays

  void step(double dt = 0.05) {
    now += dt;
    for (car& c : cars) {
      const double before = c.dist;
      c.dist += c.speed * dt;
      if (std::floor(c.dist / length) > std::floor(before / length)) {
        c.last = now - c.lapStart;
        c.lapStart = now;
      }
    }
    for (auto& a : arrays) a.clear();
    for (size_t i = 0; i < cars.size(); ++i) {
      const car& c = cars[i];
      arrays[0].push_back(std::fmod(c.dist, length) / length);
      arrays[1].push_back(std::floor(c.dist / length) + 1);
      if (i < lastLen) arrays[2].push_back(c.last);
      if (i < pitLen) arrays[3].push_back(c.pit ? 1 : 0);
    }
    fieldTick(table, kTag, length, arrays, now);
  }
  void run(double seconds) {
    for (double t = 0; t < seconds; t += 0.05) step();
  }
  // A car at `dist` metres whose lap began at the line.
  void add(double dist, double speed = 40) { cars.push_back({dist, speed, 0, false, now - dist / speed}); }
};

TEST(FieldWatcher, ProfilePiecesFollowTheTrackLength) {
  struct tc {
    const char* text;
    double metres;
    size_t pieces;
  };
  const tc cases[] = {{"4.0 km", 4000, 401}, {"2.5 mi", 2.5 * 1609.34, 403}, {"3.60 km", 3600, 361}};
  for (const tc& c : cases) {
    const double len = trackLength(std::string("WeekendInfo:\n TrackLength: ") + c.text + "\n");
    EXPECT_NEAR(len, c.metres, 1e-6) << c.text;
    fieldRig rig;
    rig.length = len;
    rig.add(0);
    rig.run(0.2);
    ASSERT_EQ(rig.table.cars.size(), 1u);
    EXPECT_EQ(rig.table.cars[0].v.size(), c.pieces) << c.text;
  }
  EXPECT_EQ(trackLength("WeekendInfo:\n TrackName: x\n"), 0);

  // A track under 500 m is not profiled.
  fieldRig shortTrack;
  shortTrack.length = 450;
  shortTrack.add(0);
  shortTrack.run(30);
  EXPECT_TRUE(shortTrack.table.cars.empty());
}

TEST(FieldWatcher, BestLapsAreFullValidLapsWithTheirTime) {
  fieldRig rig;
  rig.add(5);    // on its lap from the start
  rig.add(3);    // will pit during its second lap, its fastest
  rig.add(500);  // first seen halfway round its first lap
  rig.run(24.5);  // car 0's and car 1's first laps end at about 24.9 s and 24.95 s
  rig.run(3);     // two seconds later their times are read
  EXPECT_TRUE(rig.table.cars[0].hasBest);
  EXPECT_NEAR(rig.table.cars[0].best, 25, 0.06);
  EXPECT_FALSE(rig.table.cars[2].hasBest) << "a lap seen only in part is no candidate";
  rig.cars[1].speed = 50;  // the second lap is faster, but it goes through the pits
  rig.cars[1].pit = true;
  rig.run(5);
  rig.cars[1].pit = false;
  rig.run(25);
  EXPECT_NEAR(rig.table.cars[1].best, 25, 0.06) << "a lap that touched pit road is never a best";
  // Car 2's first full lap ended at 37.5 s.
  EXPECT_TRUE(rig.table.cars[2].hasBest);
  EXPECT_NEAR(rig.table.cars[2].best, 25, 0.06);
  // The best profile reads the speed driven.
  for (float v : rig.table.cars[0].bestV) {
    if (v > 0) EXPECT_NEAR(v, 40, 0.5);
  }
}

TEST(FieldWatcher, ShortListsAreNeverReadPastTheirEnd) {
  // Lap times and pit flags for the first car only: the others are profiled but never get a time.
  fieldRig rig;
  for (int i = 0; i < 4; ++i) rig.add(2 + 5.0 * i);
  rig.lastLen = 1;
  rig.pitLen = 0;
  rig.run(60);
  ASSERT_EQ(rig.table.cars.size(), 4u);
  EXPECT_TRUE(rig.table.cars[0].hasBest);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(rig.table.cars[i].present);
    EXPECT_FALSE(rig.table.cars[i].hasBest) << i;
  }
  // A lap-number list shorter than the fractions': only the cars in both lists are watched.
  fieldTable t;
  fieldTick(t, kTag, 1000, {{0.1, 0.2, 0.3}, {1}, {}, {}}, 100);
  EXPECT_EQ(t.cars.size(), 1u);
  // A new session empties the table.
  fieldTick(rig.table, fieldTag{"1235", 1, "55"}, 1000, rig.arrays, rig.now + 0.05);
  for (const carLapProf& c : rig.table.cars) EXPECT_FALSE(c.hasBest);
}

TEST(BrakePoints, StraightIntoACorner) {
  EXPECT_TRUE(brakePoints(std::vector<float>(19, 50.0f)).first.empty());
  // 70 m/s, falling by 5 m/s a piece from piece 30 to 30 m/s, a short corner, then away again.
  std::vector<float> v;
  for (int i = 0; i < 30; ++i) v.push_back(70);
  for (int i = 1; i <= 8; ++i) v.push_back(70.0f - 5.0f * static_cast<float>(i));
  for (int i = 0; i < 4; ++i) v.push_back(30);
  for (int i = 1; i <= 8; ++i) v.push_back(30.0f + 5.0f * static_cast<float>(i));
  for (int i = 0; i < 20; ++i) v.push_back(70);
  v[10] = 0;  // a piece without a sample inside the straight changes nothing
  auto [d, vmin] = brakePoints(v);
  EXPECT_EQ(d, std::vector<double>{280});
  EXPECT_EQ(vmin, std::vector<double>{30});
}

// A session text naming cars 0 to 8 "Driver 0" ... "Driver 8", the player in car `me`.
std::string namesText(int me) {
  std::string t = "DriverInfo:\n DriverCarIdx: " + std::to_string(me) + "\n Drivers:\n";
  for (int i = 0; i < 9; ++i) t += " - CarIdx: " + std::to_string(i) + "\n   UserName: Driver " + std::to_string(i) + "\n";
  return t;
}

TEST(FieldBrakes, TopFiveThePlayerAndTheNeighbours) {
  fieldTable t;
  t.cars.resize(9);
  for (int i = 0; i < 9; ++i) {
    carLapProf& c = t.cars[i];
    c.present = c.hasBest = true;
    c.best = 90 + i / 10.0;
    c.bestV.assign(40, 50.0f);
  }
  auto results = [](int me) {
    std::vector<raceResult> r;
    for (int i = 0; i < 9; ++i) {
      raceResult x;
      x.pos = i + 1;
      x.name = "Driver " + std::to_string(i);
      x.me = i == me;
      r.push_back(x);
    }
    return r;
  };
  auto places = [](const std::vector<carBrakes>& b) {
    std::vector<int> p;
    for (const carBrakes& x : b) p.push_back(x.pos);
    return p;
  };
  EXPECT_EQ(places(fieldBrakesIn(t, namesText(3), results(3))), (std::vector<int>{1, 2, 3, 4, 5}));
  const auto late = fieldBrakesIn(t, namesText(7), results(7));
  EXPECT_EQ(places(late), (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9}));
  EXPECT_TRUE(late[6].me);
  EXPECT_DOUBLE_EQ(late[6].best, 90.7);
  // The same name twice: the second is skipped.
  auto twice = results(3);
  twice[1].name = "Driver 0";
  EXPECT_EQ(places(fieldBrakesIn(t, namesText(3), twice)), (std::vector<int>{1, 3, 4, 5}));
  // No results: the player's car alone, without a place.
  const auto alone = fieldBrakesIn(t, namesText(2), {});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].name, "Driver 2");
  EXPECT_EQ(alone[0].pos, 0);
  EXPECT_TRUE(alone[0].me);
}

TEST(FieldBrakes, DemoFieldBrakesWhereTheTrackDemands) {
  // The demo race stepped by hand at 60 frames a second, its cars sampled twenty times a second.
  demoSource demo;
  demo.prepare();
  fieldTable t;
  std::vector<std::vector<double>> arrays(4);
  const double length = trackLength(demoSessionText(demo.cars()));
  ASSERT_NEAR(length, 3600, 1e-6);
  bool all = false;
  for (int frame = 0; frame < 200 * 60 && !all; ++frame) {
    demo.step(1.0 / 60);
    if (frame % 3) continue;
    for (auto& a : arrays) a.clear();
    for (const demoCar& c : demo.cars()) {
      arrays[0].push_back(std::fmod(c.dist, kDemoLap) / kDemoLap);
      arrays[1].push_back(std::floor(c.dist / kDemoLap) + 1);
      arrays[2].push_back(c.last);
      arrays[3].push_back(0);
    }
    fieldTick(t, kTag, length, arrays, 1834 + demo.simTime());
    all = t.cars.size() == kDemoCars;
    for (const carLapProf& c : t.cars) all = all && c.hasBest;
  }
  ASSERT_TRUE(all) << "every car should have a best lap after its first full lap";

  // Where the demo's own speed profile brakes, in 10 m pieces (the profile's 3,602 m over the 3,600 m
  // the session text gives).
  const auto& prof = demo.track().prof;
  std::vector<float> ref(static_cast<size_t>(length / 10) + 1, 0.0f);
  for (size_t k = 0; k < ref.size(); ++k) {
    const size_t m = std::min(prof.size() - 1, k * 10 + 5);
    ref[k] = static_cast<float>(prof[m]);
  }
  const auto [refD, refV] = brakePoints(ref);
  ASSERT_GE(refD.size(), 5u);
  // Every braking point of every car lies at a corner of the profile, with the profile's slowest speed
  // there (within the car's pace); the cars' points for one corner lie within a few tens of metres of
  // each other. A car may miss one corner whose fall is just at the finder's threshold of 4 m/s.
  std::vector<std::vector<double>> perCorner(refD.size());
  for (int i = 0; i < kDemoCars; ++i) {
    const auto [d, vmin] = brakePoints(t.cars[static_cast<size_t>(i)].bestV);
    EXPECT_GE(d.size() + 1, refD.size()) << "car " << i;
    for (size_t m = 0; m < d.size(); ++m) {
      size_t k = 0;
      for (size_t r = 1; r < refD.size(); ++r) {
        if (std::fabs(d[m] - refD[r]) < std::fabs(d[m] - refD[k])) k = r;
      }
      EXPECT_NEAR(d[m], refD[k], 30) << "car " << i << ": a braking point at no corner";
      EXPECT_NEAR(vmin[m], refV[k], refV[k] * 0.03) << "car " << i << ", corner at " << refD[k];
      perCorner[k].push_back(d[m]);
    }
  }
  for (size_t k = 0; k < refD.size(); ++k) {
    if (perCorner[k].empty()) continue;
    const auto [lo, hi] = std::minmax_element(perCorner[k].begin(), perCorner[k].end());
    EXPECT_LE(*hi - *lo, 30) << "corner at " << refD[k];
  }
}

TEST(FieldWatcher, NoAllocationPerPassOnceWarm) {
  using vt::testing::gAllocations;
  using vt::testing::gCounting;
  const Options saved = appOptions();
  Options o = saved;
  o.demo = o.cloudDemo = true;
  setAppOptions(o);
  {
    lapsim::demoFeed feed;
    fieldBuffers fb;
    // Warm up over three line crossings of the whole field: the joined lap, then two full laps (every
    // car's lap, pending and best buffers are in use after them).
    for (int i = 0; i < 270 * 20; ++i) {
      feed.frame(1.0 / 20);
      fieldPass(fb);
    }
    {
      std::lock_guard lock(fieldMu());
      ASSERT_EQ(fieldLocked().cars.size(), 64u);
      ASSERT_TRUE(fieldLocked().cars[0].hasBest);
    }
    // A further lap, through the line, at 20 passes a second.
    gAllocations = 0;
    for (int i = 0; i < 100 * 20; ++i) {
      feed.frame(1.0 / 20);
      gCounting = true;
      fieldPass(fb);
      gCounting = false;
    }
    EXPECT_EQ(gAllocations, 0);
  }
  setAppOptions(saved);
}

}  // namespace
}  // namespace vt
