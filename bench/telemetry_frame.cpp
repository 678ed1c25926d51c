// Cost of one telemetry frame on an image of 330 variables (300 single values and 30 per-car arrays of 64,
// as a full iRacing session has): taking the newest buffer, decoding every variable and building the live
// stream's `t` event, and the reader's and the stream's whole per-frame work. Heap allocations per frame
// are counted and reported as "allocs".
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "live/reader.h"
#include "live/stream.h"
#include "live/telemetry.h"
#include "telemetry/image.h"
#include "telemetry/image_builder.h"

namespace {

std::atomic<long> gAllocs{0};

}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vt;

struct bigImage {
  testimg::imageBuilder b;
  std::vector<uint8_t> img;

  bigImage() {
    int types[] = {kFloat, kFloat, kFloat, kInt, kBool, kDouble, kBitfield, kFloat};
    for (int i = 0; i < 300; ++i) b.add("Var" + std::to_string(i), types[i % 8], 1, "m/s", "a variable");
    int arrays[] = {kFloat, kInt, kBool};
    for (int i = 0; i < 30; ++i) b.add("CarIdxVar" + std::to_string(i), arrays[i % 3], 64);
    img = b.build(3);
    b.setSession("WeekendInfo:\n TrackID: 1\n");
  }

  void frame(int n) {
    b.begin();
    for (int i = 0; i < 300; ++i) b.set("Var" + std::to_string(i), n * 0.37 + i * 1.1);
    b.commit();
  }

  // Every element of every variable set (the per-car arrays too), to values of several magnitudes.
  void frameFull(int n) {
    uint8_t* f = b.begin();
    for (auto& v : b.vars()) {
      for (int k = 0; k < v.count; ++k) {
        uint8_t* e = f + v.offset + k * (v.typ == kDouble ? 8 : v.typ == kBool ? 1 : 4);
        const double x = (n + k) * 1.37 + v.offset * 0.013 - 50;
        if (v.typ == kFloat) {
          float y = static_cast<float>(x);
          std::memcpy(e, &y, 4);
        } else if (v.typ == kDouble) {
          double y = x * 1234.5678;
          std::memcpy(e, &y, 8);
        } else if (v.typ == kInt || v.typ == kBitfield) {
          int32_t y = static_cast<int32_t>(x * 10);
          std::memcpy(e, &y, 4);
        } else if (v.typ == kBool) {
          *e = static_cast<uint8_t>((n + k) & 1);
        }
      }
    }
    b.commit();
  }

  void frameFast(int n) {
    // Rewrites the values without name lookups, so the benchmark measures the reading side.
    uint8_t* f = b.begin();
    for (auto& v : b.vars()) {
      if (v.typ == kFloat) {
        float x = static_cast<float>(n) * 0.37f + static_cast<float>(v.offset);
        std::memcpy(f + v.offset, &x, 4);
      } else if (v.typ == kDouble) {
        double x = n * 0.123456789 + v.offset;
        std::memcpy(f + v.offset, &x, 8);
      } else if (v.typ == kInt || v.typ == kBitfield) {
        int32_t x = n + v.offset;
        std::memcpy(f + v.offset, &x, 4);
      }
    }
    b.commit();
  }
};

void BM_LatestBuffer(benchmark::State& state) {
  bigImage im;
  im.frame(1);
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(latestBuffer({im.img.data(), im.img.size()}, dest, len, tick));
  }
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_LatestBuffer);

// latestBuffer, every variable decoded, and the `t` event text built.
void BM_FrameToEvent(benchmark::State& state) {
  bigImage im;
  im.frame(1);
  imageHeader h;
  readHeader({im.img.data(), im.img.size()}, h);
  std::vector<VarHeader> vars;
  readVarHeaders({im.img.data(), im.img.size()}, h, vars);
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = 0;
  std::string out;
  out.reserve(1 << 16);
  long allocs = 0;
  for (auto _ : state) {
    long before = gAllocs.load(std::memory_order_relaxed);
    latestBuffer({im.img.data(), im.img.size()}, dest, len, tick);
    out.clear();
    out += "event: t\ndata: {\"k\":";
    appendJSONInt(out, tick);
    out += ",\"v\":[";
    for (size_t i = 0; i < vars.size(); ++i) {
      if (i) out += ',';
      appendValueJSON(out, vars[i], dest.data(), len);
    }
    out += "]}\n\n";
    benchmark::DoNotOptimize(out.data());
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["eventBytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FrameToEvent);

// The same with a plan made once for the variable list (what the live stream does); with the argument 1
// every element of the per-car arrays is set as well (no zeros to write cheaply).
void BM_FrameToEventPlanned(benchmark::State& state) {
  bigImage im;
  if (state.range(0) == 1) {
    im.frameFull(1);
  } else {
    im.frame(1);
  }
  imageHeader h;
  readHeader({im.img.data(), im.img.size()}, h);
  std::vector<VarHeader> vars;
  readVarHeaders({im.img.data(), im.img.size()}, h, vars);
  std::vector<int> idx;
  for (size_t i = 0; i < vars.size(); ++i) idx.push_back(static_cast<int>(i));
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = 0;
  latestBuffer({im.img.data(), im.img.size()}, dest, len, tick);
  valuePlan plan;
  plan.build(vars, idx, len);
  std::string out(plan.room() + 64, '\0');
  size_t used = 0;
  long allocs = 0;
  for (auto _ : state) {
    long before = gAllocs.load(std::memory_order_relaxed);
    latestBuffer({im.img.data(), im.img.size()}, dest, len, tick);
    char* p = out.data();
    std::memcpy(p, "event: t\ndata: {\"k\":", 20);
    p = writeJSONInt(p + 20, tick);
    std::memcpy(p, ",\"v\":[", 6);
    p = plan.write(p + 6, dest.data());
    std::memcpy(p, "]}\n\n", 4);
    used = static_cast<size_t>(p + 4 - out.data());
    benchmark::DoNotOptimize(out.data());
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["eventBytes"] = static_cast<double>(used);
}
BENCHMARK(BM_FrameToEventPlanned)->Arg(0)->Name("BM_FrameToEventPlanned");
BENCHMARK(BM_FrameToEventPlanned)->Arg(1)->Name("BM_FrameToEventPlannedFull");

// For comparison: the same through JSON values.
void BM_FrameToEventViaJSON(benchmark::State& state) {
  bigImage im;
  im.frame(1);
  imageHeader h;
  readHeader({im.img.data(), im.img.size()}, h);
  std::vector<VarHeader> vars;
  readVarHeaders({im.img.data(), im.img.size()}, h, vars);
  std::vector<int> idx;
  for (size_t i = 0; i < vars.size(); ++i) idx.push_back(static_cast<int>(i));
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = 0;
  for (auto _ : state) {
    latestBuffer({im.img.data(), im.img.size()}, dest, len, tick);
    nlohmann::json j{{"k", tick}, {"v", decodeValues(vars, dest.data(), len, idx)}};
    std::string s = j.dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FrameToEventViaJSON);

// The whole per-frame work: the reader publishing a new frame and one stream client sending it.
void BM_ReaderAndStream(benchmark::State& state) {
  bigImage im;
  im.frame(1);
  readerHooks hooks;
  hooks.newDemo = [] { return nullptr; };
  hooks.openGame = [&](std::string_view) { return std::make_unique<testimg::fakeSource>(&im.img); };
  hooks.gamePref = [] { return std::string("auto"); };
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  telemetryReader reader(hooks);
  reader.step();
  streamClient client("60", "*");
  std::string out;
  out.reserve(1 << 17);
  client.update(out);
  int n = 2;
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    im.frameFast(n++);
    state.ResumeTiming();
    long before = gAllocs.load(std::memory_order_relaxed);
    reader.step();
    out.clear();
    client.update(out);
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReaderAndStream);

}  // namespace
