// The server under hostile load: build/vantor in engine mode takes bursts of 2,000 concurrent connections
// (each one GET /api/now, first without the local cookie, as an unpaired device on this PC would, then
// with it), and then connections that announce large bodies and hold them. Reported: the process's thread
// count and virtual size after each burst, and its resident memory while the bodies are held (from
// /proc/<pid>/status).
// Run alone: bench/build/bench_server_load (or build/bench_server_load).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
std::string vantorExe() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "vantor").string();
}
}  // namespace
#define VANTOR_EXE vantorExe()
#include "../tests/e2e_support.h"

namespace {

using namespace vt::e2e;

// A field of /proc/<pid>/status in its unit (kB for sizes).
long statusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Opens `n` connections at once, sends each a request, then reads every answer to its end.
void burst(int port, int n, bool cookie) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  std::string req = "GET /api/now HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                    (cookie ? cookieLine() : std::string()) + "Connection: close\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int s = connectTo(port);
    if (s >= 0) fds.push_back(s);
  }
  for (int s : fds) ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (int s : fds) {
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if (::recv(s, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(s);
  }
}

void BM_ConnectionBursts(benchmark::State& state) {
  for (auto _ : state) {
    program p;
    state.counters["threadsAtStart"] = static_cast<double>(statusField(p.pid(), "Threads"));
    for (int round = 1; round <= 6; ++round) {
      bool cookie = round > 3;
      burst(p.port(), 2000, cookie);
      std::this_thread::sleep_for(1s);  // finished workers settle
      std::string tag = std::to_string(round) + (cookie ? "Cookie" : "NoCookie");
      state.counters["threadsAfter" + tag] = static_cast<double>(statusField(p.pid(), "Threads"));
      state.counters["vmMBAfter" + tag] = static_cast<double>(statusField(p.pid(), "VmSize")) / 1024;
    }
    p.stop();
  }
}
BENCHMARK(BM_ConnectionBursts)->Iterations(1)->Unit(benchmark::kSecond);

// Eight connections each announce a body of 63 MB and send all but its last byte; the server's resident
// memory is read while they hold it. With and without the local cookie.
void BM_HeldBodies(benchmark::State& state) {
  const bool cookie = state.range(0) != 0;
  for (auto _ : state) {
    program p;
    const size_t size = 63u << 20;
    std::string chunk(1 << 20, 'x');
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      int s = connectTo(p.port());
      if (s < 0) continue;
      std::string head = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) + "\r\n" +
                         (cookie ? cookieLine() : std::string()) + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(size) + "\r\n\r\n";
      ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
      size_t left = size - 1;
      while (left > 0) {
        size_t n = std::min(left, chunk.size());
        pollfd pw{s, POLLOUT, 0};
        if (::poll(&pw, 1, 2000) <= 0) break;  // the server stopped reading (it answered or refused)
        ssize_t w = ::send(s, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        left -= static_cast<size_t>(w);
      }
      fds.push_back(s);
    }
    std::this_thread::sleep_for(1s);
    state.counters["rssMBHolding"] = static_cast<double>(statusField(p.pid(), "VmRSS")) / 1024;
    state.counters["threads"] = static_cast<double>(statusField(p.pid(), "Threads"));
    for (int s : fds) ::close(s);
    p.stop();
  }
}
BENCHMARK(BM_HeldBodies)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
