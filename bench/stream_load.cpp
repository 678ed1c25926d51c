// The server's cost of the live stream: build/vantor follows an image of 330 variables written at 60 frames
// a second into the shared memory, while 10 (and 100) stream clients take every variable at 60 updates a
// second for 30 s (also with 40 variables per client, and with an image that stays still). Compared with a
// bare sender: one thread of a process of its own that, woken by a semaphore posted with each frame, writes
// the same bytes (an event of the average `t` event's size, as a chunk) to as many loopback sockets read by
// clients of the same kind. In one run, each for 30 s:
//   the program alone: its processor time as a share of one core (from /proc/<pid>/stat), also before any
//     client connects (the cost of following the image, so that what the streams add shows apart), and the
//     delay from a frame's commit (the semaphore post) to its arrival at the clients;
//   the program and the bare sender at once, each with its own clients: both costs over the same seconds
//     and their ratio (this machine's costs drift from minute to minute, so this is the ratio to trust);
//   the bare sender alone: its cost and its delays, which are this machine's floor.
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

// What the stream clients measured while recording: the `t` events read, their bytes, and each one's
// delay from its frame's commit (milliseconds).
struct clientFigures {
  std::vector<double> delays;
  long events = 0, bytes = 0;
  double pct(double q) const {
    return delays.empty() ? 0 : delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))];
  }
};

// `clients` readers of `port`'s stream, each on a thread of its own as separate windows would be;
// `committed[k]` is when frame k was committed. They record only between record(true) and take().
class streamReaders {
 public:
  streamReaders(int port, int clients, const std::string& query, const std::vector<clk::time_point>& committed) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, query, &committed] {
        eventStream s(port, query);
        clientFigures mine;
        while (!stop_) {
          auto e = s.next(500ms);
          if (!e || e->name != "t" || !recording_) continue;
          auto at = clk::now();
          int k = std::atoi(e->data.c_str() + 5);  // {"k":N
          mine.delays.push_back(std::chrono::duration<double, std::milli>(at - committed[static_cast<size_t>(k) % committed.size()]).count());
          ++mine.events;
          mine.bytes += static_cast<long>(e->data.size());
        }
        std::lock_guard l(mu_);
        figures_.delays.insert(figures_.delays.end(), mine.delays.begin(), mine.delays.end());
        figures_.events += mine.events;
        figures_.bytes += mine.bytes;
      });
    }
  }
  ~streamReaders() { take(); }

  void record() { recording_ = true; }
  // Stops the readers and returns what they recorded.
  clientFigures take() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::sort(figures_.delays.begin(), figures_.delays.end());
    return figures_;
  }

 private:
  std::atomic<bool> stop_{false}, recording_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  clientFigures figures_;
};

// The bare sender: a child process that accepts `clients` connections on `listener` and answers each with a
// chunked response's head; then, woken by the frame's semaphore as the program is, it writes one chunk of
// `eventBytes` bytes naming the newest frame (`*tick`, in memory shared with the image's writer) to every
// connection from one thread, until killed. Its semaphore (`semName`) is posted with the program's.
pid_t startBareSender(int listener, int clients, size_t eventBytes, const char* semName, const std::atomic<int32_t>* tick) {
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
  sem_t* sem = ::sem_open(semName, 0);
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

// The bare sender's process and its readers, for the life of the object.
class bareSender {
 public:
  bareSender(int clients, size_t eventBytes, const char* semName, const std::atomic<int32_t>* tick,
             const std::vector<clk::time_point>& committed) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      return;
    }
    pid_ = startBareSender(listener, clients, eventBytes, semName, tick);
    ::close(listener);
    readers_ = std::make_unique<streamReaders>(ntohs(a.sin_port), clients, "", committed);
  }
  ~bareSender() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  streamReaders* readers() { return readers_.get(); }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<streamReaders> readers_;
};

// The processor shares of `pids` (one core = 100) over `measure`.
std::vector<double> cpuPcts(const std::vector<pid_t>& pids, std::chrono::seconds measure) {
  std::vector<double> before;
  for (pid_t p : pids) before.push_back(cpuSeconds(p));
  auto t0 = clk::now();
  std::this_thread::sleep_for(measure);
  std::vector<double> out;
  for (pid_t p : pids) out.push_back(cpuSeconds(p));
  const double wall = std::chrono::duration<double>(clk::now() - t0).count();
  for (size_t i = 0; i < out.size(); ++i) out[i] = (out[i] - before[i]) / wall * 100;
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
    dataEvent bareEvent("/VantorBenchBare");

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
      bareEvent.signal();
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
    // The program alone: its cost and its delays.
    streamReaders readers(p.port(), clients, "?hz=60&vars=" + vars, committed);
    std::this_thread::sleep_for(2s);  // every client connected and warm
    readers.record();
    auto t0 = clk::now();
    const double serverPct = cpuPcts({p.pid()}, measure)[0];
    state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
    const clientFigures mine = readers.take();
    const long events = mine.events, bytes = mine.bytes;
    state.counters["serverCpuPct"] = serverPct;
    state.counters["noClientCpuPct"] = basePct;
    state.counters["streamCpuPct"] = serverPct - basePct;
    state.counters["tEvents"] = static_cast<double>(events);
    state.counters["tBytesAvg"] = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
    state.counters["delayMsP50"] = mine.pct(0.5);
    state.counters["delayMsP99"] = mine.pct(0.99);
    state.counters["delayMsMax"] = mine.delays.empty() ? 0 : mine.delays.back();

    if (frames && events > 0) {
      // Side by side: the program and the bare sender at once, each with its own clients, over the same
      // seconds (this machine's cost of a wake-up and a send moves from minute to minute, so only costs
      // taken together compare well).
      streamReaders again(p.port(), clients, "?hz=60&vars=" + vars, committed);
      bareSender bare(clients, static_cast<size_t>(bytes / events), "/VantorBenchBare", latest, committed);
      std::this_thread::sleep_for(2s);
      const auto both = cpuPcts({p.pid(), bare.pid()}, measure);
      again.take();
      state.counters["togetherServerCpuPct"] = both[0];
      state.counters["togetherBareCpuPct"] = both[1];
      state.counters["ratio"] = both[1] > 0 ? both[0] / both[1] : 0;
      // Then the bare sender alone, with the program gone: its cost and its delays, this machine's floor.
      p.stop();
      std::this_thread::sleep_for(1s);
      bare.readers()->record();
      const double barePct = cpuPcts({bare.pid()}, measure)[0];
      const clientFigures floor = bare.readers()->take();
      state.counters["bareCpuPct"] = barePct;
      state.counters["aloneRatio"] = barePct > 0 ? serverPct / barePct : 0;
      state.counters["bareDelayMsP50"] = floor.pct(0.5);
      state.counters["bareDelayMsP99"] = floor.pct(0.99);
    }
    stop = true;
    writer.join();
    ::munmap(page, 4096);
  }
}
BENCHMARK(BM_TenClientsAt60Hz)->Args({10, 30, 1, 0})->Args({100, 30, 1, 0})->Args({10, 30, 1, 40})->Args({10, 30, 0, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
