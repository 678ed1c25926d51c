// How vantor-server scales past one process: the same loads, side by side, on SQLite (one process) and on
// PostgreSQL with 1, 2 and 4 processes sharing one database (their relay hubs meet through LISTEN/NOTIFY).
//  - relay: PCs on the first process send sealed messages as fast as the server takes them; six viewers
//    per account read them on the other processes (on the only one with one process). Message sizes
//    from a value message to 1 MiB, around the 8,000-byte payload cap of a notification: delivered PC
//    messages a second, viewer deliveries a second, copies not delivered (and how many viewers the server
//    told of drops), messages out of order, and the CPU of the
//    server processes and of PostgreSQL's backends meanwhile;
//  - lap uploads a second and sync round trips (a sealed 256 KiB bundle written, then read) a second
//    from 8 client threads, each with an account of its own, spread over the processes;
//  - the memory of one server process per idle viewer (RSS before and after 1,000 viewers connected);
//  - what NOTIFY takes by itself: notifications a second from 1, 4 and 16 connections, three listening,
//    with synchronous_commit off and on (on makes each notification wait for the WAL on disk; the test
//    cluster runs with fsync off, so only a durable cluster shows that cost: VANTOR_PG_DURABLE=1).
// It prints Markdown tables. bench/scale.sh starts a throw-away PostgreSQL cluster and runs it:
//
//   bench/scale.sh build                         (or: VANTOR_BENCH_PG=<conninfo> build/bench_scale_load)
//   build/bench_scale_load [--runs=N] [--relay-only|--http-only|--idle-only|--notify-only]
// Each figure is the median of N runs (3 unless told).
#include <libpq-fe.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "online/relay.h"
#include "testutil.h"

namespace {

using json = nlohmann::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRelayAccounts = 4;
constexpr int kViewersPerAccount = 6;
constexpr int kClientThreads = 8;
constexpr int kUploadsPerThread = 100;
constexpr int kSyncsPerThread = 40;
constexpr size_t kSyncBlob = 256 * 1024;
constexpr int kIdleViewers = 1000;

long statusKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, want = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return 0;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool pgExec(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(c));
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

// The processes of the PostgreSQL cluster (backends, the postmaster's helpers), for their CPU time.
std::vector<int> pgPids(const std::string& conninfo) {
  std::vector<int> out;
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT pid FROM pg_stat_activity");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out.push_back(std::atoi(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

double cpuOf(const std::vector<int>& pids) {
  double s = 0;
  for (int p : pids) s += cpuSeconds(p);
  return s;
}

vt::ClientResponse call(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token = "", const vt::Headers& extra = {}) {
  vt::ClientRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  for (auto& h : extra) r.headers.push_back(h);
  return vt::httpDo(r);
}

// One setup under measure: its database and its server processes.
struct cluster {
  std::string label, kind, where, admin, dbName;
  vt::test::TempHome home;
  std::vector<vt::test::Child> procs;
  std::vector<int> ports;
  std::vector<std::string> tokens;
  std::string error;

  cluster(const std::string& kind_, int processes, const std::string& pg) : kind(kind_) {
    label = kind == "sqlite"
                ? "SQLite, 1 process"
                : "PostgreSQL, " + std::to_string(processes) + (processes == 1 ? " process" : " processes");
    if (kind == "sqlite") {
      where = home.path + "/data";
    } else {
      admin = pg;
      dbName = "scale_" + std::to_string(getpid()) + "_" + std::to_string(processes);
      pgExec(admin, "DROP DATABASE IF EXISTS " + dbName + " WITH (FORCE)");
      if (!pgExec(admin, "CREATE DATABASE " + dbName)) {
        error = "could not create the database";
        return;
      }
      where = pg.substr(0, pg.find("dbname=")) + "dbname=" + dbName;
    }
    for (int i = 0; i < processes; ++i) {
      // Behind a (pretend) proxy, so that each account registers from an address of its own and one
      // address may hold every viewer's connection.
      std::vector<std::string> args{"-data",        where,      "-listen", "127.0.0.1:0",          "-quiet",
                                    "-trust-proxy", "-threads", "8",       "-viewers-per-account", "0"};
      procs.push_back(vt::test::Child::start(VANTOR_SERVER_EXE, args, home));
      std::string out = procs.back().readUntil("\"msg\":\"listening\"", 30000);
      size_t p = out.find("\"port\":");
      if (p == std::string::npos) {
        error = "the server did not start: " + out;
        return;
      }
      ports.push_back(std::stoi(out.substr(p + 7)));
    }
    for (int i = 0; i < kClientThreads; ++i) {
      json reg{{"email", "scale" + std::to_string(i) + "@example.com"},
               {"auth", std::string(64, 'a' + i % 6)},
               {"wrappedKey", std::string(80, 'A')},
               {"display", "Bench"}};
      auto r = call(ports[i % ports.size()], "POST", "/account/register", reg.dump(), "",
                    {{"X-Forwarded-For", "10.9.0." + std::to_string(i + 1)}});
      json j = json::parse(r.body, nullptr, false);
      if (r.status != 200 || !j.is_object()) {
        error = "registration failed: " + r.body;
        return;
      }
      tokens.push_back(j.value("token", ""));
    }
  }
  ~cluster() {
    for (auto& p : procs) {
      p.kill(SIGTERM);
      p.wait(30000);
    }
    procs.clear();
    if (!dbName.empty()) pgExec(admin, "DROP DATABASE IF EXISTS " + dbName + " WITH (FORCE)");
  }
  std::string base(size_t i) const { return "http://127.0.0.1:" + std::to_string(ports[i]); }
  double serverCpu() const {
    double s = 0;
    for (auto& p : procs) s += cpuSeconds(p.pid);
    return s;
  }
  // The processes that take the viewers: all but the first, or the only one.
  std::vector<size_t> viewerProcs() const {
    std::vector<size_t> v;
    for (size_t i = procs.size() > 1 ? 1 : 0; i < procs.size(); ++i) v.push_back(i);
    return v;
  }
};

// A sealed-looking message of exactly `size` characters ("e:" and Base64 characters) that carries its
// sequence number in its first eight characters.
std::string sealedOf(size_t size, long seq) {
  char head[16];
  std::snprintf(head, sizeof head, "e:%08ld", seq);
  std::string m(head);
  m.resize(size, 'Q');
  return m;
}

// A viewer that reads everything on a thread of its own and counts the messages of the size under measure.
struct viewer {
  std::unique_ptr<vt::wsConn> ws;
  std::thread t;
  std::atomic<size_t> want{0};
  std::atomic<long> got{0}, disorder{0}, last{-1};
  // The server said that the PC is sending while it was: it dropped messages this viewer was too slow for.
  // It says so once until the viewer sends again.
  std::atomic<long> dropNotes{0};
  std::atomic<bool> ended{false};

  void start() {
    t = std::thread([this] {
      std::string err;
      for (;;) {
        auto m = ws->read(&err);
        if (!m) break;
        if (*m == R"({"ctl":"pc","on":true})") dropNotes++;
        if (m->size() != want.load() || m->rfind("e:", 0) != 0) continue;
        long seq = std::atol(m->substr(2, 8).c_str());
        if (seq <= last.load()) disorder++;
        last = seq;
        got++;
      }
      ended = true;
    });
  }
  void reset(size_t size) {
    want = size;
    got = 0;
    disorder = 0;
    last = -1;
    dropNotes = 0;
    ws->writeFrame(1, "ping");  // so that the server tells of drops in this run again
  }
  void stop() {
    if (ws) ws->close();
    if (t.joinable()) t.join();
  }
};

// A PC that drains what the server tells it and keeps the last viewer count.
struct pcConn {
  std::unique_ptr<vt::wsConn> ws;
  std::thread t;
  std::atomic<long> viewers{-1};
  void start() {
    t = std::thread([this] {
      std::string err;
      for (;;) {
        auto m = ws->read(&err);
        if (!m) break;
        json j = json::parse(*m, nullptr, false);
        if (j.is_object() && j.value("ctl", "") == "viewers") viewers = j.value("n", -1L);
      }
    });
  }
  void stop() {
    if (ws) ws->close();
    if (t.joinable()) t.join();
  }
};

struct relayRow {
  std::string setup;
  size_t size = 0;
  long sent = 0, delivered = 0, lost = 0, disorder = 0, dropNotes = 0;
  double seconds = 0, serverCpu = 0, pgCpu = 0, clientCpu = 0;
};

std::vector<relayRow> gRelay;

struct httpRow {
  std::string setup;
  double uploadsPerS = 0, uploadMs = 0, syncsPerS = 0, syncMs = 0;
  int failed = 0;
};
std::vector<httpRow> gHttp;

struct idleRow {
  std::string setup;
  long before = 0, after = 0, closed = 0;
};
std::vector<idleRow> gIdle;

// Each figure is the median of this many runs (the machine may be shared).
int gRuns = 3;

template <class Row, class Key>
Row median(std::vector<Row> rows, Key key) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  return rows[rows.size() / 2];
}

httpRow httpOnce(cluster& c, int run);

// What PostgreSQL's NOTIFY takes by itself on this machine: `senders` connections each sending
// notifications of 258 bytes (one transaction each, as the relay sends them) for 3 s while three
// connections LISTEN, as three other server processes would.
struct notifyRow {
  int senders = 0;
  bool durable = false;
  double sentPerS = 0, receivedPerS = 0, pgCpu = 0;
};
std::vector<notifyRow> gNotify;

void notifyCeiling(const std::string& pg, int senders, bool durable) {
  constexpr int kListeners = 3;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::atomic<long>> got(kListeners);
  std::atomic<int> listening{0};
  std::vector<std::thread> ls;
  for (int i = 0; i < kListeners; ++i) {
    ls.emplace_back([&, i] {
      PGconn* c = PQconnectdb(pg.c_str());
      PQclear(PQexec(c, "LISTEN scale_probe"));
      listening++;
      while (!stop) {
        pollfd p{PQsocket(c), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        PQconsumeInput(c);
        while (PGnotify* n = PQnotifies(c)) {
          PQfreemem(n);
          got[static_cast<size_t>(i)]++;
        }
      }
      PQfinish(c);
    });
  }
  vt::test::eventually([&] { return listening == kListeners; });
  auto pgs = pgPids(pg);
  const double p0 = cpuOf(pgs);
  const auto t0 = clk::now();
  std::vector<std::thread> ss;
  for (int i = 0; i < senders; ++i) {
    ss.emplace_back([&, i] {
      PGconn* c = PQconnectdb(pg.c_str());
      // A notifying transaction takes a transaction id, so its commit waits for the WAL to reach the
      // disk unless synchronous_commit is off.
      PQclear(PQexec(c, durable ? "SET synchronous_commit = on" : "SET synchronous_commit = off"));
      for (long k = 0; clk::now() < t0 + 3s; ++k) {
        std::string payload = std::to_string(i) + "/" + std::to_string(k);
        payload.resize(258, 'Q');
        const char* v[1] = {payload.c_str()};
        PQclear(PQexecParams(c, "SELECT pg_notify('scale_probe', $1)", 1, nullptr, v, nullptr, nullptr, 0));
        sent++;
      }
      PQfinish(c);
    });
  }
  for (auto& t : ss) t.join();
  const double wall = std::chrono::duration<double>(clk::now() - t0).count();
  const double pgCpu = cpuOf(pgs) - p0;
  // Every listener has everything once the counts stop rising.
  vt::test::eventually(
      [&] {
        for (auto& g : got) {
          if (g < sent) return false;
        }
        return true;
      },
      30s);
  stop = true;
  for (auto& t : ls) t.join();
  notifyRow r;
  r.senders = senders;
  r.durable = durable;
  r.sentPerS = static_cast<double>(sent) / wall;
  r.receivedPerS = static_cast<double>(got[0]) / wall;
  r.pgCpu = pgCpu / wall;
  gNotify.push_back(r);
  std::fprintf(stderr, "  NOTIFY, %d senders, synchronous_commit %s: %.0f/s\n", senders, durable ? "on" : "off",
               r.sentPerS);
}

// Messages per PC for each size: enough for a few seconds of the fastest setup, few enough for the slowest.
struct sizeCase {
  size_t size;
  long perPC;
};
const sizeCase kSizes[] = {{258, 5000}, {6998, 2000}, {7998, 2000}, {8002, 2000}, {65538, 400}, {1048578, 20}};

void relay(cluster& c, const std::string& pg) {
  std::string err;
  std::vector<std::unique_ptr<viewer>> viewers;
  std::vector<std::unique_ptr<pcConn>> pcs;
  auto vp = c.viewerProcs();
  for (int a = 0; a < kRelayAccounts; ++a) {
    for (int i = 0; i < kViewersPerAccount; ++i) {
      auto v = std::make_unique<viewer>();
      v->ws =
          vt::wsDial(c.base(vp[static_cast<size_t>(i) % vp.size()]) + "/live?role=view", c.tokens[a], &err, "vantor");
      if (!v->ws) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        return;
      }
      v->start();
      viewers.push_back(std::move(v));
    }
    auto p = std::make_unique<pcConn>();
    p->ws = vt::wsDial(c.base(0) + "/live?role=pc", c.tokens[a], &err);
    if (!p->ws) {
      std::fprintf(stderr, "pc: %s\n", err.c_str());
      return;
    }
    p->start();
    pcs.push_back(std::move(p));
  }
  // Every process has joined the bus once each PC counts every viewer of its account.
  if (!vt::test::eventually(
          [&] { return std::all_of(pcs.begin(), pcs.end(), [](auto& p) { return p->viewers == kViewersPerAccount; }); },
          30s)) {
    std::fprintf(stderr, "%s: the PCs never counted their viewers\n", c.label.c_str());
  }
  for (const auto& sc : kSizes) {
    std::vector<relayRow> runs;
    for (int run = 0; run < gRuns; ++run) {
      for (auto& v : viewers) v->reset(sc.size);
      std::vector<std::string> msgs;
      for (long i = 0; i < sc.perPC; ++i) msgs.push_back(sealedOf(sc.size, i));
      auto pgs = c.kind == "postgres" ? pgPids(pg) : std::vector<int>{};
      const double s0 = c.serverCpu(), p0 = cpuOf(pgs), u0 = selfCpuSeconds();
      const auto t0 = clk::now();
      std::atomic<long> sent{0};
      std::vector<std::thread> senders;
      for (auto& p : pcs) {
        senders.emplace_back([&, pc = p.get()] {
          for (const auto& m : msgs) {
            if (!pc->ws->writeFrame(1, m).empty()) break;
            sent++;
          }
        });
      }
      for (auto& t : senders) t.join();
      const long expected = sent.load() * kViewersPerAccount;
      auto total = [&] {
        long n = 0;
        for (auto& v : viewers) n += v->got;
        return n;
      };
      // Done when every viewer has everything, or when nothing more came for 5 s.
      long seen = -1;
      auto lastProgress = clk::now(), tEnd = clk::now();
      while (true) {
        long n = total();
        if (n != seen) {
          seen = n;
          lastProgress = tEnd = clk::now();
        }
        if (n >= expected || clk::now() - lastProgress > 5s) break;
        std::this_thread::sleep_for(5ms);
      }
      relayRow r;
      r.setup = c.label;
      r.size = sc.size;
      r.sent = sent;
      r.seconds = std::chrono::duration<double>(tEnd - t0).count();
      r.delivered = seen;
      r.lost = expected - seen;
      for (auto& v : viewers) {
        r.disorder += v->disorder;
        r.dropNotes += v->dropNotes;
      }
      r.serverCpu = c.serverCpu() - s0;
      r.pgCpu = cpuOf(pgs) - p0;
      r.clientCpu = selfCpuSeconds() - u0;
      runs.push_back(r);
      std::fprintf(stderr, "  relay %s, %zu B: %.0f msg/s (%ld lost)\n", c.label.c_str(), sc.size,
                   static_cast<double>(r.delivered) / kViewersPerAccount / r.seconds, r.lost);
    }
    gRelay.push_back(median(runs, [](const relayRow& r) { return static_cast<double>(r.delivered) / r.seconds; }));
  }
  for (auto& v : viewers) v->stop();
  for (auto& p : pcs) p->stop();
}

// One lap of a 5 km track: 1000 bins of six values and a path, as the recorder makes it.
json makeLap(const std::string& session, int n) {
  json d = json::array(), x = json::array(), y = json::array();
  for (int i = 0; i < 1000; ++i) {
    d.push_back({40.0 + (i % 37) * 0.91, 0.987, 0.0, 4, -0.021, i * 0.0923});
    x.push_back(i * 3.1);
    y.push_back(i * -1.7);
  }
  return json{{"id", session + "-" + std::to_string(n)},
              {"n", n},
              {"time", 92.345},
              {"valid", true},
              {"fuel", 2.41},
              {"vmax", 71.3},
              {"trace", {{"bin", 5}, {"d", d}, {"x", x}, {"y", y}}}};
}

// Runs `each(thread)` on every client thread at once; the seconds it took.
template <class F>
double onThreads(F each) {
  std::vector<std::thread> ts;
  auto t0 = clk::now();
  for (int t = 0; t < kClientThreads; ++t) ts.emplace_back([&each, t] { each(t); });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

void http(cluster& c) {
  std::vector<httpRow> runs;
  for (int run = 0; run < gRuns; ++run) runs.push_back(httpOnce(c, run));
  gHttp.push_back(median(runs, [](const httpRow& r) { return r.uploadsPerS; }));
  // The sync figure is the median of its own runs.
  gHttp.back().syncsPerS = median(runs, [](const httpRow& r) { return r.syncsPerS; }).syncsPerS;
  gHttp.back().syncMs = 1000.0 * kSyncsPerThread * kClientThreads / gHttp.back().syncsPerS / kSyncsPerThread;
}

httpRow httpOnce(cluster& c, int run) {
  httpRow row;
  row.setup = c.label;
  std::atomic<int> failed{0};
  // Bodies are made before the clock runs: the figure is the server's, not the JSON encoder's.
  std::vector<std::vector<std::string>> bodies(kClientThreads);
  for (int t = 0; t < kClientThreads; ++t) {
    // New laps in every run: a lap sent again is taken as one the server has already.
    std::string session = "s-" + std::to_string(run) + "-" + std::to_string(t);
    json sess{{"id", session}, {"started", 1700000000000LL}, {"track", "Spa"}, {"car", "MX-5"}, {"game", "iracing"}};
    for (int i = 0; i < kUploadsPerThread; ++i) {
      bodies[t].push_back(json{{"session", sess}, {"laps", json::array({makeLap(session, i + 1)})}}.dump());
    }
  }
  double up = onThreads([&](int t) {
    int port = c.ports[static_cast<size_t>(t) % c.ports.size()];
    for (const auto& b : bodies[t]) {
      if (call(port, "POST", "/api/upload", b, c.tokens[t]).status != 200) failed++;
    }
  });
  const std::string blob(kSyncBlob, 'Q');
  double sync = onThreads([&](int t) {
    int port = c.ports[static_cast<size_t>(t) % c.ports.size()];
    // The account's bundle as the previous run left it.
    json meta = json::parse(call(port, "GET", "/account/sync/meta", "", c.tokens[t]).body, nullptr, false);
    int64_t version = meta.is_object() ? meta.value("version", int64_t(0)) : 0;
    for (int i = 0; i < kSyncsPerThread; ++i) {
      auto put = call(port, "PUT", "/account/sync", json{{"blob", blob}, {"base", version}}.dump(), c.tokens[t]);
      json j = json::parse(put.body, nullptr, false);
      if (put.status != 200 || !j.is_object()) {
        failed++;
        continue;
      }
      version = j.value("version", int64_t(0));
      auto get = call(port, "GET", "/account/sync", "", c.tokens[t]);
      if (get.status != 200 || get.body.size() < blob.size()) failed++;
    }
  });
  row.uploadsPerS = kClientThreads * kUploadsPerThread / up;
  row.uploadMs = 1000.0 * up / kUploadsPerThread;
  row.syncsPerS = kClientThreads * kSyncsPerThread / sync;
  row.syncMs = 1000.0 * sync / kSyncsPerThread;
  row.failed = failed;
  std::fprintf(stderr, "  http %s: %.0f uploads/s, %.0f syncs/s\n", c.label.c_str(), row.uploadsPerS, row.syncsPerS);
  return row;
}

// The memory of the last process before and after 1,000 idle viewers (of the relay's accounts, their PCs
// away) connected to it, and after they left.
void idle(cluster& c) {
  const size_t p = c.procs.size() - 1;
  const int pid = c.procs[p].pid;
  idleRow row;
  row.setup = c.label;
  row.before = statusKiB(pid, "VmRSS");
  std::vector<std::unique_ptr<vt::wsConn>> conns;
  std::string err;
  for (int i = 0; i < kIdleViewers; ++i) {
    auto ws = vt::wsDial(c.base(p) + "/live?role=view", c.tokens[i % kClientThreads], &err, "vantor");
    if (!ws) {
      std::fprintf(stderr, "idle viewer %d: %s\n", i, err.c_str());
      break;
    }
    // The server has taken the viewer in once it said whether the PC is there.
    if (!ws->read(&err)) break;
    conns.push_back(std::move(ws));
  }
  row.after = statusKiB(pid, "VmRSS");
  for (auto& ws : conns) ws->close();
  const size_t n = conns.size();
  conns.clear();
  // Closed connections are released on the server's threads: wait until its memory stops falling.
  long prev = -1, now = statusKiB(pid, "VmRSS");
  for (int i = 0; i < 50 && now != prev; ++i) {
    prev = now;
    std::this_thread::sleep_for(100ms);
    now = statusKiB(pid, "VmRSS");
  }
  row.closed = now;
  if (n != static_cast<size_t>(kIdleViewers)) std::fprintf(stderr, "only %zu idle viewers connected\n", n);
  gIdle.push_back(row);
  std::fprintf(stderr, "  idle %s: %ld -> %ld KiB\n", c.label.c_str(), row.before, row.after);
}

std::string sizeName(size_t s) {
  if (s >= 1 << 20) return std::to_string(s >> 20) + " MiB (+2)";
  return std::to_string(s) + " B";
}

void printTables() {
  if (!gRelay.empty()) {
    std::printf("\n### Relay, PC to viewers (%d PCs on the first process, %d viewers each on the others)\n\n",
                kRelayAccounts, kViewersPerAccount);
    std::printf(
        "| setup | message | PC messages/s | deliveries/s | MB/s delivered | not delivered | viewers told of drops | "
        "out of order | server CPU %% | PostgreSQL CPU %% | client CPU %% |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& r : gRelay) {
      double s = r.seconds > 0 ? r.seconds : 1;
      std::printf("| %s | %s | %.0f | %.0f | %.1f | %ld | %ld | %ld | %.0f | %.0f | %.0f |\n", r.setup.c_str(),
                  sizeName(r.size).c_str(), static_cast<double>(r.delivered) / kViewersPerAccount / s,
                  static_cast<double>(r.delivered) / s, static_cast<double>(r.delivered) * r.size / s / 1e6, r.lost,
                  r.dropNotes, r.disorder, 100 * r.serverCpu / s, 100 * r.pgCpu / s, 100 * r.clientCpu / s);
    }
  }
  if (!gNotify.empty()) {
    std::printf("\n### NOTIFY by itself (258-byte notifications, one transaction each, 3 listeners)\n\n");
    std::printf(
        "| sending connections | synchronous_commit | notifications/s sent | received/s per listener | "
        "PostgreSQL CPU %% |\n");
    std::printf("|---:|---|---:|---:|---:|\n");
    for (const auto& r : gNotify) {
      std::printf("| %d | %s | %.0f | %.0f | %.0f |\n", r.senders, r.durable ? "on" : "off", r.sentPerS, r.receivedPerS,
                  100 * r.pgCpu);
    }
  }
  if (!gHttp.empty()) {
    std::printf("\n### Uploads and sync (%d client threads, one account each, spread over the processes)\n\n",
                kClientThreads);
    std::printf(
        "| setup | lap uploads/s | ms per upload | sync round trips/s (256 KiB) | ms per round trip | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const auto& r : gHttp) {
      std::printf("| %s | %.0f | %.1f | %.0f | %.1f | %d |\n", r.setup.c_str(), r.uploadsPerS, r.uploadMs, r.syncsPerS,
                  r.syncMs, r.failed);
    }
  }
  if (!gIdle.empty()) {
    std::printf("\n### Memory per idle viewer (%d viewers on one process)\n\n", kIdleViewers);
    std::printf("| setup | RSS before (MiB) | RSS with viewers (MiB) | KiB per viewer | RSS after they left (MiB) |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const auto& r : gIdle) {
      std::printf("| %s | %.1f | %.1f | %.1f | %.1f |\n", r.setup.c_str(), r.before / 1024.0, r.after / 1024.0,
                  static_cast<double>(r.after - r.before) / kIdleViewers, r.closed / 1024.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool doRelay = true, doHttp = true, doIdle = true, doNotify = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) {
      gRuns = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a == "--relay-only") {
      doHttp = doIdle = false;
    } else if (a == "--http-only") {
      doRelay = doIdle = doNotify = false;
    } else if (a == "--idle-only") {
      doRelay = doHttp = doNotify = false;
    } else if (a == "--notify-only") {
      doRelay = doHttp = doIdle = false;
    } else {
      std::fprintf(stderr, "usage: %s [--runs=N] [--relay-only|--http-only|--idle-only|--notify-only]\n", argv[0]);
      return 2;
    }
  }
  const char* pgEnv = std::getenv("VANTOR_BENCH_PG");
  const std::string pg = pgEnv ? pgEnv : "";
  if (pg.empty()) std::fprintf(stderr, "VANTOR_BENCH_PG is not set: SQLite only (bench/scale.sh sets it)\n");
  std::vector<std::pair<std::string, int>> setups;
  if (doRelay || doHttp || doIdle) {
    setups.push_back({"sqlite", 1});
    if (!pg.empty()) setups.insert(setups.end(), {{"postgres", 1}, {"postgres", 2}, {"postgres", 4}});
  }
  for (const auto& [kind, n] : setups) {
    cluster c(kind, n, pg);
    if (!c.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", c.label.c_str(), c.error.c_str());
      return 1;
    }
    if (doIdle) idle(c);
    if (doRelay) relay(c, pg);
    if (doHttp) http(c);
  }
  if (doNotify && !pg.empty()) {
    for (bool durable : {false, true}) {
      for (int n : {1, 4, 16}) notifyCeiling(pg, n, durable);
    }
  }
  printTables();
  return 0;
}
