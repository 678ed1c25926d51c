// Load test of vantor-server: sustained lap uploads (one lap with a 5 km trace per request, as the PC's
// outbox sends them once it has caught up) from 8 client threads, a bounded number per thread, on SQLite
// (one process) and on PostgreSQL (two processes sharing the database); and the server's memory at rest.
//
//   build/bench_server_load                       SQLite only, unless a PostgreSQL cluster is given:
//   scripts/pgtest.sh start /tmp/pgbench && VANTOR_BENCH_PG="$(cat /tmp/pgbench/conninfo)" build/bench_server_load
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"

extern char** environ;

namespace {

using json = nlohmann::json;
constexpr int kThreads = 8;
constexpr int kPerThread = 150;

struct proc {
  pid_t pid = -1;
  int port = 0;
};

proc startServer(const std::string& data) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args{VANTOR_SERVER_EXE, "-data", data, "-listen", "127.0.0.1:0", "-quiet", "-threads", "8"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  proc p;
  posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[512];
  while (out.find("\"port\":") == std::string::npos) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  size_t at = out.find("\"port\":");
  if (at != std::string::npos) p.port = std::stoi(out.substr(at + 7));
  return p;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

vt::ClientResponse call(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token = "") {
  vt::ClientRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  return vt::httpDo(r);
}

// One lap of a 5 km track: 1000 bins of six values and a path, as the recorder makes it.
json makeLap(const std::string& session, int n) {
  json d = json::array(), x = json::array(), y = json::array();
  for (int i = 0; i < 1000; ++i) {
    d.push_back({40.0 + (i % 37) * 0.91, 0.987, 0.0, 4, -0.021, i * 0.0923});
    x.push_back(i * 3.1);
    y.push_back(i * -1.7);
  }
  return json{{"id", session + "-" + std::to_string(n)}, {"n", n}, {"time", 92.345}, {"valid", true}, {"fuel", 2.41},
              {"vmax", 71.3}, {"trace", {{"bin", 5}, {"d", d}, {"x", x}, {"y", y}}}};
}

struct setup {
  std::vector<proc> procs;
  std::vector<std::string> tokens;  // one account per client thread
  std::string error;
  std::filesystem::path dir;
  long rssFresh = 0;
};

std::mutex gMu;
std::map<std::string, setup> gSetups;

void stopAll() {
  for (auto& [k, s] : gSetups) {
    for (auto& p : s.procs) {
      if (p.pid > 0) {
        kill(p.pid, SIGTERM);
        waitpid(p.pid, nullptr, 0);
      }
    }
    if (!s.dir.empty()) std::filesystem::remove_all(s.dir);
  }
}

setup& getSetup(const std::string& backend) {
  std::lock_guard l(gMu);
  auto it = gSetups.find(backend);
  if (it != gSetups.end()) return it->second;
  static bool registered = (std::atexit(stopAll), true);
  (void)registered;
  setup& s = gSetups[backend];
  std::string where;
  int processes = 1;
  if (backend == "sqlite") {
    char tmpl[] = "/tmp/vantor-bench-XXXXXX";
    s.dir = mkdtemp(tmpl);
    where = s.dir / "data";
  } else {
    const char* pg = std::getenv("VANTOR_BENCH_PG");
    if (!pg || !*pg) {
      s.error = "set VANTOR_BENCH_PG to a PostgreSQL connection string (scripts/pgtest.sh makes one)";
      return s;
    }
    std::string name = "bench_" + std::to_string(getpid());
    PGconn* c = PQconnectdb(pg);
    PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name).c_str()));
    PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
    PQfinish(c);
    std::string base = pg;
    where = base.substr(0, base.find("dbname=")) + "dbname=" + name;
    processes = 2;
  }
  for (int i = 0; i < processes; ++i) s.procs.push_back(startServer(where));
  for (auto& p : s.procs) {
    if (p.port == 0) s.error = "the server did not start";
  }
  if (!s.error.empty()) return s;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.rssFresh = rssKiB(s.procs[0].pid);
  std::string wrapped(80, 'A');
  for (int t = 0; t < kThreads; ++t) {
    json reg{{"email", "bench" + std::to_string(t) + "@example.com"}, {"auth", std::string(64, 'a' + t % 6)},
             {"wrappedKey", wrapped}, {"display", "Bench"}};
    auto r = call(s.procs[t % s.procs.size()].port, "POST", "/account/register", reg.dump());
    json j = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object()) {
      s.error = "registration failed: " + r.body;
      return s;
    }
    s.tokens.push_back(j.value("token", ""));
  }
  return s;
}

void BM_LapUploads(benchmark::State& state, const std::string& backend) {
  setup& s = getSetup(backend);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  int t = state.thread_index();
  int port = s.procs[t % s.procs.size()].port;
  const std::string& token = s.tokens[t];
  // Bodies are made before the clock runs: the figure is the server's, not the JSON encoder's.
  std::string session = "t-" + std::to_string(t) + "-" + std::to_string(std::random_device{}());
  std::vector<std::string> bodies;
  bodies.reserve(kPerThread);
  json sess{{"id", session}, {"started", 1700000000000LL}, {"track", "Spa"}, {"car", "MX-5"}, {"game", "iracing"}};
  for (int i = 0; i < kPerThread; ++i) bodies.push_back(json{{"session", sess}, {"laps", json::array({makeLap(session, i + 1)})}}.dump());
  size_t i = 0, bytes = 0;
  int failed = 0;
  for (auto _ : state) {
    auto r = call(port, "POST", "/api/upload", bodies[i % bodies.size()], token);
    if (r.status != 200) ++failed;
    bytes += bodies[i % bodies.size()].size();
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["failed"] = failed;
  if (t == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["rss_fresh_MiB"] = s.rssFresh / 1024.0;
    state.counters["rss_after_MiB"] = rssKiB(s.procs[0].pid) / 1024.0;
    state.counters["processes"] = static_cast<double>(s.procs.size());
  }
}

// One 5 MB sealed bundle pushed and pulled again (the server's part of a sync of that size).
void BM_Sync5MB(benchmark::State& state) {
  setup& s = getSetup("sqlite");
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::string blob(5 * 1024 * 1024, 'Q');
  int64_t version = -1;
  {
    json meta = json::parse(call(s.procs[0].port, "GET", "/account/sync/meta", "", s.tokens[0]).body, nullptr, false);
    version = meta.is_object() ? meta.value("version", int64_t(0)) : 0;
  }
  int failed = 0;
  for (auto _ : state) {
    auto put = call(s.procs[0].port, "PUT", "/account/sync", json{{"blob", blob}, {"base", version}}.dump(), s.tokens[0]);
    json j = json::parse(put.body, nullptr, false);
    if (put.status != 200 || !j.is_object()) {
      ++failed;
      continue;
    }
    version = j.value("version", int64_t(0));
    auto get = call(s.procs[0].port, "GET", "/account/sync", "", s.tokens[0]);
    if (get.status != 200 || get.body.size() < blob.size()) ++failed;
  }
  state.counters["failed"] = failed;
}
BENCHMARK(BM_Sync5MB)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_LapUploads, sqlite, std::string("sqlite"))
    ->Threads(kThreads)
    ->Iterations(kPerThread)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LapUploads, postgres_two_processes, std::string("postgres"))
    ->Threads(kThreads)
    ->Iterations(kPerThread)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
