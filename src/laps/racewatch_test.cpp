// The race watcher on scripted races: laps, their times and the end of the race, incidents, and races
// left early.
#include "laps/racewatch.h"

#include <gtest/gtest.h>

#include "laps/lapdriver_test.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

struct savedRace {
  raceTrack race;
  bool dnf = false;
  raceClock::time_point at;
};

// A watcher with a hand-moved clock; every tick moves the clock, the session time and the lap clock by
// half a second.
struct raceRig {
  raceClock::time_point clock{std::chrono::hours(1)};
  std::vector<savedRace> saves;
  uint64_t version = 1;
  std::string text = lapsim::sessionText();  // session 1 is the race, subsession 1234
  raceWatch w{raceHooks{[this] { return clock; },
                        [this](std::string_view, const raceTrack& r, bool dnf) { saves.push_back({r, dnf, clock}); }}};
  raceSample s;

  raceRig() {
    s.sessionNum = 1;
    s.sessionState = 4;
    s.position = 5;
    s.classPosition = 5;
    s.isOnTrack = 1;
    s.fuel = 40;
    s.surface = 3;
    s.carLeftRight = 1;
    s.sessionTime = 100;
    s.lastLapTime = 88.8;
  }

  void tick() {
    w.tick(s, version, text);
    clock += 500ms;
    s.sessionTime += 0.5;
    s.lapClock += 0.5;
  }
  void run(double seconds) {
    for (double t = 0; t < seconds; t += 0.5) tick();
  }
  // Crosses the line 0.2 s before the next tick: the new lap's clock then reads 0.2.
  void cross() {
    s.lapCompleted += 1;
    s.lapClock = 0.2;
    s.fuel -= 2;
  }
};

TEST(RaceWatcher, CleanTenLapRaceTakesEachLapsOwnTimeEvenWhenItIsLate) {
  raceRig rig;
  rig.run(1);
  ASSERT_TRUE(rig.w.race());
  EXPECT_TRUE(rig.w.race()->started);
  EXPECT_EQ(rig.w.race()->id, "1234-1");
  // Laps of 90 s; each lap's official time shows up 4 s after the line, and until then the previous
  // lap's stays (close to this lap's own clock, so only "it changed" tells them apart).
  for (int lap = 1; lap <= 10; ++lap) {
    if (lap == 10) {
      rig.run(80);
      rig.s.sessionState = 5;  // the leader takes the flag during the player's last lap
      rig.run(6);
    } else {
      rig.run(lap == 1 ? 89 : 86);
    }
    rig.cross();
    rig.run(4);
    rig.s.lastLapTime = 90 + lap / 100.0;
  }
  rig.run(1.5);
  EXPECT_TRUE(rig.saves.empty()) << "saved before 6 s had passed since the end";
  rig.run(1.5);
  ASSERT_EQ(rig.saves.size(), 1u);
  const raceTrack& r = rig.saves[0].race;
  EXPECT_FALSE(rig.saves[0].dnf);
  ASSERT_EQ(r.laps.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r.laps[i].n, i + 1);
    EXPECT_DOUBLE_EQ(r.laps[i].time, 90 + (i + 1) / 100.0) << "lap " << i + 1;
    EXPECT_DOUBLE_EQ(r.laps[i].fuel, 2);
    EXPECT_EQ(r.laps[i].pos, 5);
  }
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.lastPos, 5);
  // Later ticks do not save again.
  rig.run(20);
  EXPECT_EQ(rig.saves.size(), 1u);
}

TEST(RaceWatcher, OwnClockStandsInWhenTheOfficialTimeNeverComes) {
  raceRig rig;
  rig.run(30);
  rig.cross();  // the line at 129.8 s of session time: a lap of 29.8 s
  rig.run(5.5);
  ASSERT_TRUE(rig.w.race());
  EXPECT_TRUE(rig.w.race()->laps.empty()) << "recorded before the wait was over";
  rig.run(1);
  ASSERT_EQ(rig.w.race()->laps.size(), 1u);
  EXPECT_NEAR(rig.w.race()->laps[0].time, 29.8, 1e-9);
}

TEST(RaceWatcher, TwoLapsBetweenTicksGiveOneLapWithTheNewCount) {
  raceRig rig;
  rig.run(10);
  rig.s.lapCompleted = 2;
  rig.s.lapClock = 1;
  rig.tick();
  rig.s.lastLapTime = 91.5;
  rig.run(3);
  ASSERT_EQ(rig.w.race()->laps.size(), 1u);
  EXPECT_EQ(rig.w.race()->laps[0].n, 2);
  EXPECT_DOUBLE_EQ(rig.w.race()->laps[0].time, 91.5);
}

TEST(RaceWatcher, TheReportWaitsForThePendingLastLap) {
  raceRig rig;
  rig.run(60);
  rig.s.sessionState = 5;
  rig.cross();  // lap 1 ends under the flag (the flag's lap count is 1); its time never comes
  rig.tick();
  rig.cross();  // half a second later the player's last line: the race is done, lap 1 still pending
  rig.run(6);   // lap 1 takes its own clock after the wait; lap 2 is pending from then on
  rig.run(2);
  EXPECT_TRUE(rig.saves.empty()) << "saved while the last lap was pending";
  rig.s.lastLapTime = 0.55;  // lap 2's own clock read 0.5 s
  rig.run(1);
  ASSERT_EQ(rig.saves.size(), 1u);
  ASSERT_EQ(rig.saves[0].race.laps.size(), 2u);
  EXPECT_NEAR(rig.saves[0].race.laps[0].time, 59.8, 1e-9);
  EXPECT_DOUBLE_EQ(rig.saves[0].race.laps[1].time, 0.55);
}

TEST(RaceWatcher, LeavingTheRace) {
  // Quitting to the garage in lap 6 of 10 and then disconnecting: five laps, DNF.
  {
    raceRig rig;
    for (int lap = 1; lap <= 5; ++lap) {
      rig.run(30);
      rig.cross();
      rig.run(2);
      rig.s.lastLapTime = lap == 1 ? 29.9 : 32 + lap / 100.0;
    }
    rig.run(10);
    rig.s.isOnTrack = 0;
    rig.run(60);
    EXPECT_TRUE(rig.saves.empty()) << "nothing happens while the race runs on";
    rig.w.gateClosed();
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_TRUE(rig.saves[0].dnf);
    EXPECT_EQ(rig.saves[0].race.laps.size(), 5u);
  }
  // The same, staying connected until the flag: saved 6 s after the flag, not a DNF.
  {
    raceRig rig;
    for (int lap = 1; lap <= 5; ++lap) {
      rig.run(30);
      rig.cross();
      rig.run(2);
      rig.s.lastLapTime = lap == 1 ? 29.9 : 32 + lap / 100.0;
    }
    rig.s.isOnTrack = 0;
    rig.run(100);
    rig.s.sessionState = 5;
    const auto flag = rig.clock;
    rig.run(10);
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_FALSE(rig.saves[0].dnf);
    EXPECT_GT(rig.saves[0].at - flag, 6s);
    EXPECT_LT(rig.saves[0].at - flag, 7s);
  }
  // A new subsession before the flag saves the old race as a DNF and starts watching the new one.
  {
    raceRig rig;
    rig.run(30);
    rig.cross();
    rig.s.lastLapTime = 29.9;
    rig.run(3);
    rig.text = lapsim::sessionText("5678");
    rig.version = 2;
    rig.tick();
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_TRUE(rig.saves[0].dnf);
    ASSERT_TRUE(rig.w.race());
    EXPECT_EQ(rig.w.race()->id, "5678-1");
  }
  // A spectator (no position) never starts; nothing is saved.
  {
    raceRig rig;
    rig.s.position = 0;
    rig.run(40);
    rig.cross();
    rig.run(10);
    rig.w.gateClosed();
    EXPECT_TRUE(rig.saves.empty());
  }
  // A session that is no race is not watched.
  {
    raceRig rig;
    rig.s.sessionNum = 0;
    rig.run(5);
    EXPECT_FALSE(rig.w.race());
  }
}

// The way out: the lap pending since the line is recorded with what is known (its official time when it
// has come, otherwise its own clock) and the race is saved at once, as a DNF unless the flag is out.
TEST(RaceWatcher, FinishingNowRecordsThePendingLapAndSavesTheRace) {
  struct {
    const char* name;
    bool flag;           // the chequered flag is out
    double official;     // LapLastLapTime after the line (88.8: not yet changed)
    double want;
  } cases[] = {
      {"racing, official time not yet there", false, 88.8, 29.8},
      {"racing, official time there", false, 29.9, 29.9},
      {"after the flag", true, 29.9, 29.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raceRig rig;
    rig.run(30);
    if (c.flag) rig.s.sessionState = 5;
    rig.cross();
    rig.s.lastLapTime = c.official;
    rig.run(0.5);
    ASSERT_TRUE(rig.w.race());
    ASSERT_EQ(rig.w.race()->pending, 1);
    rig.w.finishNow();
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_EQ(rig.saves[0].dnf, !c.flag);
    ASSERT_EQ(rig.saves[0].race.laps.size(), 1u);
    EXPECT_EQ(rig.saves[0].race.laps[0].n, 1);
    EXPECT_NEAR(rig.saves[0].race.laps[0].time, c.want, 1e-9);
    // Neither a second call nor later ticks save it again.
    rig.w.finishNow();
    rig.run(20);
    EXPECT_EQ(rig.saves.size(), 1u);
  }
}

TEST(RaceWatcher, FinishingNowWithoutALapSavesNothing) {
  raceRig rig;
  rig.run(10);
  rig.w.finishNow();
  EXPECT_TRUE(rig.saves.empty());
}

TEST(RaceWatcher, IncidentKinds) {
  raceRig rig;
  rig.run(2);
  struct step {
    double add;
    double surface;
    bool beside;
    const char* kind;
  };
  const step steps[] = {
      {4, 3, false, "contact"}, {2, 3, true, "light"}, {2, 3, false, "loss"},
      {1, 3, false, "off"},     {3, 0, false, "off"},  {3, 3, false, ""},
  };
  for (const step& st : steps) {
    rig.run(3);  // a car alongside earlier is more than 2 s ago
    if (st.beside) {
      rig.s.carLeftRight = 2;
      rig.tick();
      rig.s.carLeftRight = 1;
    }
    rig.s.incidents += st.add;
    rig.s.surface = st.surface;
    rig.s.lapDist = 1234.4;
    rig.tick();
    rig.s.surface = 3;
  }
  const auto& incs = rig.w.race()->incs;
  ASSERT_EQ(incs.size(), std::size(steps));
  for (size_t i = 0; i < incs.size(); ++i) {
    EXPECT_EQ(incs[i].kind, steps[i].kind) << i;
    EXPECT_EQ(incs[i].pts, static_cast<int>(steps[i].add)) << i;
    EXPECT_EQ(incs[i].lap, 1);
    EXPECT_EQ(incs[i].d, 1234);
  }
  // Events stop at 100; the count goes on.
  for (int i = 0; i < 120; ++i) {
    rig.s.incidents += 1;
    rig.tick();
  }
  EXPECT_EQ(rig.w.race()->incs.size(), 100u);
  EXPECT_EQ(rig.w.race()->lastInc, 15 + 120);
}

}  // namespace
}  // namespace vt
