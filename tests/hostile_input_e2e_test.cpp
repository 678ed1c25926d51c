// The real program against hostile or careless input: settings bodies nested without end or that are no
// record at all, a simulation memory that shrinks, stops or is made anew, PIN guesses from many addresses,
// host names that rebind to this PC, and option values out of range.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "platform/platform.h"
#include "telemetry/image_builder.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

constexpr const char* kMem = "/IRSDKMemMapFileName";

std::string fileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

json nowOf(int port) { return json::parse(request(port, "/api/now").body, nullptr, false); }

TEST(HostileInput, SettingsBodiesThatAreNoRecordAreRefused) {
  program p;
  reply stored = request(p.port(), "/api/config", "POST", R"({"alpha": 200, "ui": {"theme": "dark"}})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto settings = p.dir() / "config/Vantor/profiles/p1/settings.json";
  const std::string before = fileText(settings);
  ASSERT_NE(before.find("dark"), std::string::npos) << settings;

  std::string deep = R"({"ui":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"nesting 100,000 deep", deep},
      {"null", "null"},
      {"a record with a NUL byte after it", std::string("{}\0{\"alpha\":40}", 15)},
      {"two values", "{} {}"},
  };
  for (auto& c : cases) {
    reply r = request(p.port(), "/api/config", "POST", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, "bad settings\n") << c.what;
  }
  ASSERT_TRUE(p.running());
  EXPECT_EQ(fileText(settings), before) << "a refused body changed the stored settings";
  json cfg = json::parse(request(p.port(), "/api/config").body)["config"];
  EXPECT_EQ(cfg["alpha"], 200);
}

// A simulation image in shared memory with a session naming its track.
struct simImage {
  testimg::imageBuilder b;
  std::unique_ptr<shmObject> shm;

  explicit simImage(const std::string& track) {
    b.add("Speed", kFloat).add("Gear", kInt).add("CarIdxLap", kInt, 64);
    shm = std::make_unique<shmObject>(kMem, b.layout());
    b.attach(shm->mem());
    b.setSession("WeekendInfo:\n TrackDisplayName: " + track + "\n");
    frame();
  }
  void frame() {
    b.begin();
    b.set("Speed", 10.0f);
    b.commit();
  }
};

TEST(HostileInput, SimulationMemoryThatShrinksDoesNotEndTheProgram) {
  imageLock lock;
  simImage sim("Okayama");
  program p;
  ASSERT_TRUE(eventually([&] { return nowOf(p.port()).value("connected", false); }, 10s));
  // Cut the object down to its first page under the program's mapping; its next reads of the value
  // buffers lie beyond the new end.
  ASSERT_EQ(::truncate("/dev/shm/IRSDKMemMapFileName", 4096), 0);
  // The reader sees the object shrink (it says so in the log) and lets its mapping go.
  const auto logPath = p.dir() / "state" / "Vantor" / "vantor.log";
  EXPECT_TRUE(eventually([&] { return fileText(logPath).find("iRacing memory changed size") != std::string::npos; }, 10s))
      << fileText(logPath);
  ASSERT_TRUE(p.running()) << "the program ended reading the shrunken memory";

  // The object made whole again under the same name is read again.
  sim.shm->unlink();
  simImage again("Suzuka");
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop) {
      again.frame();
      std::this_thread::sleep_for(16ms);
    }
  });
  EXPECT_TRUE(eventually([&] {
    json now = nowOf(p.port());
    return now.value("connected", false) && now.value("track", "") == "Suzuka";
  }, 10s)) << nowOf(p.port()).dump();
  stop = true;
  frames.join();
  EXPECT_TRUE(p.running());
}

TEST(HostileInput, SimulationMemoryThatStopsOrIsMadeAnewIsFollowed) {
  imageLock lock;
  auto sim = std::make_unique<simImage>("Okayama");
  program p;
  ASSERT_TRUE(eventually([&] { return nowOf(p.port()).value("connected", false); }, 10s));
  // The game hangs: its memory still says connected, but the tick stands still.
  EXPECT_TRUE(eventually([&] { return !nowOf(p.port()).value("connected", true); }, 9s))
      << "a tick that stood still for seconds still counts as connected";

  // The bridge restarts and makes the memory anew under the same name; the old one is gone.
  sim->shm->unlink();
  simImage fresh("Suzuka");
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop) {
      fresh.frame();
      std::this_thread::sleep_for(16ms);
    }
  });
  EXPECT_TRUE(eventually([&] {
    json now = nowOf(p.port());
    return now.value("connected", false) && now.value("track", "") == "Suzuka";
  }, 10s)) << nowOf(p.port()).dump();
  stop = true;
  frames.join();
}

// One POST /api/pair from a given loopback address.
reply pairFrom(int port, const std::string& from, const std::string& pin) {
  reply r;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return r;
  }
  std::string body = json{{"pin", pin}, {"name", ""}}.dump();
  std::string req = "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    pollfd pl{s, POLLIN, 0};
    if (::poll(&pl, 1, 5000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  if (raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

TEST(HostileInput, PinGuessesFromManyAddressesAreLimitedTogether) {
  program p;
  auto pin = [&] { return json::parse(request(p.port(), "/api/devices").body)["pin"].get<std::string>(); };
  const std::string first = pin();
  const std::string wrong = first == "000000" ? "000001" : "000000";
  // Two guesses from each of five addresses: each address stays under its own limit of five.
  for (int a = 2; a <= 6; ++a) {
    for (int k = 0; k < 2; ++k) {
      reply r = pairFrom(p.port(), "127.0.0." + std::to_string(a), wrong);
      ASSERT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body, "{\"error\":\"wrong PIN\"}\n");
    }
  }
  // Ten wrong PINs from anywhere: the PIN shown on the PC is a new one, and even the right PIN waits.
  const std::string next = pin();
  EXPECT_NE(next, first);
  reply right = pairFrom(p.port(), "127.0.0.7", next);
  EXPECT_EQ(right.status, 403);
  EXPECT_EQ(right.body, "{\"error\":\"too many wrong PINs: wait 5 minutes\"}\n");
}

TEST(HostileInput, RebindingNamesAreRefused) {
  std::string me = platform::thisComputer().name;
  if (me.empty()) GTEST_SKIP() << "this machine has no host name";
  program p;
  for (const std::string& host : {me + ".attacker.example", me + ".attacker.example:" + std::to_string(p.port())}) {
    for (const char* path : {"/api/info", "/api/pair", "/api/show"}) {
      int s = connectTo(p.port());
      ASSERT_GE(s, 0);
      std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + cookieLine() +
                        "Connection: close\r\n\r\n";
      ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[512] = {};
      pollfd pl{s, POLLIN, 0};
      ssize_t n = ::poll(&pl, 1, 5000) > 0 ? ::recv(s, buf, sizeof buf - 1, 0) : 0;
      ::close(s);
      std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
      EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << host << path << ": " << got;
      EXPECT_NE(got.find("blocked: unknown host name"), std::string::npos) << host << path;
    }
  }
  // The plain name is still this PC.
  int s = connectTo(p.port());
  std::string req = "GET /api/now HTTP/1.1\r\nHost: " + me + "\r\n" + cookieLine() + "Connection: close\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  pollfd pl{s, POLLIN, 0};
  if (::poll(&pl, 1, 5000) > 0) ::recv(s, buf, sizeof buf - 1, 0);
  ::close(s);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
}

// Runs the program with `args` and returns its exit status (-1 when it did not end within 10 s).
int exitStatusOf(const std::vector<std::string>& args, std::string* err = nullptr) {
  auto dir = std::filesystem::temp_directory_path() / ("vantor-opts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string errFile = (dir / "stderr").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::unsetenv("VANTOR_UPDATED");
    std::vector<std::string> all = {VANTOR_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 10s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
    return -1;
  }
  if (err) *err = fileText(errFile);
  std::filesystem::remove_all(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostileInput, OptionValuesOutOfRangeAreBadValues) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-engine", "-port", "70000"},
           {"-engine", "-port", "65536"},
           {"-engine", "-port=-1"},
           {"-engine", "-demo", "-demo-rate", "1e300"},
           {"-engine", "-demo", "-demo-rate", "0"},
       }) {
    std::string err;
    EXPECT_EQ(exitStatusOf(args, &err), 2) << args[1] << " " << args.back();
    EXPECT_NE(err.find("invalid value"), std::string::npos) << err;
    EXPECT_NE(err.find("Usage of "), std::string::npos) << err;
  }
}

// Holds a port on all interfaces, as another program would.
struct heldPort {
  int fd = -1;
  explicit heldPort(int port) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~heldPort() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(HostileInput, PortFallbackStopsAtTheLastPort) {
  heldPort a(65534), b(65535);
  if (a.fd < 0 || b.fd < 0) GTEST_SKIP() << "ports 65534 and 65535 are not free here";
  // Both ports the fallback may try are taken: no port, rather than one past the last.
  EXPECT_EQ(exitStatusOf({"-engine", "-port", "65534"}), 1);
}

}  // namespace
}  // namespace vt
