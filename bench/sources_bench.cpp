// One converted frame per game: Assetto Corsa, ACC (with a full field of 30 cars placed on the learnt racing
// line) and Le Mans Ultimate (a field of 40), from page copies already in memory.
#include <benchmark/benchmark.h>

#include "telemetry/ac_source.h"
#include "telemetry/lmu_source.h"
#include "telemetry/simpages_test.h"

namespace {

using namespace vt;

void acFrames(benchmark::State& state, bool acc) {
  acConverter c(acc);
  simpages::acFrame f;
  std::vector<simpages::acPages> frames;
  for (int i = 0; i < 2400; ++i) {
    f.t = i / 60.0;
    frames.push_back(simpages::makeACPages(acc, f, acc ? 29 : 0));
  }
  // Warm: a lap learnt, the session text written.
  for (const auto& p : frames) c.convert(p.physics.b, p.graphics.b, p.statics.b, 0);
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = frames[i++ % frames.size()];
    benchmark::DoNotOptimize(c.convert(p.physics.b, p.graphics.b, p.statics.b, static_cast<double>(i)));
  }
}
void BM_ACFrame(benchmark::State& state) { acFrames(state, false); }
void BM_ACCFrame(benchmark::State& state) { acFrames(state, true); }

void BM_LMUFrame(benchmark::State& state) {
  lmuConverter c;
  simpages::lmuFrame f;
  f.cars.clear();
  for (int i = 0; i < 40; ++i) {
    f.cars.push_back({"Driver " + std::to_string(i), "Car #" + std::to_string(i + 1), i < 15 ? "Hypercar" : i < 30 ? "LMP2" : "LMGT3",
                      i + 1, i == 7, i == 7 ? 0 : 1});
  }
  simpages::page b = simpages::makeLMUBlock(f);
  c.convert(b.b);
  int i = 0;
  for (auto _ : state) {
    b.f64(1700, f.sessionTime + ++i / 60.0);
    benchmark::DoNotOptimize(c.convert(b.b));
  }
}

BENCHMARK(BM_ACFrame);
BENCHMARK(BM_ACCFrame);
BENCHMARK(BM_LMUFrame);

}  // namespace
