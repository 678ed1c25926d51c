// Through the Wine bridge: the time from the stand-in game's update (the command that ticks its memory and
// signals its data event) to the `t` event on the program's live stream, and the CPU the bridge uses while
// the game updates 60 times a second. Needs Wine and the MinGW-built bridge (scripts/deps.sh installs both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../tests/e2e_support.h"
#include "../tests/wine_support.h"
#include "telemetry/image.h"

namespace {

using namespace vt;
using json = nlohmann::json;
using clk = std::chrono::steady_clock;

// Everything running, made once for both benchmarks.
struct rig {
  std::string why;
  std::unique_ptr<wine::prefix> pfx;
  std::unique_ptr<wine::bridge> br;
  std::unique_ptr<wine::fakeGame> sim;
  std::unique_ptr<e2e::program> prog;
  int32_t tick = 0;

  rig() {
    why = wine::missing();
    if (!why.empty()) return;
    std::ifstream f(std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt", std::ios::binary);
    std::vector<uint8_t> ibt((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    imageHeader h;
    if (ibt.empty() || !readHeader(ibt, h).empty()) {
      why = "fixture spielberg-testing.ibt is not there";
      return;
    }
    tick = h.slots[0].tickCount;
    const size_t size = static_cast<size_t>(h.slots[0].offset) + static_cast<size_t>(h.bufLen);
    pfx = std::make_unique<wine::prefix>();
    if (!pfx->ok()) {
      why = "wineboot failed";
      return;
    }
    const std::string file = pfx->home().path + "/frame.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ibt.data()), static_cast<std::streamsize>(size));
    br = std::make_unique<wine::bridge>(*pfx);
    sim = std::make_unique<wine::fakeGame>(*pfx);
    sim->cmd("map Local\\IRSDKMemMapFileName " + std::to_string(size));
    sim->cmd("file Local\\IRSDKMemMapFileName 0 " + wine::zPath(file));
    sim->cmd("event Local\\IRSDKDataValidEvent");
    wine::waitForPath("/dev/shm/IRSDKMemMapFileName", true, 10000);
    prog = std::make_unique<e2e::program>();
    e2e::eventually([&] {
      e2e::reply r = e2e::request(prog->port(), "/api/now");
      return r.body.find("\"connected\":true") != std::string::npos;
    });
  }
};

rig& theRig() {
  static rig r;
  return r;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_BridgeUpdateToStream(benchmark::State& state) {
  rig& r = theRig();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  e2e::eventStream s(r.prog->port(), "?hz=60&vars=SessionTick");
  s.nextNamed("fields");
  std::vector<double> ms;
  for (auto _ : state) {
    // Updates are spaced more than a stream period apart, so that what is measured is the way through
    // Wine, the bridge and the reader, not the stream keeping to its own update rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++r.tick;
    const auto t0 = clk::now();
    r.sim->send("tick Local\\IRSDKMemMapFileName 48 Local\\IRSDKDataValidEvent");
    bool got = false;
    while (!got) {
      auto e = s.nextNamed("t", std::chrono::milliseconds(2000));
      if (!e) break;
      got = json::parse(e->data)["k"] == r.tick;
    }
    const double d = std::chrono::duration<double>(clk::now() - t0).count();
    r.sim->answer();
    if (!got) {
      state.SkipWithError("a tick did not reach the stream");
      break;
    }
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
  }
  if (!ms.empty()) {
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
  }
}
BENCHMARK(BM_BridgeUpdateToStream)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// User plus system CPU seconds of a process so far.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The prefix's server process (it relays every event and handle call of the Windows programs).
int wineserverPid(const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream c(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
    if (cmd.find("wineserver") == std::string::npos) continue;
    std::ifstream env(e.path() / "environ");
    std::string vars((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (vars.find("WINEPREFIX=" + prefix) != std::string::npos) return std::stoi(n);
  }
  return -1;
}

void BM_BridgeCPUAt60Hz(benchmark::State& state) {
  rig& r = theRig();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  const int server = wineserverPid(r.pfx->dir());
  for (auto _ : state) {
    r.sim->cmd("auto Local\\IRSDKMemMapFileName 48 Local\\IRSDKDataValidEvent 60");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
    const double b0 = cpuSeconds(r.br->pid()), s0 = server > 0 ? cpuSeconds(server) : 0, v0 = cpuSeconds(r.prog->pid());
    const auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(clk::now() - t0).count();
    state.counters["bridge_cpu_pct"] = 100 * (cpuSeconds(r.br->pid()) - b0) / wall;
    if (server > 0) state.counters["wineserver_cpu_pct"] = 100 * (cpuSeconds(server) - s0) / wall;
    state.counters["vantor_cpu_pct"] = 100 * (cpuSeconds(r.prog->pid()) - v0) / wall;
    r.sim->cmd("i32 Local\\IRSDKMemMapFileName 4 1");  // any command ends the automatic updates
  }
}
BENCHMARK(BM_BridgeCPUAt60Hz)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
