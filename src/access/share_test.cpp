// The share tunnel with a stand-in tunnel program on the search path, and the tunnel program's download
// from a loopback release area.
#include "access/share.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/jsonio.h"
#include "fake_service.h"
#include "platform/files.h"
#include "testutil.h"

namespace vt {
namespace {

using vt::test::eventually;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::fakeReply;
using test::fakeRequest;
using test::fakeService;

// Lower-case output, because ensureCloudflared compares the pin as exact text.
std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setEnv("XDG_CONFIG_HOME", home_.config());
    home_.setEnv("XDG_STATE_HOME", home_.state());
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/empty");
    home_.setEnv("FAKE_TUNNEL_DOMAIN", "tunnel.test");
    home_.setEnv("FAKE_TUNNEL_ARGS", dir_ + "/args.txt");
    home_.setEnv("FAKE_TUNNEL_MODE", std::nullopt);
    ASSERT_EQ(updateServices(json{{"tunnelDomain", "tunnel.test"}}), "");
    setShareLinkWait(45s);
  }
  void TearDown() override { stopShare(); }
  // The stand-in tunnel program first on the search path.
  void withFakeTunnel(const char* mode = nullptr) {
    fs::copy_file(std::string(VANTOR_SOURCE_DIR) + "/tests/tunnel/fake-cloudflared.sh", dir_ + "/bin/cloudflared",
                  fs::copy_options::overwrite_existing);
    home_.setEnv("PATH", dir_ + "/bin:/usr/bin:/bin");
    if (mode) home_.setEnv("FAKE_TUNNEL_MODE", mode);
  }
  // No tunnel program anywhere.
  void withoutTunnel() { home_.setEnv("PATH", dir_ + "/empty"); }
  void startInBackground() { std::thread(startShare).detach(); }
  std::string link() { return shareStatus()["link"]; }
  int starts() {
    std::ifstream f(dir_ + "/args.txt");
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }

  test::TempHome home_;
  std::string dir_ = home_.path;
};

TEST_F(Share, LinkIsReadAndAStopExpiresIt) {
  withFakeTunnel();
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); })) << shareStatus().dump();
  std::string key = shareKey();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Checks address, separator and key together, so the link has to carry the same key that
  // shareKey returns.
  EXPECT_EQ(link(), "https://quiet-fox-river-12.tunnel.test/?k=" + key);
  json st = shareStatus();
  EXPECT_TRUE(st["active"]);
  EXPECT_FALSE(st["starting"]);
  EXPECT_EQ(st["error"], "");
  std::ifstream args(dir_ + "/args.txt");
  std::string line;
  std::getline(args, line);
  // No server is started in this test, and the port expected in the forwarded address is 0.
  EXPECT_EQ(line, "tunnel --no-autoupdate --url http://localhost:0");

  stopShare();
  st = shareStatus();
  EXPECT_FALSE(st["active"]);
  EXPECT_EQ(st["link"], "");
  EXPECT_NE(shareKey(), key) << "every earlier link expires";
}

// Whichever thread locks second finds gStarting or gProc set and returns without launching
// anything.
TEST_F(Share, TwoStartsRunOneTunnel) {
  withFakeTunnel();
  std::thread a(startShare), b(startShare);
  a.join();
  b.join();
  ASSERT_TRUE(eventually([&] { return !link().empty(); }));
  // Leaves time for an unwanted second process to write its line before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts(), 1);
}

// Once an address is stored, later ones are ignored, so a link already handed out does not change
// under its user.
TEST_F(Share, TheFirstAddressIsKept) {
  withFakeTunnel("twice");
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link().rfind("https://first-link-one.tunnel.test/?k=", 0), 0u) << link();
}

// The link can only come from the line after the overlong one, which shows that skipping ends at
// the newline.
TEST_F(Share, ALineOverTheLimitIsSkippedAndReadingGoesOn) {
  withFakeTunnel("longline");
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); })) << shareStatus().dump();
  EXPECT_EQ(link().rfind("https://after-the-long-line.tunnel.test/?k=", 0), 0u) << link();
}

TEST_F(Share, NoAddressInTimeFailsAndARestartKeepsTheKey) {
  setShareLinkWait(400ms);
  withFakeTunnel("silent");
  startInBackground();
  ASSERT_TRUE(eventually([&] { return shareStatus()["error"] != ""; }));
  json st = shareStatus();
  EXPECT_EQ(st["error"], "Cloudflare did not give a link; check the internet connection and try again");
  EXPECT_FALSE(st["starting"]);
  ASSERT_TRUE(eventually([&] { return !shareStatus()["active"].get<bool>(); })) << "the silent tunnel was killed";
  std::string key = shareKey();

  home_.setEnv("FAKE_TUNNEL_MODE", "normal");
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); }));
  EXPECT_EQ(shareStatus()["error"], "");
  EXPECT_EQ(shareKey(), key) << "a link handed out before works again";
}

TEST_F(Share, AStopWhileStartingIgnoresALateAddress) {
  withFakeTunnel("late");
  const std::string pids = dir_ + "/pids.txt";
  home_.setEnv("FAKE_TUNNEL_PIDS", pids);
  startInBackground();
  ASSERT_TRUE(eventually([&] { return shareStatus()["active"].get<bool>(); }));
  std::string pid;
  ASSERT_TRUE(eventually([&] { return bool(std::getline(std::ifstream(pids) >> std::ws, pid)); }));
  stopShare();
  // The tunnel program is ended (and reaped) before it could print its address: nothing more comes.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << "the tunnel " << pid << " still runs";
  json st = shareStatus();
  EXPECT_FALSE(st["active"]);
  EXPECT_FALSE(st["starting"]);
  EXPECT_EQ(st["link"], "");
  EXPECT_EQ(st["error"], "");
}

// A tunnel that ends by itself after giving a link is not reported as an error: the link goes, the
// key stays.
TEST_F(Share, ATunnelThatEndsLeavesTheKey) {
  withFakeTunnel("exit");
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); }));
  std::string key = shareKey();
  ASSERT_TRUE(eventually([&] { return !shareStatus()["active"].get<bool>(); }));
  json st = shareStatus();
  EXPECT_EQ(st["link"], "");
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(shareKey(), key);
}

TEST_F(Share, ATunnelThatGivesNoLinkIsReportedWithItsLastLines) {
  setShareLinkWait(400ms);
  struct tunnelCase {
    const char* mode;
    std::string error;   // the status's error starts with this
    std::string shows;   // and contains this
  } cases[] = {
      // The service refused a quick tunnel: the program prints the failed request and ends.
      {"failed", "cloudflared ended before giving a link (exit status 1):\n",
       "failed to request quick Tunnel: Post \"https://api.tunnel.test/tunnel\": dial tcp"},
      // It ends at once, having printed only its greeting.
      {"quiet-exit", "cloudflared ended before giving a link:\n", "Requesting new quick Tunnel"},
      // It prints the failed request but stays up: still no link, and the wait for one runs out.
      {"failedstays", "Cloudflare did not give a link; check the internet connection and try again", ""},
  };
  withFakeTunnel();
  for (auto& c : cases) {
    stopShare();  // clears the error of the case before
    home_.setEnv("FAKE_TUNNEL_MODE", c.mode);
    startInBackground();
    ASSERT_TRUE(eventually([&] { return shareStatus()["error"] != ""; })) << c.mode << " " << shareStatus().dump();
    json st = shareStatus();
    std::string error = st["error"];
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.mode << ": " << error;
    EXPECT_NE(error.find(c.shows), std::string::npos) << c.mode << ": " << error;
    EXPECT_EQ(st["link"], "") << c.mode;
    EXPECT_FALSE(st["starting"]) << c.mode;
    ASSERT_TRUE(eventually([&] { return !shareStatus()["active"].get<bool>(); })) << c.mode;
    EXPECT_EQ(shareStatus()["error"], error) << c.mode << ": the report stays";
  }
}

TEST_F(Share, AddressPattern) {
  EXPECT_EQ(publicAddressIn("INF |  https://a-b-1.trycloudflare.com  |", "trycloudflare.com"), "https://a-b-1.trycloudflare.com");
  EXPECT_EQ(publicAddressIn("https://api.trycloudflare.com/tunnel and https://x9-z.trycloudflare.com", "trycloudflare.com"),
            "https://x9-z.trycloudflare.com");
  // Hosts that are not a quick tunnel's link, and addresses that only contain the domain.
  for (const char* line : {
           "failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: i/o timeout",
           "INF |  https://api.trycloudflare.com  |",
           "INF |  https://www.trycloudflare.com  |",
           "https://x9.trycloudflare.com",
           "https://-a.trycloudflare.com https://a-.trycloudflare.com",
           "https://a-b.trycloudflare.com.example.net",
           "https://a-b.trycloudflare.com/path",
           "https://a-b.trycloudflare.com:8443",
           "see(https://a-b.trycloudflare.com)",
       }) {
    EXPECT_EQ(publicAddressIn(line, "trycloudflare.com"), "") << line;
  }
  EXPECT_EQ(publicAddressIn("https://UPPER.trycloudflare.com", "trycloudflare.com"), "");
  EXPECT_EQ(publicAddressIn("https://.trycloudflare.com https://a.b.trycloudflare.com", "trycloudflare.com"), "");
  EXPECT_EQ(publicAddressIn("http://plain.trycloudflare.com", "trycloudflare.com"), "");
}

// The release area of the tunnel program: the build's file, after a redirect to the storage host.
class TunnelDownload : public Share {
 protected:
  void SetUp() override {
    // Runs first because it creates the folders and service settings that pin then adds to.
    Share::SetUp();
    // Sleep is named by its full path because withoutTunnel leaves only an empty folder on the
    // search path. The exec also keeps the shell from reading on into the padding.
    program_ = "#!/bin/sh\necho '2026-09-14T10:00:01Z INF |  https://downloaded-one.tunnel.test  |' >&2\nexec /bin/sleep 600\n";
    // 6 << 20 is 6291456 bytes, above the 5242880 minimum, so the script passes the size checks.
    program_ += std::string(6 << 20, '#');
    program_ += "\n";
    pin(sha256Hex(program_));
  }
  // Replaces the checksum and points the download at the loopback service, so a test can switch
  // between a wrong and a right pin.
  void pin(const std::string& sha) {
    ASSERT_EQ(updateServices(json{{"tunnelDownload", area_.base() + "/releases/latest/download/"}, {"tunnelSHA256", sha}}), "");
  }
  std::string program_;
  fakeReply reply_;
  // When set, the storage request is answered with reply_ instead of the program; the first
  // redirect still happens.
  bool custom_ = false;
  // Declared last because its handler uses the members above: they are built before the service
  // and destroyed after it.
  fakeService area_{[this](const fakeRequest& r) {
    if (r.path == "/releases/latest/download/cloudflared-linux-amd64") {
      return fakeReply::redirect(302, "/storage/cloudflared-linux-amd64?sig=1");
    }
    if (custom_) return reply_;
    if (r.path == "/storage/cloudflared-linux-amd64") {
      return fakeReply::make(200, {{"Content-Type", "application/octet-stream"}}, program_);
    }
    return fakeReply::html(404, "<html>Not Found</html>");
  }};
};

TEST_F(TunnelDownload, PinnedChecksumIsCheckedBeforeTheProgramIsMadeExecutable) {
  withoutTunnel();
  pin(std::string(64, 'a'));
  tunnelProgram p = ensureCloudflared(nullptr);
  EXPECT_EQ(p.error, "the downloaded cloudflared does not match its pinned checksum");
  EXPECT_FALSE(fs::exists(cloudflaredPath()));
  EXPECT_FALSE(fs::exists(cloudflaredPath() + ".tmp"));

  pin(sha256Hex(program_));
  p = ensureCloudflared(nullptr);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.path, cloudflaredPath());
  EXPECT_EQ(test::modeOf(p.path), 0755u);
  EXPECT_EQ(fs::file_size(p.path), program_.size());

  // It is used from then on, and the share runs it.
  area_.clear();
  startInBackground();
  ASSERT_TRUE(eventually([&] { return !link().empty(); })) << shareStatus().dump();
  EXPECT_EQ(link().rfind("https://downloaded-one.tunnel.test/?k=", 0), 0u);
  EXPECT_EQ(area_.requests().size(), 0u);
}

TEST_F(TunnelDownload, AProgramOfExactlyFiveMiBIsNotUsed) {
  withoutTunnel();
  fs::create_directories(fs::path(cloudflaredPath()).parent_path());
  // The size test is strictly greater than the minimum, so a file of exactly 5242880 bytes does
  // not count and is replaced by the download.
  std::ofstream(cloudflaredPath(), std::ios::binary) << std::string(kMinTunnelProgram, 'x');
  tunnelProgram p = ensureCloudflared(nullptr);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(area_.count("/storage/"), 1u) << "downloaded again";
}

TEST_F(TunnelDownload, BadDownloadsAreRefused) {
  withoutTunnel();
  custom_ = true;
  fakeReply cut = fakeReply::make(200, {{"Content-Type", "application/octet-stream"}}, program_);
  cut.dropAfter = 1 << 20;
  struct fault {
    fakeReply reply;
    std::string error;
  } faults[] = {
      {fakeReply::html(404, "<html>Not Found</html>"), "could not download cloudflared (HTTP 404)"},
      {fakeReply::html(503, "<html>Unavailable</html>"), "could not download cloudflared (HTTP 503)"},
      {fakeReply::make(200, {}, "#!/bin/sh\necho short\n"), "cloudflared download was incomplete"},
      {cut, "could not download cloudflared: "},
      {fakeReply::redirect(302, "/storage/cloudflared-linux-amd64"), "could not download cloudflared: too many redirects"},
  };
  for (auto& f : faults) {
    reply_ = f.reply;
    tunnelProgram p = ensureCloudflared(nullptr);
    EXPECT_EQ(p.error.rfind(f.error, 0), 0u) << p.error;
    EXPECT_FALSE(fs::exists(cloudflaredPath()));
    EXPECT_FALSE(fs::exists(cloudflaredPath() + ".tmp"));
  }
}

TEST_F(TunnelDownload, AFailedSaveAtAnyStepLeavesTheOldFileByteForByte) {
  withoutTunnel();
  // A file too small to be the program, so a download replaces it.
  const std::string old = std::string("old\0tunnel\xff", 11);
  fs::create_directories(fs::path(cloudflaredPath()).parent_path());
  std::ofstream(cloudflaredPath(), std::ios::binary) << old;
  for (auto step : {platform::writeStep::open, platform::writeStep::write, platform::writeStep::sync,
                    platform::writeStep::rename}) {
    platform::scopedWriteFault fault(platform::failStepFor(step, fs::path(cloudflaredPath()).filename().string()));
    tunnelProgram p = ensureCloudflared(nullptr);
    EXPECT_NE(p.error, "") << static_cast<int>(step);
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(readFile(cloudflaredPath()).value_or("<none>"), old) << static_cast<int>(step);
    EXPECT_FALSE(fs::exists(cloudflaredPath() + ".tmp")) << static_cast<int>(step);
  }
  tunnelProgram p = ensureCloudflared(nullptr);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(readFile(cloudflaredPath()).value_or("<none>"), program_);
}

TEST_F(TunnelDownload, AStopCancelsTheDownload) {
  withoutTunnel();
  custom_ = true;
  reply_ = fakeReply::make(200, {{"Content-Type", "application/octet-stream"}}, program_);
  reply_.trickleMs = 200;
  reply_.piece = 64 * 1024;  // about five minutes for the whole file
  startInBackground();
  ASSERT_TRUE(eventually([&] { return fs::exists(cloudflaredPath() + ".tmp"); }));
  stopShare();
  ASSERT_TRUE(eventually([&] { return !fs::exists(cloudflaredPath() + ".tmp"); })) << "the download ended";
  json st = shareStatus();
  EXPECT_FALSE(st["starting"]);
  EXPECT_FALSE(st["active"]);
  EXPECT_EQ(st["error"], "");
  EXPECT_FALSE(fs::exists(cloudflaredPath()));
}

}  // namespace
}  // namespace vt
