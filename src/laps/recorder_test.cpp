// The recorder's rules on scripted sample sequences: lap changes, session changes, incidents, off-track
// samples, the lap-end wait and the finishing of a lap.
#include "laps/recorder.h"

#include <cmath>
#include <deque>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "laps/book.h"
#include "laps/lapdriver_test.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using lapsim::rig;
using lapsim::sample;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Recorder, LapEndsWhenTheCounterAdvancesByOne) {
  rig r;
  r.drive(1, 0, 999, 40, [](lapSample& s, int) { s.lastLapTime = 101.5; });
  ASSERT_TRUE(r.rec.current());
  EXPECT_EQ(r.rec.current()->n, 1);
  EXPECT_TRUE(r.ended.empty());
  lapSample next = sample(2, 0.5, 0.0125);
  next.fuel = 48.7;
  next.lastLapTime = 24.99;  // the new official time may already be there
  r.feed(next);
  ASSERT_EQ(r.ended.size(), 1u);
  const lapEnd& e = r.ended[0];
  EXPECT_EQ(e.lap.n, 1);
  EXPECT_EQ(e.lap.bins.size(), 200u);
  EXPECT_DOUBLE_EQ(e.fuelNow, 48.7);
  EXPECT_DOUBLE_EQ(e.official, 101.5);  // remembered at the lap's last sample
  EXPECT_DOUBLE_EQ(e.lap.fuel0, 50);
  EXPECT_EQ(e.session.id, "ir-1234-0");
  EXPECT_EQ(e.session.kind, "Practice");
  EXPECT_EQ(e.session.car, "Test Car");
  EXPECT_DOUBLE_EQ(e.session.airTemp, 20);
  EXPECT_DOUBLE_EQ(e.session.trackTemp, 30);
  EXPECT_EQ(e.where.carId, 12);
  EXPECT_EQ(e.where.trackId, 55);
  EXPECT_EQ(e.where.track, "Test Ring · GP");
  EXPECT_DOUBLE_EQ(e.where.tank, 45);
  EXPECT_FALSE(lapCut(0, 1));
  // The new lap started with the crossing sample.
  ASSERT_TRUE(r.rec.current());
  EXPECT_EQ(r.rec.current()->n, 2);
  EXPECT_DOUBLE_EQ(r.rec.current()->fuel0, 48.7);
}

TEST(Recorder, DisruptionsDropTheLapWithoutFinishingIt) {
  struct {
    const char* name;
    std::function<void(rig&)> disrupt;  // applied halfway round lap 1
    int nextLap;                        // the lap counter after the disruption
  } cases[] = {
      {"leaving the car", [](rig& r) { lapSample s = sample(1, 500, 12.5); s.isOnTrack = 0; r.feed(s); }, 2},
      {"session number change", [](rig& r) { lapSample s = sample(1, 500, 12.5); s.sessionNum = 1; r.feed(s); }, 2},
      {"session key change",
       [](rig& r) {
         r.text = lapsim::sessionText("9999");
         ++r.version;
         r.feed(sample(1, 500, 12.5));
       },
       2},
      {"gate closed", [](rig& r) { r.rec.gateClosed(); }, 2},
      {"counter jumps by two", [](rig& r) { r.feed(sample(3, 500, 12.5)); }, 4},
      {"counter goes back", [](rig& r) { r.feed(sample(0, 500, 12.5)); }, 1},
  };
  for (const auto& c : cases) {
    rig r;
    r.drive(1, 0, 480);
    c.disrupt(r);
    r.drive(c.nextLap - 1, 520, 999, 40, [&](lapSample& s, int) {
      // After a session-number change the new number stays.
      if (std::string(c.name) == "session number change") s.sessionNum = 1;
    });
    r.cross(c.nextLap - 1);
    // Whatever lap ends here began after the disruption: lap 1 itself never reaches the lap-end task
    // with its first half.
    for (const auto& e : r.ended) {
      EXPECT_FALSE(e.lap.n == 1 && e.lap.written[10]) << c.name;
    }
  }
}

TEST(Recorder, ASessionNumberChangeGivesTheNextLapTheNewRecord) {
  rig r;
  r.drive(1, 0, 999);
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_EQ(r.ended[0].session.id, "ir-1234-0");
  r.drive(2, 100, 500, 40, [](lapSample& s, int) { s.sessionNum = 1; });
  EXPECT_EQ(r.rec.session().id, "ir-1234-1");
  EXPECT_EQ(r.rec.session().kind, "Race");
  r.drive(2, 520, 999, 40, [](lapSample& s, int) { s.sessionNum = 1; });
  lapSample next = sample(3, 0.5, 0.01);
  next.sessionNum = 1;
  r.feed(next);
  ASSERT_EQ(r.ended.size(), 2u);
  EXPECT_EQ(r.ended[1].session.id, "ir-1234-1");
  // The lap began at 100 m in the new session: its first bins are missing.
  EXPECT_FALSE(r.ended[1].lap.written[0]);
}

TEST(Recorder, ANewSessionTextWithTheSameKeyKeepsTheLap) {
  rig r;
  r.drive(1, 0, 500);
  r.text = lapsim::sessionText() + "SplitTimeInfo:\n";
  ++r.version;
  r.drive(1, 510, 999);
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_TRUE(r.ended[0].lap.written[0]);
}

TEST(Recorder, IncidentKindsAndTheirDistances) {
  rig r;
  // Incident count over the lap: 0 → 4 at 100 m, 4 → 6 at 300 m with a car alongside 1 s before,
  // 6 → 8 at 500 m with the last car alongside 3 s before, 8 → 9 at 700 m, 9 → 12 at 800 m.
  r.drive(1, 0, 999, 40, [&](lapSample& s, int) {
    const double d = s.lapDist;
    s.incidents = d >= 800 ? 12 : d >= 700 ? 9 : d >= 500 ? 8 : d >= 300 ? 6 : d >= 100 ? 4 : 0;
    // Alongside between 260 and 262 m (1 s before 300 m) and between 378 and 380 m (3 s before 500 m).
    s.carLeftRight = (d >= 260 && d < 262) || (d >= 378 && d < 380) ? 2 : 1;
  });
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  const lapRec& l = r.ended[0].lap;
  ASSERT_EQ(l.incK, (std::vector<std::string>{"contact", "light", "loss", "off", "off"}));
  ASSERT_EQ(l.incAt.size(), 10u);
  const double dists[] = {100, 300, 500, 700, 800};
  const double points[] = {4, 2, 2, 1, 3};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(l.incAt[2 * i], dists[i], 2) << i;
    EXPECT_EQ(l.incAt[2 * i], std::round(l.incAt[2 * i])) << i;
    EXPECT_EQ(l.incAt[2 * i + 1], points[i]) << i;
  }
  auto f = buildLap(lapRec(l), 49, 25, r.ended[0].session, r.ended[0].where);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lap.inc, 12);
  EXPECT_EQ(f->lap.trace->incK.size(), 5u);
}

TEST(Recorder, FortyIncidentPairsAtMost) {
  rig r;
  r.drive(1, 0, 999, 40, [](lapSample& s, int i) { s.incidents = i / 3; });  // one more every third sample
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  const lapRec& l = r.ended[0].lap;
  EXPECT_EQ(l.incAt.size(), 80u);
  EXPECT_EQ(l.incK.size(), 40u);
  auto f = buildLap(lapRec(l), 49, 25, r.ended[0].session, r.ended[0].where);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lap.inc, 40);  // only the recorded ones count
  // A count that goes down is taken as the new base.
  rig down;
  down.drive(1, 0, 999, 40, [](lapSample& s, int i) { s.incidents = i < 100 ? 5 : i < 200 ? 2 : 4; });
  down.cross(1);
  EXPECT_EQ(down.ended[0].lap.incK, (std::vector<std::string>{"loss"}));
}

TEST(Recorder, OffTrackSamplesCountOverTheWholeLap) {
  struct {
    const char* name;
    std::vector<int> offSamples;
    bool hasSurface;
    bool bad;
  } cases[] = {
      {"nine apart", {10, 50, 90, 130, 170, 210, 250, 290, 330}, true, false},
      {"ten apart", {10, 50, 90, 130, 170, 210, 250, 290, 330, 370}, true, true},
      {"ten in a row", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, true, true},
      {"without the variable", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}, false, false},
  };
  for (const auto& c : cases) {
    rig r;
    r.drive(1, 0, 999, 40, [&](lapSample& s, int i) {
      s.hasSurface = c.hasSurface;
      s.surface = c.hasSurface ? 3 : 0;
      for (int k : c.offSamples)
        if (k == i) s.surface = 0;
    });
    r.cross(1);
    ASSERT_EQ(r.ended.size(), 1u) << c.name;
    EXPECT_EQ(r.ended[0].lap.bad, c.bad) << c.name;
    EXPECT_EQ(lapCut(0, 1), c.bad) << c.name;
  }
}

TEST(Recorder, DeadReckonedPathReachesTheFinishedLap) {
  rig r;
  // A circle of 1000 m: the heading turns with the distance.
  const double radius = 1000 / (2 * std::numbers::pi);
  auto onCircle = [&](lapSample& s, int i) {
    s.hasPath = true;
    s.yaw = std::remainder(s.lapDist / radius, 2 * std::numbers::pi);
    s.velX = s.speed;
    s.sessionTime = 500 + i / 30.0;
  };
  r.drive(1, 0, 999, 40, onCircle);
  r.cross(1);
  ASSERT_EQ(r.ended.size(), 1u);
  auto f = buildLap(std::move(r.ended[0].lap), 49, 25, r.ended[0].session, r.ended[0].where);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->lap.trace->x.size(), 200u);
  EXPECT_EQ(f->lap.trace->x.front(), f->lap.trace->x.back());
  EXPECT_NEAR(f->lap.trace->y[100], 2 * radius, 2);  // halfway round: the far side of the circle

  // A pause of more than 0.25 s in the session clock breaks the path of that lap.
  rig gap;
  gap.drive(1, 0, 999, 40, [&](lapSample& s, int i) {
    onCircle(s, i);
    if (i > 100) s.sessionTime += 0.3;
  });
  gap.cross(1);
  EXPECT_TRUE(gap.ended[0].lap.posBad);
}

// ---- the lap-end wait ----

struct scripted {
  std::deque<double> values;  // one per try; the last one repeats
  int sleeps = 0;
  lastLapReader reader() {
    return {[this] {
              double v = values.front();
              if (values.size() > 1) values.pop_front();
              return v;
            },
            [this](std::chrono::milliseconds d) {
              EXPECT_EQ(d, 200ms);
              ++sleeps;
            }};
  }
};

TEST(WaitLastLap, AcceptanceRules) {
  struct {
    const char* name;
    double ownClock;  // the lap's last clock
    double official;  // LapLastLapTime at the lap's last sample
    std::deque<double> values;
    double want;
    int sleeps;
  } cases[] = {
      {"new time close to the clock", 92.38, 95.0, {95.0, 95.0, 92.41}, 92.41, 3},
      {"stale previous time for 6 s: the lap's own clock", 92.4, 95.0, {95.0}, 92.4, 30},
      {"stale previous time of nearly the same length is not taken", 95.1, 95.0, {95.0}, 95.1, 30},
      {"new time within 1.5 s", 92.4, 95.0, {93.8}, 93.8, 1},
      {"new time 1.5 s or more away", 92.4, 95.0, {93.9}, 92.4, 30},
      {"no clock: any new time", 0, 95.0, {95.0, 0, 97.2}, 97.2, 3},
      {"no clock and no new time", 0, 95.0, {95.0}, -1, 30},
      {"zero, negative and NaN are skipped", 92.4, 0, {0, -3, kNaN, 92.45}, 92.45, 4},
  };
  for (const auto& c : cases) {
    lapRec l;
    l.lastT = c.ownClock;
    scripted s{c.values};
    EXPECT_DOUBLE_EQ(waitLastLap(l, c.official, s.reader()), c.want) << c.name;
    EXPECT_EQ(s.sleeps, c.sleeps) << c.name;
  }
}

// On the way out the wait ends after the try that follows the call to hurry, with what is known then.
TEST(WaitLastLap, HurryEndsTheWaitWithWhatIsKnown) {
  struct {
    const char* name;
    double ownClock;
    std::deque<double> values;
    double want;
  } cases[] = {
      {"no new time: the lap's own clock", 92.4, {95.0}, 92.4},
      {"the new time read at the last try", 92.4, {95.0, 95.0, 92.41}, 92.41},
      {"no clock and no new time", 0, {95.0}, -1},
  };
  for (const auto& c : cases) {
    lapRec l;
    l.lastT = c.ownClock;
    scripted s{c.values};
    lastLapReader r = s.reader();
    r.hurry = [&s] { return s.sleeps >= 3; };
    EXPECT_DOUBLE_EQ(waitLastLap(l, 95.0, r), c.want) << c.name;
    EXPECT_EQ(s.sleeps, 3) << c.name;
  }
}

// A recording played round again crosses its lines again: with `recording` each lap of it (the same
// session, session number and lap number) is passed on once.
TEST(Recorder, ARecordingPlayedRoundAgainPassesEachLapOnce) {
  for (bool recording : {false, true}) {
    std::vector<int> ended;
    recorderHooks h{[] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); },
                    [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000)); },
                    [&](lapEnd&& e) { ended.push_back(e.lap.n); }, recording};
    recorder rec(h);
    const std::string text = lapsim::sessionText();
    for (int round = 0; round < 3; ++round) {
      for (int lap = 1; lap <= 3; ++lap) {
        for (double d = 0; d <= 999; d += 40.0 / 30) rec.tick(sample(lap, d, d / 40), 1, text);
      }
    }
    // Each round: lap 3 is cut off by the jump back to lap 1, laps 1 and 2 end at their lines.
    EXPECT_EQ(ended, recording ? std::vector<int>({1, 2}) : std::vector<int>({1, 2, 1, 2, 1, 2})) << recording;
  }
}

// ---- finishing ----

cloudSession testSession() {
  cloudSession s;
  s.id = "ir-1234-0";
  s.game = "iracing";
  return s;
}

// A full 1000 m lap at 40 m/s (clock 0 to 25 s), recorded sample by sample.
lapRec fullLap() {
  rig r;
  r.drive(1, 0, 999);
  r.cross(1);
  return std::move(r.ended.at(0).lap);
}

TEST(BuildLap, FieldsSectorsAndCleanLap) {
  lapRec l = fullLap();
  l.vmax = 52.123;
  auto f = buildLap(std::move(l), 49.1, 25.0004, testSession(), carTrack{});
  ASSERT_TRUE(f);
  const cloudLap& c = f->lap;
  EXPECT_EQ(c.id, "ir-1234-0-1");
  EXPECT_EQ(c.n, 1);
  EXPECT_DOUBLE_EQ(c.time, 25);
  EXPECT_TRUE(c.valid);
  EXPECT_FALSE(c.pit);
  EXPECT_DOUBLE_EQ(c.fuel, 0.9);
  EXPECT_DOUBLE_EQ(c.vmax, 52.12);
  ASSERT_TRUE(c.sectors);
  // Bins 66 (330 m) and 133 (665 m) at 40 m/s.
  EXPECT_DOUBLE_EQ((*c.sectors)[0], 8.25);
  EXPECT_DOUBLE_EQ((*c.sectors)[1], 8.375);
  EXPECT_DOUBLE_EQ((*c.sectors)[2], 8.375);
  EXPECT_EQ(c.trace->d.size(), 200u);
  EXPECT_TRUE(c.trace->x.empty());
  EXPECT_EQ(c.inc, 0);
  EXPECT_TRUE(f->clean);
  nlohmann::json j = c;
  EXPECT_FALSE(j.contains("inc"));
  EXPECT_FALSE(j["trace"].contains("x"));
}

TEST(BuildLap, CleanLapRule) {
  struct {
    const char* name;
    std::function<void(lapRec&)> edit;
    bool valid, clean;
  } cases[] = {
      {"clean", [](lapRec&) {}, true, true},
      {"off track too long", [](lapRec& l) { l.bad = true; }, false, false},
      {"in the pits", [](lapRec& l) { l.pit = true; }, true, false},
      {"gap of 40 m", [](lapRec& l) { for (int i = 50; i < 58; ++i) l.written[i] = 0; }, true, true},
      {"gap of 45 m", [](lapRec& l) { for (int i = 50; i < 59; ++i) l.written[i] = 0; }, true, false},
  };
  for (const auto& c : cases) {
    lapRec l = fullLap();
    c.edit(l);
    auto f = buildLap(std::move(l), 49, 25, testSession(), carTrack{});
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->lap.valid, c.valid) << c.name;
    EXPECT_EQ(f->clean, c.clean) << c.name;
  }
}

TEST(BuildLap, LapJoinedHalfwayIsFinishedButNotClean) {
  rig r;
  r.drive(1, 300, 999);  // the first 300 m were not recorded
  r.cross(1);
  auto f = buildLap(std::move(r.ended.at(0).lap), 49, 25, testSession(), carTrack{});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->clean);
  const auto& d = f->lap.trace->d;
  EXPECT_EQ(d[0], d[60]);
  EXPECT_EQ(d[59], d[60]);
  EXPECT_DOUBLE_EQ(d[60][5], 7.5);
}

TEST(BuildLap, WhatIsNotFinished) {
  struct {
    const char* name;
    std::function<lapRec()> lap;
    double time;
  } cases[] = {
      {"no time", fullLap, -1},
      {"zero time", fullLap, 0},
      {"infinite time", fullLap, std::numeric_limits<double>::infinity()},
      {"a few metres",
       [] {
         rig r;
         r.drive(1, 0, 190);
         r.cross(1);
         return std::move(r.ended.at(0).lap);
       },
       5},
      {"no bin written",
       [] {
         lapRec l;
         l.bins.assign(100, kUnwrittenBin);
         l.written.assign(100, 0);
         return l;
       },
       25},
  };
  for (const auto& c : cases) EXPECT_FALSE(buildLap(c.lap(), 49, c.time, testSession(), carTrack{})) << c.name;
  // Refuelled during the lap: no negative fuel.
  auto f = buildLap(fullLap(), 60, 25, testSession(), carTrack{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lap.fuel, 0);
}

TEST(FinishLap, BookFirstThenConsumersInOrder) {
  loadJournalFrom("");  // in memory only
  static std::vector<std::string> calls;
  calls.clear();
  addLapConsumer([](const finishedLap& f) { calls.push_back("a:" + f.lap.id + (f.clean ? ":clean" : "")); });
  addLapConsumer([](const finishedLap& f) { calls.push_back("b:" + std::to_string(f.where.carId)); });
  carTrack where;
  where.carId = 77;
  where.trackId = 88;
  finishLap(fullLap(), 49, 25, testSession(), where);
  EXPECT_EQ(calls, (std::vector<std::string>{"a:ir-1234-0-1:clean", "b:77"}));
  EXPECT_EQ(bookCopy().at("77:88").laps, 1);
  calls.clear();
  finishLap(fullLap(), 49, 0, testSession(), where);  // not finished: nobody hears of it
  EXPECT_TRUE(calls.empty());
}

TEST(LapCutTable, StoreLookupAndCap) {
  setLapCut(3, 7, true);
  setLapCut(3, 8, false);
  EXPECT_TRUE(lapCut(3, 7));
  EXPECT_FALSE(lapCut(3, 8));
  EXPECT_FALSE(lapCut(4, 7));
  for (int i = 0; i < 2100; ++i) setLapCut(99, i, true);
  // The table was emptied once it held more than 2000 entries: the old ones are gone, the newest kept.
  EXPECT_FALSE(lapCut(3, 7));
  EXPECT_TRUE(lapCut(99, 2099));
  EXPECT_FALSE(lapCut(99, 5));
}

TEST(SessionKey, PartsOfTheSessionText) {
  EXPECT_EQ(sessionKey(lapsim::sessionText()), "1234|55|GP|Test Car");
  EXPECT_EQ(sessionKey(""), "|||");
}

// ---- bad input ----

TEST(RecorderBadInput, GarbageNeverCrashesOrReachesTheTrace) {
  const double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {kNaN, inf, -inf, -1, 0, 1e300, -1e300, 3.5, 1e9};
  rig r;
  // Every field in turn takes each odd value for a stretch of the lap.
  int i = 0;
  r.drive(1, 0, 999, 40, [&](lapSample& s, int) {
    ++i;
    double* fields[] = {&s.lap, &s.lapDist, &s.lapDistPct, &s.speed, &s.throttle, &s.brake, &s.gear, &s.steer,
                        &s.lastLapTime, &s.fuel, &s.onPitRoad, &s.incidents, &s.sessionNum, &s.sessionTime,
                        &s.lapClock, &s.yaw, &s.velX, &s.velY, &s.carLeftRight};
    s.hasPath = true;
    if (i % 7 == 0) *fields[(i / 7) % std::size(fields)] = odd[(i / 3) % std::size(odd)];
  });
  // And a clock that goes backwards, and a lap with no usable sample at all.
  r.drive(1, 0, 999, 40, [](lapSample& s, int k) { s.lapClock = 30 - k * 0.01; });
  r.cross(1);
  r.drive(2, 0, 999, 40, [](lapSample& s, int) { s.lapDist = kNaN; s.lapClock = kNaN; s.speed = kNaN; });
  r.cross(2);
  for (auto& e : r.ended) {
    auto f = buildLap(std::move(e.lap), e.fuelNow, 25, e.session, e.where);
    if (!f) continue;
    const std::string text = nlohmann::json(f->lap).dump();
    EXPECT_EQ(text.find("null"), std::string::npos) << text.substr(0, 200);
  }
  // A sample with every variable missing reads as all zeros: off the car, nothing recorded.
  rig none;
  none.feed(lapSample{});
  EXPECT_FALSE(none.rec.current());
}

}  // namespace
}  // namespace vt
