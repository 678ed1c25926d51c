// The live stream's connections against the real program: many clients at once, some of which stop reading,
// and the forms of request a stream must answer properly (HEAD, HTTP/1.0, HTTP/1.1 kept alive).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "telemetry/image.h"
#include "telemetry/image_builder.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

// A number from /proc/<pid>/status ("Threads:", "VmRSS:" in kB).
long statusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

bool connected(int port) {
  json j = json::parse(request(port, "/api/now").body, nullptr, false);
  return j.is_object() && j.value("connected", false);
}

// An image with a few single values and twenty per-car arrays, so that a client of every variable takes
// about 13 kB a frame.
struct wideImage {
  testimg::imageBuilder b;
  std::unique_ptr<shmObject> shm;
  dataEvent event;

  explicit wideImage(const ownShmNames& names) : event(names.event().c_str()) {
    b.add("Speed", kFloat).add("Gear", kInt);
    for (int i = 0; i < 20; ++i) b.add("CarIdxValue" + std::to_string(i), kDouble, 64);
    shm = std::make_unique<shmObject>(names.mem().c_str(), b.layout());
    b.attach(shm->mem());
    b.setSession("WeekendInfo:\n TrackDisplayName: Okayama\n");
  }

  void frame(int n) {
    b.begin();
    b.set("Speed", static_cast<float>(n) * 0.5f);
    b.set("Gear", n);
    for (int i = 0; i < 20; ++i) {
      for (int k = 0; k < 64; ++k) b.set("CarIdxValue" + std::to_string(i), n * 1000.123456 + k, k);
    }
    b.commit();
    event.signal();
  }
};

// A raw connection: sends `bytes`, then collects what comes back until the server closes or `wait` passes.
struct rawConnection {
  int fd = -1;
  std::string got;
  bool ended = false;

  explicit rawConnection(int ownFd) : fd(ownFd) {}
  rawConnection(int port, const std::string& bytes) {
    fd = connectTo(port);
    if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~rawConnection() {
    if (fd >= 0) ::close(fd);
  }
  // Reads until `pred` holds on what came so far, the server closes, or `wait` passes.
  template <class Pred>
  bool readUntil(Pred pred, std::chrono::milliseconds wait) {
    auto until = clk::now() + wait;
    char buf[65536];
    while (!pred(got) && !ended && clk::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return pred(got);
  }
};

std::string streamRequest(const std::string& method, const std::string& version, int port) {
  return method + " /api/stream?vars=Speed HTTP/" + version + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + cookieLine() + "\r\n";
}

TEST(StreamE2E, HeadHttp10AndKeptAliveStreams) {
  program p;

  // HEAD: the stream's headers and no body; the connection then takes the next request.
  rawConnection head(p.port(), streamRequest("HEAD", "1.1", p.port()));
  ASSERT_TRUE(head.readUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5000ms));
  EXPECT_EQ(head.got.rfind("HTTP/1.1 200", 0), 0u) << head.got;
  EXPECT_NE(head.got.find("Content-Type: text/event-stream"), std::string::npos) << head.got;
  head.readUntil([](const std::string&) { return false; }, 500ms);
  EXPECT_EQ(head.got.substr(head.got.find("\r\n\r\n") + 4), "") << "HEAD got a body";
  std::string next = "GET /api/now HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) + "\r\n" + cookieLine() +
                     "Connection: close\r\n\r\n";
  ::send(head.fd, next.data(), next.size(), MSG_NOSIGNAL);
  head.got.clear();
  head.readUntil([](const std::string&) { return false; }, 5000ms);
  EXPECT_EQ(head.got.rfind("HTTP/1.1 200", 0), 0u) << head.got;
  EXPECT_NE(head.got.find("\"connected\""), std::string::npos) << head.got;

  // HTTP/1.0 has no chunks: the events come as they are, on a connection that ends with the body.
  rawConnection old(p.port(), streamRequest("GET", "1.0", p.port()));
  ASSERT_TRUE(old.readUntil([](const std::string& s) { return s.find("event: config") != std::string::npos; }, 5000ms))
      << old.got;
  std::string headers = old.got.substr(0, old.got.find("\r\n\r\n"));
  EXPECT_EQ(headers.find("chunked"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Connection: close"), std::string::npos) << headers;
  EXPECT_EQ(old.got.substr(headers.size() + 4).rfind("retry: 2000\n\nevent: status\ndata: {", 0), 0u) << old.got;

  // HTTP/1.1: chunks, and the connection said to be kept alive.
  eventStream s(p.port(), "?vars=Speed");
  ASSERT_TRUE(s.next());
  EXPECT_NE(s.headers().find("Transfer-Encoding: chunked"), std::string::npos) << s.headers();
  EXPECT_NE(s.headers().find("Connection: keep-alive"), std::string::npos) << s.headers();
}

// The cost panel's figures: the program's own processor share and memory, its open streams, and the
// simulation's figures (none here: the demo image has no frame rate).
TEST(StreamE2E, CostFiguresOfTheProgram) {
  program p({"-demo"});
  eventStream s(p.port(), "?vars=Speed");
  ASSERT_TRUE(s.next());
  json c;
  ASSERT_TRUE(eventually([&] {
    c = json::parse(request(p.port(), "/api/cost").body, nullptr, false);
    return c.is_object() && c.value("streams", 0) == 1;
  })) << c.dump();
  EXPECT_TRUE(c["cpuPercent"].is_number()) << c.dump();
  EXPECT_GE(c["cpuPercent"].get<double>(), 0) << c.dump();
  EXPECT_GT(c["memoryBytes"].get<long long>(), 1 << 20) << c.dump();
  EXPECT_EQ(c["processes"], 1) << c.dump();
  EXPECT_GE(c["cores"].get<int>(), 1);
  EXPECT_TRUE(c["game"].contains("FrameRate") && c["game"]["FrameRate"].is_null()) << c.dump();
}

TEST(StreamE2E, StalledReadersAreClosedWithoutHoldingUpTheOthers) {
  ownShmNames names;
  wideImage img(names);
  int n = 1;
  img.frame(n);
  program p;
  ASSERT_TRUE(eventually([&] { return connected(p.port()); }, 10s));
  const long threadsBefore = statusField(p.pid(), "Threads:");

  // Five clients ask for every variable, then never read again (with a small receive buffer, so the
  // server's side fills soon).
  std::vector<int> stalled;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /api/stream?hz=60&vars=* HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                      "\r\n" + cookieLine() + "\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }

  // Fifteen clients read two variables as fast as they come, noting every frame number.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::vector<int>> seen(15);
  std::vector<std::thread> readers;
  for (int c = 0; c < 15; ++c) {
    readers.emplace_back([&, c] {
      eventStream s(p.port(), "?hz=60&vars=Speed,Gear");
      while (!stop) {
        auto e = s.next(200ms);
        if (!e || e->name != "t") continue;
        int k = json::parse(e->data)["k"];
        std::lock_guard l(mu);
        seen[static_cast<size_t>(c)].push_back(k);
      }
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return std::all_of(seen.begin(), seen.end(), [](auto& v) { return !v.empty(); });
  }));
  const long rssBefore = statusField(p.pid(), "VmRSS:");

  // 20 frames a second for 14 s: the stalled clients fill their queues within a few seconds and are closed
  // 10 s after they took their last bytes.
  long rssMost = rssBefore, threadsMost = threadsBefore;
  const int firstFrame = n + 1;
  for (auto until = clk::now() + 14s; clk::now() < until;) {
    img.frame(++n);
    std::this_thread::sleep_for(50ms);
    rssMost = std::max(rssMost, statusField(p.pid(), "VmRSS:"));
    threadsMost = std::max(threadsMost, statusField(p.pid(), "Threads:"));
  }
  const int lastFrame = n;
  // The readers take the last frame before they stop.
  eventually([&] {
    std::lock_guard l(mu);
    return std::all_of(seen.begin(), seen.end(), [&](auto& v) { return !v.empty() && v.back() == lastFrame; });
  }, 5000ms);
  stop = true;
  for (auto& r : readers) r.join();

  // Every reader got every frame the program passed on, once and in order: the same frames as every other
  // reader (a frame the program's own reader never saw, on a machine too busy to wake it in time, is
  // missing for all of them alike), and most of the frames published.
  std::set<int> passedOn;
  for (auto& v : seen) {
    for (int k : v) {
      if (k >= firstFrame) passedOn.insert(k);
    }
  }
  std::vector<int> want(passedOn.begin(), passedOn.end());
  EXPECT_GE(want.size(), static_cast<size_t>(lastFrame - firstFrame + 1) / 2);
  EXPECT_EQ(want.back(), lastFrame);
  for (size_t c = 0; c < seen.size(); ++c) {
    std::vector<int> got;
    for (int k : seen[c]) {
      if (k >= firstFrame) got.push_back(k);
    }
    EXPECT_EQ(got, want) << "reader " << c;
  }
  // No thread per client (the request workers that the burst of connections woke stay, at most 8 of
  // them, and one sender serves every stream), and memory that stays put while the stalled clients are
  // connected.
  EXPECT_LE(threadsMost - threadsBefore, 9);
  EXPECT_LT(rssMost - rssBefore, 20 * 1024) << "kB";

  // The stalled clients were closed: reading what is left ends at the end of the connection.
  for (int fd : stalled) {
    rawConnection drain(fd);
    drain.readUntil([](const std::string&) { return false; }, 10000ms);
    EXPECT_TRUE(drain.ended) << "a stalled client is still connected";
  }
  EXPECT_TRUE(connected(p.port()));
}

}  // namespace
}  // namespace vt
