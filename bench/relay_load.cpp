// Load test of the live relay of vantor-server (SQLite, one process), bounded in time:
//  - latency PC → server → viewer of one pair at 10 sealed messages a second (median and 99th percentile);
//  - the server's CPU and memory with 1,000 idle relay connections (viewers of 100 accounts whose PC is
//    away, keep-alive only);
//  - the same with 100 active PC-viewer pairs, each PC sending 10 sealed value messages a second, with the
//    latency over all pairs;
//  - the server's memory with 30 viewers that read nothing (10 on each of 3 accounts) while each PC sends
//    20 sealed messages of 1 MiB: before, at its peak, and after the viewers have closed.
//
//   build/bench_relay_load [--benchmark_filter=Stalled]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "online/relay.h"
#include "online/vtcrypto.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAccounts = 100;
constexpr int kIdlePerAccount = 10;

struct server {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;
  std::string base;
  std::vector<std::string> tokens;
  std::string error;
};

server gServer;

void stopServer() {
  if (gServer.pid > 0) {
    kill(gServer.pid, SIGTERM);
    waitpid(gServer.pid, nullptr, 0);
  }
  if (!gServer.dir.empty()) std::filesystem::remove_all(gServer.dir);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

server& getServer() {
  if (gServer.pid > 0 || !gServer.error.empty()) return gServer;
  std::atexit(stopServer);
  char tmpl[] = "/tmp/vantor-relay-bench-XXXXXX";
  gServer.dir = mkdtemp(tmpl);
  int fds[2];
  if (pipe(fds) != 0) {
    gServer.error = "pipe";
    return gServer;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Behind a (pretend) proxy, so that each account registers from an address of its own.
  std::vector<std::string> args{VANTOR_SERVER_EXE, "-data", (gServer.dir / "data").string(), "-listen", "127.0.0.1:0",
                                "-quiet", "-trust-proxy"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn(&gServer.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  while (out.find("\"port\":") == std::string::npos) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  size_t at = out.find("\"port\":");
  if (at == std::string::npos) {
    gServer.error = "the server did not start";
    return gServer;
  }
  gServer.port = std::stoi(out.substr(at + 7));
  gServer.base = "http://127.0.0.1:" + std::to_string(gServer.port);
  for (int i = 0; i < kAccounts; ++i) {
    vt::ClientRequest r;
    r.method = "POST";
    r.url = gServer.base + "/account/register";
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Forwarded-For", "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)}};
    r.body = json{{"email", "relay" + std::to_string(i) + "@example.com"}, {"auth", vt::hexLower(vt::randomBytes(32))},
                  {"wrappedKey", vt::base64Encode(vt::randomBytes(60))}, {"display", "Bench"}}
                 .dump();
    auto resp = vt::httpDo(r);
    json j = json::parse(resp.body, nullptr, false);
    if (resp.status != 200 || !j.is_object()) {
      gServer.error = "registration failed: " + resp.body;
      return gServer;
    }
    gServer.tokens.push_back(j.value("token", ""));
  }
  return gServer;
}

// A connection with a thread that reads it; for viewers, every "t" message's age is recorded.
struct reader {
  std::unique_ptr<vt::wsConn> ws;
  std::thread t;
  std::string key;
  std::mutex mu;
  std::vector<double> latMs;
  std::atomic<long> messages{0};

  void start(bool measure) {
    t = std::thread([this, measure] {
      std::string err;
      for (;;) {
        auto m = ws->read(&err);
        if (!m) break;
        messages++;
        if (!measure || m->rfind("e:", 0) != 0) continue;
        auto msg = vt::liveOpen(key, *m, nullptr);
        if (!msg || msg->kind != "t") continue;
        json p = json::parse(msg->payload, nullptr, false);
        if (!p.is_object()) continue;
        auto sent = p.value("ns", int64_t(0));
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
        std::lock_guard l(mu);
        latMs.push_back(static_cast<double>(now - sent) / 1e6);
      }
    });
  }
  void stop() {
    if (ws) ws->close();
    if (t.joinable()) t.join();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs `pairs` PC-viewer pairs for `seconds`, each PC sending 10 sealed value messages a second.
void runPairs(benchmark::State& state, int pairs, int seconds) {
  server& s = getServer();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string key = vt::randomBytes(32);
  std::vector<std::unique_ptr<vt::wsConn>> pcs;
  std::vector<std::unique_ptr<reader>> viewers;
  std::string err;
  for (int i = 0; i < pairs; ++i) {
    auto pc = vt::wsDial(s.base + "/live?role=pc", s.tokens[i], &err);
    auto v = std::make_unique<reader>();
    v->key = key;
    v->ws = vt::wsDial(s.base + "/live?role=view", s.tokens[i], &err, "vantor");
    if (!pc || !v->ws) {
      state.SkipWithError(("could not connect: " + err).c_str());
      return;
    }
    v->start(true);
    pcs.push_back(std::move(pc));
    viewers.push_back(std::move(v));
  }
  // The PCs' own reads (the viewer counts) are drained by threads too, as the program's reader does.
  std::vector<reader> pcReaders(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    pcReaders[i].ws = std::move(pcs[i]);
    pcReaders[i].start(false);
  }
  std::this_thread::sleep_for(300ms);
  // A value message like the program's: a tick and a dozen values.
  json values = json::array({71.3, 7012.5, 4, 0.98, 0.0, -0.021, 1234.5, 0.4567, 88.1, 91.2, 90.5, 89.9});
  double cpu0 = cpuSeconds(s.pid);
  auto t0 = clk::now();
  long sent = 0;
  for (auto next = t0; clk::now() < t0 + std::chrono::seconds(seconds); next += 100ms) {
    std::this_thread::sleep_until(next);
    for (int i = 0; i < pairs; ++i) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
      std::string m = vt::liveSeal(key, "t", json{{"k", sent}, {"v", values}, {"ns", ns}});
      if (pcReaders[i].ws->writeFrame(1, m).empty()) ++sent;
    }
  }
  double wall = std::chrono::duration<double>(clk::now() - t0).count();
  double cpu = cpuSeconds(s.pid) - cpu0;
  std::this_thread::sleep_for(300ms);
  long rss = rssKiB(s.pid);
  std::vector<double> all;
  long got = 0;
  for (auto& v : viewers) {
    std::lock_guard l(v->mu);
    all.insert(all.end(), v->latMs.begin(), v->latMs.end());
    got += static_cast<long>(v->latMs.size());
  }
  for (auto& v : viewers) v->stop();
  for (auto& p : pcReaders) p.stop();
  state.counters["pairs"] = pairs;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(got);
  state.counters["latency_p50_ms"] = percentile(all, 0.5);
  state.counters["latency_p99_ms"] = percentile(all, 0.99);
  state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
  state.counters["server_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

void BM_RelayLatencyOnePair(benchmark::State& state) {
  for (auto _ : state) runPairs(state, 1, 20);
}

void BM_RelayActivePairs100(benchmark::State& state) {
  for (auto _ : state) runPairs(state, 100, 15);
}

void BM_RelayIdle1000(benchmark::State& state) {
  for (auto _ : state) {
    server& s = getServer();
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    long rss0 = rssKiB(s.pid);
    std::vector<std::unique_ptr<reader>> idle;
    std::string err;
    for (int a = 0; a < kAccounts; ++a) {
      for (int i = 0; i < kIdlePerAccount; ++i) {
        auto r = std::make_unique<reader>();
        r->ws = vt::wsDial(s.base + "/live?role=view", s.tokens[a], &err, "vantor");
        if (!r->ws) {
          state.SkipWithError(("could not connect: " + err).c_str());
          for (auto& x : idle) x->stop();
          return;
        }
        r->start(false);
        idle.push_back(std::move(r));
      }
    }
    std::this_thread::sleep_for(1s);
    double cpu0 = cpuSeconds(s.pid);
    auto t0 = clk::now();
    std::this_thread::sleep_for(10s);
    double cpu = cpuSeconds(s.pid) - cpu0;
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    long rss = rssKiB(s.pid);
    for (auto& r : idle) r->stop();
    state.counters["connections"] = static_cast<double>(idle.size());
    state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["server_rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["server_rss_before_MiB"] = static_cast<double>(rss0) / 1024.0;
  }
}

// A field of /proc/<pid>/status in KiB.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, want = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return 0;
}

void BM_RelayStalledViewers30(benchmark::State& state) {
  for (auto _ : state) {
    server& s = getServer();
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    constexpr int kStalledAccounts = 3, kPerAccount = 10, kMessages = 20;
    std::string err;
    std::vector<std::unique_ptr<vt::wsConn>> stalled;
    std::vector<reader> pcs(kStalledAccounts);
    for (int a = 0; a < kStalledAccounts; ++a) {
      pcs[a].ws = vt::wsDial(s.base + "/live?role=pc", s.tokens[kAccounts - 1 - a], &err);
      for (int i = 0; i < kPerAccount; ++i) {
        auto v = vt::wsDial(s.base + "/live?role=view", s.tokens[kAccounts - 1 - a], &err, "vantor");
        if (v) stalled.push_back(std::move(v));
      }
      if (!pcs[a].ws) {
        state.SkipWithError(("could not connect: " + err).c_str());
        return;
      }
      pcs[a].start(false);
    }
    std::this_thread::sleep_for(500ms);
    const long before = rssKiB(s.pid);
    std::ofstream("/proc/" + std::to_string(s.pid) + "/clear_refs") << "5";  // the peak from here on
    // 1 MiB of sealed-looking text (the server relays it without opening it).
    const std::string big = "e:" + vt::base64Encode(vt::randomBytes(3 * ((1 << 20) - 4) / 4));
    auto t0 = clk::now();
    for (int m = 0; m < kMessages; ++m) {
      for (auto& pc : pcs) pc.ws->writeFrame(1, big);
    }
    // The server has taken everything in once its memory stays put for a second.
    long held = rssKiB(s.pid);
    for (long prev = -1; prev != held && clk::now() < t0 + 60s;) {
      prev = held;
      std::this_thread::sleep_for(1s);
      held = rssKiB(s.pid);
    }
    const long peak = statusKiB(s.pid, "VmHWM");
    for (auto& v : stalled) v->close();
    stalled.clear();
    std::this_thread::sleep_for(3s);
    const long after = rssKiB(s.pid);
    for (auto& pc : pcs) pc.stop();
    state.counters["viewers"] = kStalledAccounts * kPerAccount;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_held_MiB"] = static_cast<double>(held) / 1024.0;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_after_close_MiB"] = static_cast<double>(after) / 1024.0;
  }
}

}  // namespace

BENCHMARK(BM_RelayStalledViewers30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayLatencyOnePair)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayIdle1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RelayActivePairs100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
