// The server's cost of the live stream: build/vantor follows an image of 330 variables written at 60 frames
// a second into the shared memory, while 10 (and 100) stream clients take every variable at 60 updates a
// second for 30 s (also with 40 variables per client, and with an image that stays still). Reported: the
// server's processor time over those 30 s as a share of one core (from /proc/<pid>/stat), also before any
// client connects (the cost of following the image, so that what the streams add shows apart), the delay from a
// frame's commit (the semaphore post) to its arrival at the clients, and, in the same run, the cost and the
// delays of a bare sender: one thread of a process of its own that, woken by the same semaphore, writes the
// same bytes (an event of the average `t` event's size, as a chunk) to as many loopback sockets read by the
// same clients, with the ratio of the two costs. The bare sender's delays are this machine's floor.
// Run alone: build/bench_stream_load (it publishes /dev/shm/IRSDKMemMapFileName). VANTOR_BENCH_EXE names
// another vantor executable to measure (an older build, for figures before a change).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <semaphore.h>
#include <sys/mman.h>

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

// What the stream clients measured: the `t` events read, their bytes, and each one's delay from its frame's
// commit (milliseconds, the first 30 of each client left out as warm-up).
struct clientFigures {
  std::vector<double> delays;
  long events = 0, bytes = 0;
  double pct(double q) const {
    return delays.empty() ? 0 : delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))];
  }
};

// `clients` readers of `port`'s stream, each on a thread of its own as separate windows would be, until
// `stop`; `committed[k]` is when frame k was committed.
class streamReaders {
 public:
  streamReaders(int port, int clients, const std::string& query, const std::atomic<bool>& stop,
                const std::vector<clk::time_point>& committed) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([&, port, query] {
        eventStream s(port, query);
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
        std::lock_guard l(mu_);
        figures_.delays.insert(figures_.delays.end(), mine.begin() + std::min<size_t>(mine.size(), 30), mine.end());
        figures_.events += n;
        figures_.bytes += size;
      });
    }
  }
  // After `stop` was set: every reader's figures.
  clientFigures join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::sort(figures_.delays.begin(), figures_.delays.end());
    return figures_;
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  clientFigures figures_;
};

// The bare sender: a child process that accepts `clients` connections on `listener` and answers each with a
// chunked response's head; then, woken by the frame's semaphore as the program is, it writes one chunk of
// `eventBytes` bytes naming the newest frame (`*tick`, in memory shared with the image's writer) to every
// connection from one thread, until killed.
pid_t startBareSender(int listener, int clients, size_t eventBytes, const std::atomic<int32_t>* tick) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < clients) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) fds.push_back(fd);
  }
  static constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int fd : fds) {
    char req[4096];
    ::recv(fd, req, sizeof req, 0);
    ::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
  }
  sem_t* sem = ::sem_open("/IRSDKDataValidEvent", 0);
  if (sem == SEM_FAILED) ::_exit(1);
  // The event with a fixed-width frame number: "event: t\ndata: {"k":NNNNNNNNNN,"v":[111...]}\n\n".
  const std::string prefix = "event: t\ndata: {\"k\":";
  std::string body = prefix + std::string(10, '0') + ",\"v\":[";
  body += std::string(eventBytes > body.size() - 15 + 4 ? eventBytes - (body.size() - 15) - 4 : 1, '1');
  body += "]}\n\n";
  char head[20];
  std::snprintf(head, sizeof head, "%zx\r\n", body.size());
  std::string chunk = head + body + "\r\n";
  char* digits = chunk.data() + std::strlen(head) + prefix.size();
  for (;;) {
    while (::sem_wait(sem) != 0) {
    }
    while (::sem_trywait(sem) == 0) {
    }
    char num[16];
    std::snprintf(num, sizeof num, "%010d", tick->load());
    std::memcpy(digits, num, 10);
    for (int fd : fds) {
      size_t sent = 0;
      while (sent < chunk.size()) {
        ssize_t n = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) ::_exit(0);
        sent += static_cast<size_t>(n);
      }
    }
  }
}

struct bareFigures {
  double cpuPct = -1;
  clientFigures clients;
};

// The bare sender's share of one core over `measure`, and its delays, with `clients` readers as the
// program's.
bareFigures measureBareSender(int clients, size_t eventBytes, std::chrono::seconds measure,
                              const std::atomic<int32_t>* tick, const std::vector<clk::time_point>& committed) {
  bareFigures out;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 256) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return out;
  }
  pid_t pid = startBareSender(listener, clients, eventBytes, tick);
  ::close(listener);
  std::atomic<bool> stop{false};
  streamReaders readers(ntohs(a.sin_port), clients, "", stop, committed);
  std::this_thread::sleep_for(2s);
  double cpu0 = cpuSeconds(pid);
  auto t0 = clk::now();
  std::this_thread::sleep_for(measure);
  double cpu1 = cpuSeconds(pid);
  double wall = std::chrono::duration<double>(clk::now() - t0).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  stop = true;
  out.clients = readers.join();
  out.cpuPct = (cpu1 - cpu0) / wall * 100;
  return out;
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
    // The newest frame's number, in memory the bare sender's process shares.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* latest = new (page) std::atomic<int32_t>(0);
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
      latest->store(b.commit());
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

    std::string vars = "*";
    if (wanted > 0) {
      vars.clear();
      for (int i = 0; i < wanted; ++i) vars += (i ? "," : "") + std::string(i % 10 ? "Var" : "CarIdxVar") + std::to_string(i);
    }
    std::atomic<bool> readersStop{false};
    streamReaders readers(p.port(), clients, "?hz=60&vars=" + vars, readersStop, committed);
    std::this_thread::sleep_for(2s);  // every client connected and warm
    double cpu0 = cpuSeconds(p.pid());
    auto t0 = clk::now();
    std::this_thread::sleep_for(measure);
    double cpu1 = cpuSeconds(p.pid());
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    readersStop = true;
    const clientFigures mine = readers.join();
    p.stop();
    const long events = mine.events, bytes = mine.bytes;

    state.SetIterationTime(wall);
    const double serverPct = (cpu1 - cpu0) / wall * 100;
    state.counters["serverCpuPct"] = serverPct;
    state.counters["noClientCpuPct"] = basePct;
    state.counters["streamCpuPct"] = serverPct - basePct;
    if (frames && events > 0) {
      // The bare sender, with the image still being written and the program gone.
      const bareFigures bare = measureBareSender(clients, static_cast<size_t>(bytes / events), measure, latest, committed);
      state.counters["bareCpuPct"] = bare.cpuPct;
      // The whole program against the bare sender, and what the streams add against it.
      state.counters["ratio"] = bare.cpuPct > 0 ? serverPct / bare.cpuPct : 0;
      state.counters["streamRatio"] = bare.cpuPct > 0 ? (serverPct - basePct) / bare.cpuPct : 0;
      state.counters["bareDelayMsP50"] = bare.clients.pct(0.5);
      state.counters["bareDelayMsP99"] = bare.clients.pct(0.99);
    }
    stop = true;
    writer.join();
    ::munmap(page, 4096);
    state.counters["tEvents"] = static_cast<double>(events);
    state.counters["tBytesAvg"] = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
    state.counters["delayMsP50"] = mine.pct(0.5);
    state.counters["delayMsP99"] = mine.pct(0.99);
    state.counters["delayMsMax"] = mine.delays.empty() ? 0 : mine.delays.back();
  }
}
BENCHMARK(BM_TenClientsAt60Hz)->Args({10, 30, 1, 0})->Args({100, 30, 1, 0})->Args({10, 30, 1, 40})->Args({10, 30, 0, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
