// The my-lap statistics on scripted samples.
#include "laps/mylap.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vt {
namespace {

struct watchRig {
  std::vector<double> positions = {3, 1, 2, 4, 0, 0};
  std::vector<double> f2 = {6.125, 0, 2.5, 7.25, 0, 0};
  myLapWatch w{[this](std::vector<double>& p, std::vector<double>& f) {
    p = positions;
    f = f2;
  }};
  std::string sub;
  double time = 100;

  explicit watchRig(std::string subsession) : sub(std::move(subsession)) {}

  // `n` samples of lap `lap`, 0.1 s apart, spread evenly over the lap; `edit` shapes each sample.
  void lap(int lapNum, int n, const std::function<void(myLapSample&, int)>& edit = nullptr) {
    for (int i = 0; i < n; ++i) {
      myLapSample s;
      s.lap = lapNum;
      s.lapDistPct = (i + 0.5) / n;
      s.throttle = 0.5;
      s.speed = 40;
      s.gear = 3;
      s.sessionTime = time;
      s.isOnTrack = 1;
      s.playerCarIdx = 2;
      s.trackTemp = 27.84;
      s.trackWetness = 3.7;
      if (edit) edit(s, i);
      w.tick(s, sub);
      time += 0.1;
    }
  }
};

TEST(MyLapStat, StatisticsOfOneLap) {
  watchRig r("stats");
  r.lap(1, 300, [](myLapSample& s, int i) {
    if (i < 120) {
      s.throttle = 1;  // full throttle
    } else if (i < 180) {
      s.throttle = 0;  // braking
      s.brake = 0.5;
    } else if (i < 240) {
      s.throttle = 0.02;  // coasting
      s.brake = 0.01;
    }
    s.gear = i < 100 ? 2 : i < 200 ? 3 : i < 250 ? 0 : 4;  // 2→3 counts, the way through neutral does not
    if (i == 150) s.speed = 55.56;
    if (i >= 10 && i < 20) s.onPitRoad = 1;
  });
  EXPECT_FALSE(myLapStat(1).second);  // stored only when the next lap begins
  r.lap(2, 1);
  auto [st, found] = myLapStat(1);
  ASSERT_TRUE(found);
  EXPECT_DOUBLE_EQ(st.full, 0.4);
  EXPECT_DOUBLE_EQ(st.brk, 0.2);
  EXPECT_DOUBLE_EQ(st.coast, 0.2);
  EXPECT_DOUBLE_EQ(st.vmax, 55.6);
  EXPECT_EQ(st.shifts, 1);
  EXPECT_DOUBLE_EQ(st.pitT, 1.0);
  EXPECT_DOUBLE_EQ(st.track, 27.8);
  EXPECT_EQ(st.wet, 3);
  ASSERT_TRUE(st.s);
  EXPECT_DOUBLE_EQ((*st.s)[0], 10);
  EXPECT_DOUBLE_EQ((*st.s)[1], 10);
  EXPECT_DOUBLE_EQ((*st.s)[2], 10);
  EXPECT_DOUBLE_EQ(st.gapA, 2.5);    // car 1, one place ahead
  EXPECT_DOUBLE_EQ(st.gapB, 3.625);  // car 0, one place behind
  EXPECT_EQ(nlohmann::json(st).dump(),
            R"({"brk":0.2,"coast":0.2,"full":0.4,"gapA":2.5,"gapB":3.625,"pitT":1.0,"s":[10.0,10.0,10.0],"shifts":1,"track":27.8,"vmax":55.6,"wet":3})");
  lapStat back;
  fromJSON(nlohmann::json(st), back);
  EXPECT_EQ(nlohmann::json(back), nlohmann::json(st));
  EXPECT_FALSE(myLapStat(2).second);
}

TEST(MyLapStat, ShortLapsResetsAndSamplesOffTheCar) {
  watchRig r("short");
  r.lap(1, 30);
  r.lap(2, 31);
  r.lap(3, 10, [](myLapSample& s, int i) { s.lapDistPct = i < 5 ? 0.1 : 0.5; });  // never reaches 2/3
  r.lap(3, 30, [](myLapSample& s, int) { s.isOnTrack = 0; s.throttle = 1; });  // not counted
  r.lap(3, 25, [](myLapSample& s, int) { s.lapDistPct = 0.55; });
  r.lap(4, 1);
  EXPECT_FALSE(myLapStat(1).second);  // 30 samples are not enough
  EXPECT_TRUE(myLapStat(2).second);
  auto [st, found] = myLapStat(3);
  ASSERT_TRUE(found);
  EXPECT_FALSE(st.s);                  // 2/3 never reached
  EXPECT_DOUBLE_EQ(st.full, 0);        // the 30 samples off the car did not count
  EXPECT_FALSE(nlohmann::json(st).contains("s"));

  // A new session tag empties the table; the first lap after it is measured from its first sample there.
  watchRig other("short-next");
  other.time = r.time;
  other.lap(4, 40, [](myLapSample& s, int) { s.throttle = 1; });
  other.lap(5, 1);
  EXPECT_FALSE(myLapStat(2).second);
  auto [st4, found4] = myLapStat(4);
  ASSERT_TRUE(found4);
  EXPECT_DOUBLE_EQ(st4.full, 1);
}

TEST(MyLapStat, SessionNumberIsPartOfTheTag) {
  watchRig r("tagged");
  r.lap(1, 40);
  r.lap(2, 1);
  EXPECT_TRUE(myLapStat(1).second);
  r.lap(2, 40, [](myLapSample& s, int) { s.sessionNum = 1; });
  EXPECT_FALSE(myLapStat(1).second);
}

TEST(LapGaps, Neighbours) {
  struct {
    const char* name;
    std::vector<double> pos, f2;
    int player;
    double a, b;
  } cases[] = {
      {"middle", {3, 1, 2}, {6, 0, 2.5}, 2, 2.5, 3.5},
      {"leader: unplaced cars are not ahead", {1, 0, 2, 0}, {0, 9, 1.25, 9}, 0, 0, 1.25},
      {"last", {1, 2}, {0, 4}, 1, 4, 0},
      {"player not placed", {0, 1, 2}, {0, 0, 1}, 0, 0, 0},
      {"player outside the list", {1, 2}, {0, 1}, 5, 0, 0},
      {"negative index", {1, 2}, {0, 1}, -1, 0, 0},
      {"no positions", {}, {0, 1}, 0, 0, 0},
      {"no times", {1, 2}, {}, 0, 0, 0},
      {"shorter time list", {2, 1, 3}, {1.5, 0}, 0, 1.5, 0},
  };
  for (const auto& c : cases) {
    auto [a, b] = lapGaps(c.pos, c.f2, c.player);
    EXPECT_DOUBLE_EQ(a, c.a) << c.name;
    EXPECT_DOUBLE_EQ(b, c.b) << c.name;
  }
}

}  // namespace
}  // namespace vt
