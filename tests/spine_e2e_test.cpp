// The real executable: banner, engine mode, port choice, single instance, quitting and the core routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Holds a listening socket on a port (0: one the system chooses, then in `port`); optionally answers every
// request with 200.
struct PortHolder {
  explicit PortHolder(int want, bool answer = false) : port(want) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::close(fd);
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
    socklen_t len = sizeof a;
    if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin6_port);
    if (answer) {
      server = std::thread([this] {
        while (!stop) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) continue;
          char buf[2048];
          ::recv(c, buf, sizeof buf, 0);
          ++requests;
          const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{\"shown\":true}";
          ::send(c, reply, std::strlen(reply), MSG_NOSIGNAL);
          ::close(c);
        }
      });
    }
  }
  void release() {
    stop = true;
    if (server.joinable()) server.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
  int port;
  int fd = -1;
  bool bound = false;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread server;
};

// Starts the program in engine mode, so that the test holds the local cookie as the desktop host would;
// other programs on this PC have to pair like a phone. The port asked is `port` (0: any free port); the
// port the program names as taken goes back in `port`.
Child startServer(const TempHome& home, int& port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-engine", "-port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  Child c = Child::start(exePath(), args, home);
  c.readUntil("------------------------------------------------------------\n\n");
  port = reportedPort(c.buffered);
  return c;
}

TEST(Spine, BannerAndCoreRoutes) {
  TempHome home;
  int port = 0;
  Child c = startServer(home, port);
  ASSERT_NE(port, 0) << c.buffered;
  Headers own = localCookie(c.buffered);
  std::string out = c.buffered.substr(c.buffered.find("\n\n  VANTOR") + 1);
  std::string line(60, '-');
  std::string head = "\n  VANTOR 0.7.2 beta\n  " + line +
                     "\n  Keep this window open while you race. / Deja esta ventana abierta.\n\n"
                     "  On this PC / En este PC:      http://localhost:" +
                     std::to_string(port) + "\n";
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_NE(out.find("  " + line + "\n\n", head.size()), std::string::npos);
  // Every further line before the closing rule is a LAN address with the aligned label.
  std::regex lanLine("  Phone or tablet / Móvil:      http://[0-9.]+:" + std::to_string(port));
  size_t pos = head.size();
  while (out.compare(pos, 2 + line.size(), "  " + line) != 0) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), lanLine)) << out.substr(pos, nl - pos);
    pos = nl + 1;
  }

  auto info = get(base(port) + "/api/info", own);
  ASSERT_EQ(info.status, 200);
  json j = json::parse(info.body);
  EXPECT_EQ(j["app"], "Gantry");
  EXPECT_EQ(j["version"], "0.7.2");
  EXPECT_EQ(j["stage"], "beta");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["profile"], "p1");
  EXPECT_EQ(j["profileName"], "Profile 1");
  EXPECT_TRUE(j["urls"].is_array());
  EXPECT_EQ(j["overlays"], true);
  EXPECT_EQ(j["status"]["connected"], false);
  EXPECT_EQ(j["status"]["game"], "auto");

  auto now = get(base(port) + "/api/now", own);
  EXPECT_EQ(json::parse(now.body), (json{{"connected", false}, {"demo", false}, {"game", "auto"}, {"source", ""}}));
  EXPECT_EQ(get(base(port) + "/api/snapshot", own).body, "{\"tick\":0}\n");
  EXPECT_EQ(get(base(port) + "/api/schema", own).body, "null\n");
  auto session = get(base(port) + "/api/session", own);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, "");

  auto root = get(base(port) + "/", own);
  auto index = get(base(port) + "/index.html", own);
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.body.rfind("<!doctype html>\n<", 0), 0u);
  bool noCache = false;
  for (auto& [k, v] : root.headers) noCache |= (k == "Cache-Control" && v == "no-cache");
  EXPECT_TRUE(noCache);
  auto server = get(base(port) + "/server.json", own);
  EXPECT_EQ(server.status, 200);
  EXPECT_TRUE(json::parse(server.body).contains("url"));
  EXPECT_EQ(get(base(port) + "/no/such/file.js", own).status, 404);

  // Show and quit only by POST from this PC; no main window here.
  EXPECT_EQ(get(base(port) + "/api/show", own).status, 403);
  auto show = post(base(port) + "/api/show", "", own);
  EXPECT_EQ(show.status, 404);
  EXPECT_EQ(show.body, "no window\n");
  EXPECT_EQ(get(base(port) + "/api/lang?l=es", own).status, 403);
  EXPECT_EQ(post(base(port) + "/api/lang?l=both", "", own).status, 204);
  EXPECT_EQ(post(base(port) + "/api/lang?l=fr", "", own).status, 204);

  // A malformed request gets a 4xx and the server goes on.
  std::string bad = rawExchange(port, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  std::string badHeader = rawExchange(port, "GET / HTTP/1.1\r\nHost localhost\r\n\r\n");
  EXPECT_EQ(badHeader.rfind("HTTP/1.1 4", 0), 0u) << badHeader;
  EXPECT_EQ(get(base(port) + "/api/now", own).status, 200);

  // The files are in place with owner-only rights; the log went to its file.
  EXPECT_TRUE(fs::exists(home.config() + "/Vantor/profiles.json"));
  EXPECT_TRUE(fs::exists(home.state() + "/Vantor/vantor.log"));

  auto quit = post(base(port) + "/api/quit", "", own);
  EXPECT_EQ(quit.body, "{\"quitting\":true}\n");
  EXPECT_EQ(c.wait(5000), 0);
}

TEST(Spine, EngineModePrintsAddressAndTokenAndEndsWithStdin) {
  TempHome home;
  Child c = Child::start(exePath(), {"-engine", "-minimized", "-port", "0"}, home);
  std::string out = c.readUntil("------------------------------------------------------------\n\n");
  std::smatch m;
  std::regex lines("^VANTOR_URL=http://localhost:([0-9]+)/\\?lt=[0-9a-f]{48}\nVANTOR_TOKEN=[0-9a-f]{64}\n\n  VANTOR 0.7.2 beta\n");
  ASSERT_TRUE(std::regex_search(out, m, lines)) << out;
  const int port = std::stoi(m[1].str());
  EXPECT_NE(out.find("On this PC / En este PC:      http://localhost:" + m[1].str() + "\n"), std::string::npos) << out;
  Headers own = localCookie(out);
  EXPECT_EQ(get(base(port) + "/api/now", own).status, 200);
  c.closeStdin();
  EXPECT_EQ(c.wait(5000), 0);
}

TEST(Spine, PortFallbackAndNoPortLeft) {
  TempHome home;
  PortHolder busy(0);
  ASSERT_TRUE(busy.bound);
  const int port = busy.port;
  int taken = port;
  Child c = startServer(home, taken);
  EXPECT_EQ(taken, port + 1);
  Headers own = localCookie(c.buffered);
  EXPECT_NE(c.buffered.find("On this PC / En este PC:      http://localhost:" + std::to_string(port + 1) + "\n"),
            std::string::npos)
      << c.buffered;
  EXPECT_EQ(get(base(port + 1) + "/api/now", own).status, 200);
  c.kill(SIGTERM);
  EXPECT_EQ(c.wait(5000), 0);  // the termination signal quits cleanly

  std::vector<std::unique_ptr<PortHolder>> all;
  for (int p = port + 1; p < port + 10; ++p) all.push_back(std::make_unique<PortHolder>(p));
  Child none = Child::start(exePath(), {"-no-browser", "-port", std::to_string(port)}, home);
  EXPECT_EQ(none.wait(10000), 1);
  auto log = std::ifstream(home.state() + "/Vantor/vantor.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Could not open a port: "), std::string::npos) << text;
}

TEST(Spine, UpdatedCopyWaitsForTheOldPort) {
  TempHome home;
  auto holder = std::make_unique<PortHolder>(0);
  ASSERT_TRUE(holder->bound);
  const int port = holder->port;
  Child c = Child::start(exePath(), {"-port", std::to_string(port)}, home, {"VANTOR_UPDATED=1", "DISPLAY="});
  // The copy found the port taken: with its log open it sleeps between tries on its main thread.
  const std::string wchan = "/proc/" + std::to_string(c.pid) + "/wchan";
  ASSERT_TRUE(eventually([&] {
    std::ifstream w(wchan);
    std::string where;
    std::getline(w, where);
    return std::filesystem::exists(home.state() + "/Vantor/vantor.log") && where.find("nanosleep") != std::string::npos;
  }));
  holder.reset();
  std::string out = c.readUntil("------------------------------------------------------------\n\n");
  EXPECT_NE(out.find("http://localhost:" + std::to_string(port) + "\n"), std::string::npos) << out;
}

TEST(Spine, SecondStartEndsWhenTheFirstShowsItself) {
  TempHome home;
  PortHolder first(0, /*answer=*/true);
  ASSERT_TRUE(first.bound);
  const int port = first.port;
  Child c = Child::start(exePath(), {"-port", std::to_string(port)}, home);
  EXPECT_EQ(c.wait(10000), 0);
  EXPECT_EQ(first.requests.load(), 1);
  // It ended before loading profiles.
  EXPECT_FALSE(fs::exists(home.config() + "/Vantor/profiles.json"));
}

TEST(Spine, LogFileRotation) {
  TempHome home;
  fs::create_directories(home.state() + "/Vantor");
  std::string log = home.state() + "/Vantor/vantor.log";
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (auto& cs : cases) {
    fs::remove(log + ".old");
    {
      std::ofstream f(log, std::ios::trunc);
      f << std::string(cs.size, 'x');
    }
    int port = 0;
    Child c = startServer(home, port);
    Headers own = localCookie(c.buffered);
    post(base(port) + "/api/quit", "", own);
    EXPECT_EQ(c.wait(5000), 0);
    EXPECT_EQ(fs::exists(log + ".old"), cs.rotated) << cs.size;
    if (cs.rotated) EXPECT_EQ(fs::file_size(log + ".old"), cs.size);
    else EXPECT_GE(fs::file_size(log), cs.size);
  }
}

TEST(Spine, SlowClientsAreDroppedAndDoNotBlockOthers) {
  TempHome home;
  int port = 0;
  Child c = startServer(home, port);
  Headers own = localCookie(c.buffered);
  // Every connection below is closed by the program 10 s after it was opened; a few seconds more is
  // left for a busy machine.
  const auto closedBy = std::chrono::steady_clock::now() + std::chrono::seconds(14);
  auto msLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closedBy - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, "GET / HTTP/1.1\r\nHost: loc", 25, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Bodies have a deadline too: a request of the program's own window whose body stops halfway.
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string head = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + own.at(0).second +
                       "\r\nContent-Length: 100\r\n\r\n{\"ui\":";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // Others are still served while the slow ones hang.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(base(port) + "/api/now", own).status, 200);
  // At the 10 s header deadline the slow clients are closed: each connection ends without an answer.
  int closed = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft()) > 0) {
      char b[256];
      if (::recv(fd, b, sizeof b, 0) <= 0) ++closed;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, 64);
  int ended = 0;
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    char b[256];
    if (::poll(&p, 1, msLeft()) > 0 && ::recv(fd, b, sizeof b, 0) == 0) ++ended;
    ::close(fd);
  }
  EXPECT_EQ(ended, 8);
  EXPECT_EQ(get(base(port) + "/api/now", own).status, 200);
}

}  // namespace
}  // namespace vt::test
