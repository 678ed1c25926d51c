// Cost of the demo race per frame: computing the race and writing the frame into the image, which the
// frame task does 60 times a second (a budget of 16.7 ms).
#include <benchmark/benchmark.h>

#include "telemetry/demo.h"
#include "telemetry/vartables.h"
#include "telemetry/writer.h"

namespace {

void BM_DemoFrame(benchmark::State& state) {
  vt::demoSource d;
  d.prepare();
  for (auto _ : state) d.step(1.0 / 60);
  benchmark::DoNotOptimize(d.image().tick);
}
BENCHMARK(BM_DemoFrame)->Unit(benchmark::kMicrosecond);

// The writer alone: one frame that sets every scalar of the demo table by name and fills the per-car
// arrays through looked-up definitions.
void BM_WriterFrame(benchmark::State& state) {
  vt::irImage img = vt::newIRImage(vt::demoVars(), vt::kDemoSessionArea);
  std::vector<const vt::demoVar*> arrays;
  std::vector<std::string> scalars;
  for (const auto& [name, v] : img.vars) {
    if (v.count > 1) arrays.push_back(&v);
    else scalars.push_back(name);
  }
  double x = 0;
  for (auto _ : state) {
    img.begin();
    for (const auto& s : scalars) img.setAt(s, 0, x);
    for (const auto* a : arrays)
      for (int k = 0; k < a->count; ++k) img.setAt(*a, k, x + k);
    img.commit();
    x += 0.25;
  }
}
BENCHMARK(BM_WriterFrame)->Unit(benchmark::kMicrosecond);

// Building the track and the field when the source opens (once per session).
void BM_DemoPrepare(benchmark::State& state) {
  for (auto _ : state) {
    vt::demoSource d;
    d.prepare();
    benchmark::DoNotOptimize(d.image().mem.data());
  }
}
BENCHMARK(BM_DemoPrepare)->Unit(benchmark::kMillisecond);

}  // namespace
