// The server's cost of the live stream: build/vantor follows an image of 330 variables written at 60 frames
// a second into the shared memory, while 10 (and 100) stream clients take every variable at 60 updates a
// second for 30 s (also with 40 variables per client, and with an image that stays still). Reported: the
// server's processor time over those 30 s as a share of one core (from /proc/<pid>/stat), also before any
// client connects (the cost of following the image, so that what the streams add shows apart), the delay from a
// frame's commit (the semaphore post) to its arrival at the clients, and, in the same run, the cost of a
// bare sender: one thread of a process of its own that writes the same bytes (the average `t` event, as a
// chunk) 60 times a second to as many loopback sockets, with the ratio of the two.
// Run alone: build/bench_stream_load (it publishes /dev/shm/IRSDKMemMapFileName). VANTOR_BENCH_EXE names
// another vantor executable to measure (an older build, for figures before a change).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
std::string vantorExe() {
  if (const char* other = std::getenv("VANTOR_BENCH_EXE"); other && *other) return other;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "vantor").string();
}
}  // namespace
#define VANTOR_EXE vantorExe()
#include "../tests/e2e_support.h"
#include "telemetry/image_builder.h"

namespace {

using namespace vt;
using namespace vt::e2e;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The bare sender: a child process that accepts `clients` connections on `listener`, then writes `chunk`
// to each of them 60 times a second from one thread until killed.
pid_t startBareSender(int listener, int clients, const std::string& chunk) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < clients) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) fds.push_back(fd);
  }
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    for (int fd : fds) {
      size_t sent = 0;
      while (sent < chunk.size()) {
        ssize_t n = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) ::_exit(0);
        sent += static_cast<size_t>(n);
      }
    }
    next.tv_nsec += 16666667;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// The bare sender's share of one core over `measure`, with `clients` readers that drain their sockets.
double bareSenderCpuPct(int clients, size_t eventBytes, std::chrono::seconds measure) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 256) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return -1;
  }
  // The same framing as the stream's: a chunk of the event's size.
  std::string body = "event: t\ndata: " + std::string(eventBytes, '1') + "\n\n";
  char head[20];
  std::snprintf(head, sizeof head, "%zx\r\n", body.size());
  std::string chunk = head + body + "\r\n";
  pid_t pid = startBareSender(listener, clients, chunk);
  ::close(listener);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int c = 0; c < clients; ++c) {
    readers.emplace_back([&, port = ntohs(a.sin_port)] {
      int fd = connectTo(port);
      char buf[65536];
      while (!stop && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(2s);
  double cpu0 = cpuSeconds(pid);
  auto t0 = clk::now();
  std::this_thread::sleep_for(measure);
  double cpu1 = cpuSeconds(pid);
  double wall = std::chrono::duration<double>(clk::now() - t0).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  stop = true;
  for (auto& r : readers) r.join();
  return (cpu1 - cpu0) / wall * 100;
}

void BM_TenClientsAt60Hz(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto measure = std::chrono::seconds(state.range(1));
  const bool frames = state.range(2) != 0;  // 0: the image stays still (clients wake but send nothing)
  const int wanted = static_cast<int>(state.range(3));  // variables per client; 0: all ("*")
  for (auto _ : state) {
    imageLock lock;
    testimg::imageBuilder b;
    int types[] = {kFloat, kFloat, kFloat, kInt, kBool, kDouble, kBitfield, kFloat};
    for (int i = 0; i < 300; ++i) b.add("Var" + std::to_string(i), types[i % 8], 1, "m/s", "a variable");
    int arrays[] = {kFloat, kInt, kBool};
    for (int i = 0; i < 30; ++i) b.add("CarIdxVar" + std::to_string(i), arrays[i % 3], 64);
    shmObject shm("/IRSDKMemMapFileName", b.layout());
    b.attach(shm.mem());
    b.setSession("WeekendInfo:\n TrackDisplayName: Bench\n");
    dataEvent event("/IRSDKDataValidEvent");

    std::vector<clk::time_point> committed(1 << 16);
    std::atomic<bool> stop{false};
    auto frame = [&](int n) {
      uint8_t* f = b.begin();
      for (auto& v : b.vars()) {
        if (v.typ == kFloat) {
          float x = static_cast<float>(n) * 0.37f + static_cast<float>(v.offset) * 0.001f;
          std::memcpy(f + v.offset, &x, 4);
        } else if (v.typ == kDouble) {
          double x = n * 0.123456789 + v.offset;
          std::memcpy(f + v.offset, &x, 8);
        } else if (v.typ == kInt || v.typ == kBitfield) {
          int32_t x = n + v.offset;
          std::memcpy(f + v.offset, &x, 4);
        }
      }
      committed[static_cast<size_t>(b.tick() + 1) % committed.size()] = clk::now();
      b.commit();
      event.signal();
    };
    frame(0);

    program p;
    if (!eventually([&] { return request(p.port(), "/api/now").body.find("\"connected\":true") != std::string::npos; })) {
      state.SkipWithError("the program did not connect");
      return;
    }
    std::thread writer([&] {
      auto next = clk::now();
      for (int n = 1; !stop; ++n) {
        if (frames) frame(n);
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    });

    // The program's cost of following the image with no client, over 10 s: what the streams add is the
    // rest.
    std::this_thread::sleep_for(2s);
    double base0 = cpuSeconds(p.pid());
    auto b0 = clk::now();
    std::this_thread::sleep_for(10s);
    const double basePct = (cpuSeconds(p.pid()) - base0) / std::chrono::duration<double>(clk::now() - b0).count() * 100;

    std::mutex mu;
    std::vector<double> delays;  // milliseconds
    long events = 0, bytes = 0;
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
      readers.emplace_back([&] {
        std::string vars = "*";
        if (wanted > 0) {
          vars.clear();
          for (int i = 0; i < wanted; ++i) vars += (i ? "," : "") + std::string(i % 10 ? "Var" : "CarIdxVar") + std::to_string(i);
        }
        eventStream s(p.port(), "?hz=60&vars=" + vars);
        std::vector<double> mine;
        long n = 0, size = 0;
        while (!stop) {
          auto e = s.next(500ms);
          if (!e || e->name != "t") continue;
          auto at = clk::now();
          int k = std::atoi(e->data.c_str() + 5);  // {"k":N
          mine.push_back(std::chrono::duration<double, std::milli>(at - committed[static_cast<size_t>(k) % committed.size()]).count());
          ++n;
          size += static_cast<long>(e->data.size());
        }
        std::lock_guard l(mu);
        delays.insert(delays.end(), mine.begin() + std::min<size_t>(mine.size(), 30), mine.end());
        events += n;
        bytes += size;
      });
    }
    std::this_thread::sleep_for(2s);  // every client connected and warm
    double cpu0 = cpuSeconds(p.pid());
    auto t0 = clk::now();
    std::this_thread::sleep_for(measure);
    double cpu1 = cpuSeconds(p.pid());
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    stop = true;
    writer.join();
    for (auto& r : readers) r.join();
    p.stop();

    std::sort(delays.begin(), delays.end());
    auto pct = [&](double q) { return delays.empty() ? 0 : delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))]; };
    state.SetIterationTime(wall);
    const double serverPct = (cpu1 - cpu0) / wall * 100;
    state.counters["serverCpuPct"] = serverPct;
    state.counters["noClientCpuPct"] = basePct;
    state.counters["streamCpuPct"] = serverPct - basePct;
    if (frames && events > 0) {
      double bare = bareSenderCpuPct(clients, static_cast<size_t>(bytes / events), measure);
      state.counters["bareCpuPct"] = bare;
      // The whole program against the bare sender, and what the streams add against it.
      state.counters["ratio"] = bare > 0 ? serverPct / bare : 0;
      state.counters["streamRatio"] = bare > 0 ? (serverPct - basePct) / bare : 0;
    }
    state.counters["tEvents"] = static_cast<double>(events);
    state.counters["tBytesAvg"] = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
    state.counters["delayMsP50"] = pct(0.5);
    state.counters["delayMsP99"] = pct(0.99);
    state.counters["delayMsMax"] = delays.empty() ? 0 : delays.back();
  }
}
BENCHMARK(BM_TenClientsAt60Hz)->Args({10, 30, 1, 0})->Args({100, 30, 1, 0})->Args({10, 30, 1, 40})->Args({10, 30, 0, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
