// A phone on the local network, played by a network namespace with its own address, pairs with the
// real program and uses it; the program sees a LAN address, not the loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs a command without a shell's help for its arguments; returns its standard output and error.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool ok(const std::string& cmd) {
  int st = -1;
  run(cmd, &st);
  return st == 0;
}

struct Reply {
  int status = 0;
  std::string headers, body;
};

// One HTTP request with curl (never through a proxy); `prefix` runs it inside the namespace.
Reply curl(const std::string& prefix, const std::string& args) {
  std::string out = run(prefix + "curl --noproxy '*' -s -i --max-time 10 " + args);
  Reply r;
  size_t split = out.find("\r\n\r\n");
  r.headers = out.substr(0, split);
  r.body = split == std::string::npos ? "" : out.substr(split + 4);
  std::smatch m;
  if (std::regex_search(r.headers, m, std::regex("^HTTP/1\\.[01] ([0-9]{3})"))) r.status = std::stoi(m[1]);
  return r;
}

std::string header(const Reply& r, const std::string& name) {
  std::smatch m;
  if (std::regex_search(r.headers, m, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase))) return m[2];
  return {};
}

class LanAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (!ok("command -v ip") || !ok("command -v curl")) GTEST_SKIP() << "needs ip (iproute2) and curl";
    int id = static_cast<int>(getpid() % 100000);
    ns_ = "vtns" + std::to_string(id);
    host_ = "vtv" + std::to_string(id);
    peer_ = "vtp" + std::to_string(id);
    // 10.231.x.0/30, only on the veth pair made here.
    std::string net = "10.231." + std::to_string(id % 250);
    hostIP_ = net + ".1";
    phoneIP_ = net + ".2";
    if (!ok("ip netns add " + ns_)) GTEST_SKIP() << "ip netns add failed; network namespaces are not available";
    made_ = true;
    bool up = ok("ip link add " + host_ + " type veth peer name " + peer_) &&
              ok("ip link set " + peer_ + " netns " + ns_) && ok("ip addr add " + hostIP_ + "/30 dev " + host_) &&
              ok("ip link set " + host_ + " up") && ok(inNs() + "ip addr add " + phoneIP_ + "/30 dev " + peer_) &&
              ok(inNs() + "ip link set " + peer_ + " up") && ok(inNs() + "ip link set lo up");
    if (!up) GTEST_SKIP() << "could not set up the veth pair";

    home_ = std::make_unique<vt::test::TempHome>();
    dir_ = home_->path;
    startProgram();
  }

  void TearDown() override {
    if (pid_ > 0) {
      if (stdinFd_ >= 0) ::close(stdinFd_);  // the engine ends when its standard input closes
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(100000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (made_) {
      run("ip netns del " + ns_);
      run("ip link del " + host_);  // normally gone with the namespace
    }
    home_.reset();
  }

  std::string inNs() const { return "ip netns exec " + ns_ + " "; }

  void startProgram() {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("XDG_", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    env.push_back("XDG_STATE_HOME=" + dir_ + "/state");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The program names the port it took (the one asked or one of the nine above) on its VANTOR_URL line.
    std::vector<std::string> args = {VANTOR_EXE, "-engine", "-no-browser", "-port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, VANTOR_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    ASSERT_EQ(rc, 0);
    // The engine's two lines: the address with a ticket and the local cookie value.
    FILE* f = fdopen(out[0], "r");
    char line[512];
    std::string url;
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.rfind("VANTOR_URL=", 0) == 0) url = l.substr(11);
      if (l.rfind("VANTOR_TOKEN=", 0) == 0) {
        token_ = l.substr(13);
        break;
      }
    }
    // Keep reading the banner in the background so the program never blocks on a full pipe.
    std::thread([f] {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) {
      }
      fclose(f);
    }).detach();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(url, m, std::regex("^http://localhost:([0-9]+)/"))) << url;
    port_ = m[1];
    ASSERT_EQ(token_.size(), 64u);
  }

  std::string lan(const std::string& path) const { return "http://" + hostIP_ + ":" + port_ + path; }
  std::string local(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

  std::unique_ptr<vt::test::TempHome> home_;
  std::string ns_, host_, peer_, hostIP_, phoneIP_, dir_, port_, token_;
  bool made_ = false;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

TEST_F(LanAccess, PhonePairsWithThePinAndIsServed) {
  // Not paired yet: pages go to pairing, the API asks for the PIN, /api/info gives the short answer.
  Reply r = curl(inNs(), lan("/"));
  EXPECT_EQ(r.status, 302) << r.headers;
  EXPECT_EQ(header(r, "Location"), "/pair?next=%2F");
  EXPECT_EQ(header(r, "X-Frame-Options"), "SAMEORIGIN");

  r = curl(inNs(), lan("/api/now"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"pair this device with the PIN shown on the PC\"}\n");

  r = curl(inNs(), lan("/api/info"));
  ASSERT_EQ(r.status, 200) << r.body;
  json info = json::parse(r.body);
  EXPECT_EQ(info["app"], "Gantry");
  EXPECT_EQ(info["pair"], true);
  EXPECT_EQ(info.size(), 5u) << info.dump();

  r = curl(inNs(), lan("/pair?next=%2F"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Pair / Emparejar"), std::string::npos);

  // The PIN as the PC shows it (this PC, with the local cookie of the program's own windows).
  r = curl("", "-b gn_lt=" + token_ + " " + local("/api/devices"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string pin = json::parse(r.body)["pin"];
  std::string wrong = pin == "000000" ? "000001" : "000000";

  r = curl(inNs(), "-H 'Content-Type: application/json' -d '{\"pin\":\"" + wrong + "\",\"name\":\"\"}' " + lan("/api/pair"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"wrong PIN\"}\n");

  // A cross-site post is refused before the PIN is looked at.
  r = curl(inNs(), "-H 'Origin: http://evil.example.com' -d '{\"pin\":\"" + pin + "\"}' " + lan("/api/pair"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "blocked: request from another website\n");

  r = curl(inNs(), "-H 'Origin: http://" + hostIP_ + ":" + port_ + "' -A 'Mozilla/5.0 (Linux; Android 14)' -d '{\"pin\":\"" +
                       pin + "\",\"name\":\"\"}' " + lan("/api/pair"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::smatch m;
  std::string setCookie = header(r, "Set-Cookie");
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("^gn_dev=([0-9a-f]{64});"))) << setCookie;
  std::string dev = m[1];

  r = curl(inNs(), "-b gn_dev=" + dev + " " + lan("/api/now"));
  EXPECT_EQ(r.status, 200) << r.body;
  r = curl(inNs(), "-b gn_dev=" + dev + " " + lan("/api/info"));
  EXPECT_TRUE(json::parse(r.body).contains("urls"));
  r = curl(inNs(), "-b gn_dev=" + dev + " " + lan("/api/devices"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only from this PC\n");

  r = curl("", "-b gn_lt=" + token_ + " " + local("/api/devices"));
  json list = json::parse(r.body);
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["name"], "Android");
  EXPECT_NE(list["pin"], pin) << "a new PIN after pairing";

  std::ifstream in(dir_ + "/config/Vantor/paired.json", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(stored.find(dev), std::string::npos);
}

}  // namespace
