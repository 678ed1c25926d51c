// Cost of the race tasks: one field-watcher tick over a 64-car field (twenty times a second beside the
// game), one race-watcher tick (twice a second), and the building of a race report for a 40-lap, 40-car
// race (once per race).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/options.h"
#include "live/telemetry.h"
#include "laps/fieldwatch.h"
#include "laps/racewatch.h"
#include "laps/report.h"
#include "telemetry/image_builder.h"

#include "shared_record.h"

namespace {

using namespace vt;

constexpr int kCars = 64;
constexpr double kLen = 6000;   // metres: 601 pieces per profile
constexpr double kRate = 20;    // field samples per second

// The four arrays of tick i: 64 cars 25 m apart at 40 to 55 m/s, with their lap numbers and times.
std::vector<std::vector<double>> fieldArrays(long i) {
  std::vector<std::vector<double>> a(4, std::vector<double>(kCars));
  const double t = static_cast<double>(i) / kRate;
  for (int k = 0; k < kCars; ++k) {
    const double v = 40 + 15 * (k % 7) / 6.0;
    const double dist = 20000 - 25.0 * k + v * t + 8 * std::sin(t / 3 + k);
    a[0][k] = std::fmod(dist, kLen) / kLen;
    a[1][k] = std::floor(dist / kLen) + 1;
    a[2][k] = kLen / v;
    a[3][k] = 0;
  }
  return a;
}

const fieldTag kTag{"1", 0, "55"};

// The watcher's own work for one tick over 64 cars, from arrays already read (warm: every car's
// profiles exist; line crossings happen in the measured ticks).
void BM_FieldTick64(benchmark::State& state) {
  const long n = static_cast<long>(kRate * 600);  // ten minutes of samples, several laps of each car
  std::vector<std::vector<std::vector<double>>> ticks;
  for (long i = 0; i < n; ++i) ticks.push_back(fieldArrays(i));
  fieldTable t;
  for (long i = 0; i < n; ++i) fieldTick(t, kTag, kLen, ticks[static_cast<size_t>(i)], 100 + i / kRate);
  long i = n;
  for (auto _ : state) {
    fieldTick(t, kTag, kLen, ticks[static_cast<size_t>(i % n)], 100 + i / kRate);
    ++i;
  }
  benchmark::DoNotOptimize(t.cars.data());
}
BENCHMARK(BM_FieldTick64);

// One whole pass of the live task: the gate, SessionNum and SessionTime, the four 64-element arrays
// decoded from the shared telemetry record, and the tick under the field lock. Writing the arrays into
// the shared buffer (as the reader's copy of a new frame) is part of the loop; BM_FieldWrite64 gives its
// share.
void BM_FieldPass64(benchmark::State& state) {
  testimg::imageBuilder b;
  b.add("SessionNum", kInt).add("SessionTime", kDouble);
  b.add("CarIdxLapDistPct", kFloat, kCars).add("CarIdxLap", kInt, kCars);
  b.add("CarIdxLastLapTime", kFloat, kCars).add("CarIdxOnPitRoad", kBool, kCars);
  const bench::sharedRecord shared(b, "WeekendInfo:\n TrackID: 55\n TrackLength: 6.00 km\n SubSessionID: 1\n");
  const std::vector<VarHeader>* vars = &shared.vars();
  Telemetry& tel = telemetry();
  const long n = static_cast<long>(kRate * 600);
  std::vector<std::vector<std::vector<double>>> ticks;
  for (long i = 0; i < n; ++i) ticks.push_back(fieldArrays(i));
  auto put = [&](long i) {
    const auto& a = ticks[static_cast<size_t>(i % n)];
    std::unique_lock lock(tel.mu);
    uint8_t* base = tel.value.data();
    const double now = 100 + i / kRate;
    std::memcpy(base + (*vars)[1].offset, &now, 8);
    for (int k = 0; k < kCars; ++k) {
      const float pct = static_cast<float>(a[0][k]), last = static_cast<float>(a[2][k]);
      const int32_t lap = static_cast<int32_t>(a[1][k]);
      std::memcpy(base + (*vars)[2].offset + 4 * k, &pct, 4);
      std::memcpy(base + (*vars)[3].offset + 4 * k, &lap, 4);
      std::memcpy(base + (*vars)[4].offset + 4 * k, &last, 4);
      base[(*vars)[5].offset + k] = 0;
    }
  };
  fieldBuffers fb;
  const bool passes = state.range(0) == 1;
  for (long i = 0; i < n; ++i) {
    put(i);
    fieldPass(fb);
  }
  long i = n;
  for (auto _ : state) {
    put(i++);
    if (passes) fieldPass(fb);
  }
}
BENCHMARK(BM_FieldPass64)->Arg(1)->Name("BM_FieldPass64");
BENCHMARK(BM_FieldPass64)->Arg(0)->Name("BM_FieldWrite64");

// One race-watcher tick from a sample already taken, through a long race (line crossings, lap records
// and incidents happen among the measured ticks; the session text does not change).
void BM_RaceTick(benchmark::State& state) {
  const std::string text =
      "WeekendInfo:\n TrackID: 55\n TrackDisplayName: Bench Ring\n SubSessionID: 1\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n"
      "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   CarID: 12\n   CarScreenName: Bench Car\n";
  auto clock = std::make_shared<raceClock::time_point>(std::chrono::hours(1));
  raceWatch w{raceHooks{[clock] { return *clock; }, [](std::string_view, const raceTrack&, bool) {}}};
  raceSample s;
  s.sessionState = 4;
  s.position = 3;
  s.isOnTrack = 1;
  s.fuel = 60;
  long i = 0;
  for (auto _ : state) {
    // Two ticks a second, laps of 90 s, an incident point now and then.
    const double t = static_cast<double>(i) / 2;
    s.sessionTime = 100 + t;
    s.lapCompleted = std::floor(t / 90);
    s.lapClock = t - s.lapCompleted * 90;
    s.lastLapTime = 90 + std::fmod(s.lapCompleted, 3) / 10;
    s.lapDist = s.lapClock * 50;
    s.incidents = std::floor(t / 400);
    w.tick(s, 1, text);
    *clock += std::chrono::milliseconds(500);
    ++i;
  }
  benchmark::DoNotOptimize(w.race());
}
BENCHMARK(BM_RaceTick);

// One whole pass of the race task: the gate, one sample of the shared telemetry record (15 variables),
// the session check and the tick, twice a second of race time per iteration.
void BM_RacePass(benchmark::State& state) {
  testimg::imageBuilder b;
  for (const auto& n : raceSampleVars()) b.add(n, n == "SessionTime" ? kDouble : n == "FuelLevel" || n == "LapDist" ||
                                                                             n == "LapLastLapTime" || n == "LapCurrentLapTime"
                                                                         ? kFloat
                                                                         : kInt);
  const bench::sharedRecord shared(b,
                                    "WeekendInfo:\n TrackID: 55\n TrackDisplayName: Bench Ring\n SubSessionID: 1\n"
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n"
        "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   CarID: 12\n   CarScreenName: Bench Car\n");
  auto put = [&](long i) {
    const double t = static_cast<double>(i) / 2;
    const double done = std::floor(t / 90);
    // In the order of raceSampleVars.
    const double v[] = {0, 4, done, 3, 3, std::floor(t / 400), 60 - t / 50, 0, 90, 1, (t - done * 90) * 50, 3, 1,
                        t - done * 90, 100 + t};
    shared.put(v);
  };
  raceWatch w{raceHooks{nullptr, [](std::string_view, const raceTrack&, bool) {}}};
  raceSample s;
  std::vector<double> buf;
  std::string text;
  long i = 0;
  for (auto _ : state) {
    put(i++);
    racePass(w, s, buf, text);
  }
  benchmark::DoNotOptimize(w.race());
}
BENCHMARK(BM_RacePass);

// The session text of a 40-car race with its results.
std::string raceText40() {
  std::string t =
      "WeekendInfo:\n TrackDisplayName: Bench Ring\n TrackID: 55\n TrackLength: 6.00 km\n SubSessionID: 1\n"
      " NumCarClasses: 1\nSessionInfo:\n CurrentSessionNum: 0\n Sessions:\n - SessionNum: 0\n"
      "   SessionType: Race\n   ResultsPositions:\n";
  for (int k = 0; k < 40; ++k) {
    t += "   - Position: " + std::to_string(k + 1) + "\n     ClassPosition: " + std::to_string(k) +
         "\n     CarIdx: " + std::to_string(k) + "\n     FastestTime: " + std::to_string(120 + k / 10.0) +
         "\n     LapsComplete: 40\n     Incidents: " + std::to_string(k % 5) + "\n     ReasonOutStr: Running\n";
  }
  t += "   ResultsFastestLap:\n   - CarIdx: 0\nDriverInfo:\n DriverCarIdx: 12\n Drivers:\n";
  for (int k = 0; k < 40; ++k) {
    t += " - CarIdx: " + std::to_string(k) + "\n   UserName: Driver " + std::to_string(k) +
         "\n   CarScreenName: Bench Car\n   CarClassShortName: BC\n   CarClassID: 7\n   CarID: 12\n   IRating: " +
         std::to_string(1200 + 53 * k) + "\n";
  }
  return t;
}

// Building the report of a 40-lap race of 40 cars: results, rating estimates, strength of field, pace
// figures, and the braking points of the top five and the player's neighbours from 601-piece profiles.
void BM_BuildReport40x40(benchmark::State& state) {
  const std::string text = raceText40();
  raceTrack race;
  race.id = "1-0";
  race.meta = currentCarTrack(text);
  race.started = true;
  race.start = 15;
  race.lastPos = 13;
  race.fuel0 = 60;
  race.lastFuel = 4;
  for (int k = 1; k <= 40; ++k) race.laps.push_back(raceLap{k, 120 + (k % 4) / 10.0, 13, 0, k == 20, false, 1.4, lapStat{}});
  for (int k = 0; k < 40; ++k) race.incs.push_back(incEvent{k + 1, 1000.0 + k, 1, "off"});
  {
    // Every car's best profile: a 6 km lap with eight braking zones.
    std::lock_guard lock(fieldMu());
    fieldTable& t = fieldLocked();
    t = fieldTable{};
    t.tagged = true;
    t.tag = kTag;
    t.length = kLen;
    t.cars.resize(40);
    for (auto& c : t.cars) {
      c.present = c.hasBest = true;
      c.best = 120;
      c.bestV.resize(601);
      for (int p = 0; p < 601; ++p) {
        const double phase = std::fmod(p, 75.0);
        c.bestV[p] = static_cast<float>(phase < 50 ? 60 : phase < 58 ? 60 - 4 * (phase - 50) : 28 + 4 * (phase - 58));
      }
    }
  }
  for (auto _ : state) {
    raceReport r = buildReport(text, race, false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["brakes"] = static_cast<double>(buildReport(text, race, false).brakes.size());
}
BENCHMARK(BM_BuildReport40x40)->Unit(benchmark::kMicrosecond);

}  // namespace
