// Cost of the lap recorder: one tick (sample and bin writes), done 30 times a second beside the game, and
// the finishing of a 5 km lap, done once per lap on the lap-end task.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/options.h"
#include "live/telemetry.h"
#include "laps/book.h"
#include "laps/recorder.h"
#include "telemetry/image_builder.h"

#include "shared_record.h"

namespace {

using namespace vt;

constexpr double kLen = 5000;  // metres
constexpr double kSpeed = 45;  // m/s: 1.5 m and so at most one bin per tick

const char* kSession =
    "WeekendInfo:\n TrackID: 55\n TrackDisplayName: Bench Ring\n SubSessionID: 1\n"
    "DriverInfo:\n DriverCarIdx: 0\n DriverCarFuelMaxLtr: 60.000\n Drivers:\n - CarIdx: 0\n   CarID: 12\n"
    "   CarScreenName: Bench Car\n";

// The sample of tick i on a 5 km circle: lap counter, distance, clock, heading and a car alongside now
// and then.
lapSample benchSample(long i) {
  const double t = static_cast<double>(i) / 30;
  const double lapTime = kLen / kSpeed;
  const double lapNo = std::floor(t / lapTime);
  const double clock = t - lapNo * lapTime;
  lapSample s;
  s.lap = lapNo + 1;
  s.lapDist = clock * kSpeed;
  s.lapDistPct = s.lapDist / kLen;
  s.speed = kSpeed;
  s.throttle = 0.8;
  s.gear = 4;
  s.steer = 0.1;
  s.lapClock = clock;
  s.isOnTrack = 1;
  s.sessionTime = 100 + t;
  s.fuel = 50 - s.lapDist / 2500;
  s.surface = 3;
  s.yaw = std::remainder(s.lapDist / (kLen / (2 * std::numbers::pi)), 2 * std::numbers::pi);
  s.velX = kSpeed;
  s.carLeftRight = i % 97 == 0 ? 2 : 1;
  s.incidents = static_cast<double>(i / 1000);
  s.hasPath = true;
  s.hasSurface = true;
  return s;
}

// The recorder's own work for one tick, from a sample already taken.
void BM_RecorderTick(benchmark::State& state) {
  recorder rec{recorderHooks{nullptr, nullptr, [](lapEnd&&) {}}};
  const std::string text = kSession;
  long i = 0;
  // Precomputed samples, so that the loop measures the recorder only.
  std::vector<lapSample> samples;
  for (long k = 0; k < 40000; ++k) samples.push_back(benchSample(k));
  for (auto _ : state) {
    rec.tick(samples[static_cast<size_t>(i % 40000)], 1, text);
    ++i;
  }
  benchmark::DoNotOptimize(rec.current());
}
BENCHMARK(BM_RecorderTick);

// One whole pass of the live task: the gate, one sample of the shared telemetry record (23 variables),
// the session check and the tick.
void BM_RecorderPass(benchmark::State& state) {
  const std::vector<std::string>& names = lapSampleVars();
  testimg::imageBuilder b;
  for (const auto& n : names) b.add(n, n == "Lap" || n == "Gear" || n == "SessionNum" || n == "CarLeftRight" ||
                                               n == "PlayerCarMyIncidentCount" || n == "PlayerTrackSurface"
                                           ? kInt
                                           : n == "SessionTime" ? kDouble : kFloat);
  const bench::sharedRecord shared(b, kSession);
  // Writes a sample's values into the shared value buffer, as the reader's copy of a new frame would.
  auto put = [&](const lapSample& s) {
    const double v[] = {s.lap,       s.lapDist,    s.lapDistPct,  s.speed,     s.throttle, s.brake,
                        s.gear,      s.steer,      s.lastLapTime, s.fuel,      s.onPitRoad, s.incidents,
                        s.isOnTrack, s.sessionNum, s.sessionTime, s.airTemp,   s.trackTemp, s.lapClock,
                        s.surface,   s.yaw,        s.velX,        s.velY,      s.carLeftRight};
    shared.put(v);
  };
  recorder rec{recorderHooks{nullptr, nullptr, [](lapEnd&&) {}}};
  lapSample s;
  std::vector<double> buf;
  std::string text;
  long i = 0;
  // Precomputed frames; writing one into the shared buffer is part of the loop (see BM_WriteFrame for
  // its share).
  std::vector<lapSample> samples;
  for (long k = 0; k < 40000; ++k) samples.push_back(benchSample(k));
  const bool passes = state.range(0) == 1;
  for (auto _ : state) {
    put(samples[static_cast<size_t>(i++ % 40000)]);
    if (passes) recorderPass(rec, s, buf, text);
  }
  benchmark::DoNotOptimize(rec.current());
}
BENCHMARK(BM_RecorderPass)->Arg(1)->Name("BM_RecorderPass");
BENCHMARK(BM_RecorderPass)->Arg(0)->Name("BM_WriteFrame");

// A recorded 5 km lap with a path and a few incidents, ready to finish.
struct lapEndFixture {
  lapEnd e;
  lapEndFixture() {
    recorder rec{recorderHooks{nullptr, nullptr, [this](lapEnd&& x) { e = std::move(x); }}};
    const std::string text = kSession;
    const long perLap = static_cast<long>(kLen / kSpeed * 30);
    for (long i = 0; i <= perLap + 1; ++i) rec.tick(benchSample(i), 1, text);
  }
};

// Completing the trace: gap filling, the closed path, incidents and sectors (no files).
void BM_BuildLap5km(benchmark::State& state) {
  lapEndFixture f;
  for (auto _ : state) {
    state.PauseTiming();
    lapRec copy = f.e.lap;
    state.ResumeTiming();
    auto done = buildLap(std::move(copy), f.e.fuelNow, 111.1, f.e.session, f.e.where);
    benchmark::DoNotOptimize(done);
  }
  state.counters["bins"] = static_cast<double>(f.e.lap.bins.size());
}
BENCHMARK(BM_BuildLap5km)->Unit(benchmark::kMicrosecond);

// The whole finishing of the lap: completing the trace and booking it (the track book of 50 car and
// track entries is written whole to its file).
void BM_FinishLap5km(benchmark::State& state) {
  char tmpl[] = "/tmp/vantor-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  loadJournalFrom(dir);
  lapEndFixture f;
  for (int k = 0; k < 50; ++k) {
    carTrack c = f.e.where;
    c.trackId = 1000 + k;
    recordBookLap(c, "iracing", true, 100 + k, 2);
  }
  for (auto _ : state) {
    state.PauseTiming();
    lapRec copy = f.e.lap;
    state.ResumeTiming();
    finishLap(std::move(copy), f.e.fuelNow, 111.1, f.e.session, f.e.where);
  }
  loadJournalFrom("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FinishLap5km)->Unit(benchmark::kMicrosecond);

}  // namespace
