// The real program's server under hostile load: bursts of connections, bodies that are never finished or too
// large, malformed framing. Thread counts come from /proc/<pid>/status.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "e2e_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

long threadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// Sends `bytes` on a fresh connection and returns what comes back within `wait` (until the server closes;
// `closed` tells whether it did).
std::string exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = 5000ms,
                     bool* closed = nullptr) {
  if (closed) *closed = false;
  int s = connectTo(port);
  if (s < 0) return {};
  ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  auto until = clk::now() + wait;
  char buf[4096];
  while (clk::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

// A connection that sent its header lines (and maybe part of a body) and now waits.
struct heldRequest {
  int fd = -1;
  heldRequest(int port, const std::string& head) : fd(connectTo(port)) {
    if (fd >= 0) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~heldRequest() {
    if (fd >= 0) ::close(fd);
  }
  heldRequest(const heldRequest&) = delete;
  heldRequest& operator=(const heldRequest&) = delete;
  // What arrived within `wait`; "" when nothing came.
  std::string answer(std::chrono::milliseconds wait) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    return got;
  }
};

std::string postHead(int port, size_t length, bool cookie) {
  return "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (cookie ? cookieLine() : std::string()) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(ServerLimits, BurstsOfConnectionsLeaveNoThreadsBehind) {
  program p;
  ASSERT_EQ(request(p.port(), "/api/now").status, 200);
  const long atStart = threadsOf(p.pid());
  std::atomic<bool> bursting{true};
  std::atomic<long> most{0};
  std::thread watch([&] {
    while (bursting) {
      most = std::max(most.load(), threadsOf(p.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int round = 0; round < 4; ++round) {
    // Unpaired callers (no local cookie) in the first rounds, the program's own windows in the others.
    std::string req = "GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (round >= 2 ? cookieLine() : std::string()) +
                      "Connection: close\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
      int s = connectTo(p.port());
      if (s >= 0) fds.push_back(s);
    }
    for (int s : fds) ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    int answered = 0;
    for (int s : fds) {
      std::string got;
      char buf[2048];
      for (;;) {
        pollfd pl{s, POLLIN, 0};
        if (::poll(&pl, 1, 10000) <= 0) break;
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.rfind(round >= 2 ? "HTTP/1.1 200" : "HTTP/1.1 401", 0) == 0) ++answered;
      ::close(s);
    }
    EXPECT_EQ(answered, static_cast<int>(fds.size())) << "round " << round;
    // The pool keeps at most eight idle workers once the burst is over.
    EXPECT_TRUE(eventually([&] { return threadsOf(p.pid()) <= atStart + 8; }, 5s))
        << "round " << round << ": " << threadsOf(p.pid()) << " threads, " << atStart << " at start";
  }
  bursting = false;
  watch.join();
  // Never more workers than the ceiling of 32 at once; the rest waited their turn.
  EXPECT_LE(most.load(), atStart + 32) << atStart << " threads at start";
}

TEST(ServerLimits, BodiesAreJudgedOnTheirHeadersAndHeldWithinLimits) {
  program p;
  // An unpaired caller announcing a large body is refused at once, without the body being read.
  heldRequest stranger(p.port(), postHead(p.port(), 60u << 20, false));
  std::string refused = stranger.answer(5000ms);
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  EXPECT_NE(refused.find("pair this device"), std::string::npos) << refused;

  // A declared size over the limit is 413, also for the program's own windows.
  std::string big = exchange(p.port(), postHead(p.port(), 100u << 20, true));
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;

  // Bodies in flight share a memory budget: two of 63 MB are read, a third must wait for room.
  auto first = std::make_unique<heldRequest>(p.port(), postHead(p.port(), 63u << 20, true));
  heldRequest second(p.port(), postHead(p.port(), 63u << 20, true));
  EXPECT_EQ(first->answer(300ms), "");
  EXPECT_EQ(second.answer(300ms), "");
  std::string third = exchange(p.port(), postHead(p.port(), 63u << 20, true));
  EXPECT_EQ(third.rfind("HTTP/1.1 503", 0), 0u) << third;
  // A connection that goes away gives its share back.
  first.reset();
  EXPECT_TRUE(eventually([&] {
    heldRequest again(p.port(), postHead(p.port(), 63u << 20, true));
    return again.answer(200ms).empty();
  }, 5s));

  // A small body still goes through while the large ones wait.
  reply ok = request(p.port(), "/api/config", "POST", "{}");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(ServerLimits, MalformedFramingGetsAnAnswer) {
  program p;
  std::string port = std::to_string(p.port());
  // A request the next one hides in, were the first taken to end early.
  const std::string hidden = "GET /api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieLine() + "\r\n";
  const std::string config = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieLine();
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"bad chunk size", config + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"two Host lines", "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: rebind.example\r\n" +
                             cookieLine() + "\r\n", 400},
      {"chunked not the last coding", config + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400},
      {"chunked twice", config + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + hidden, 400},
      {"a coding that is not chunked", config + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}" + hidden, 400},
      {"an unknown coding with a length", config + "Transfer-Encoding: xchunked\r\nContent-Length: " +
                                               std::to_string(hidden.size()) + "\r\n\r\n" + hidden, 501},
      {"an unknown coding before chunked", config + "Transfer-Encoding: foo, chunked\r\n\r\n0\r\n\r\n" + hidden, 501},
      {"HTTP/1.1 without Host", "GET /api/now HTTP/1.1\r\n" + cookieLine() + "\r\n", 400},
      {"an absolute target naming another host", "GET http://evil.example/api/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                     cookieLine() + "\r\n", 400},
      {"an absolute target naming a host that is refused",
       "GET http://evil.example/api/now HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n" + cookieLine() + "\r\n",
       403},
  };
  for (auto& c : cases) {
    bool closed = false;
    std::string got = exchange(p.port(), c.bytes, 5000ms, &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << got;
    // One answer, and the connection ends with it: nothing after it is read as a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": " << got;
    EXPECT_TRUE(closed) << c.what;
  }
  // The same target with its own host as Host is served.
  std::string own = exchange(p.port(), "GET http://127.0.0.1:" + port + "/api/now HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                           "\r\nConnection: close\r\n" + cookieLine() + "\r\n");
  EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
  // A chunked body that is well formed is read.
  std::string chunked = exchange(p.port(), "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieLine() +
                                               "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200", 0), 0u) << chunked;
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace vt
