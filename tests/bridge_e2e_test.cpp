// Games under Wine, end to end: a stand-in simulation (a Windows program of ours) publishes its memory in
// a Wine prefix, the bridge republishes it under /dev/shm, and the real program (not in demo mode) shows the
// game as connected, serves its values and streams each update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "online/account.h"
#include "platform/procs.h"
#include "telemetry/image.h"
#include "telemetry/lmu_source.h"
#include "telemetry/simpages_test.h"
#include "wine_support.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Folders for the program under test, whose account store this test process fills first with a signed-in
// administrator through the store's own code (work-in-progress games are offered only then).
struct adminHome {
  test::TempHome home;
  adminHome() {
    // A first start makes the profile list first: on a first start the program moves an "account.json"
    // it finds in the data folder into the new profile.
    {
      test::Child first = test::Child::start(test::exePath(), {"-engine", "-port", "0"}, home);
      first.readUntil("VANTOR_TOKEN=", 20000);
      first.closeStdin();
      if (first.wait(5000) < 0) first.kill();
    }
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
    ::setenv("XDG_STATE_HOME", home.state().c_str(), 1);
    loadVT();
    std::lock_guard lock(accountMu());
    accountLocked().token = "test-session";
    accountLocked().admin = true;
    EXPECT_EQ(saveAccountLocked(), "");
  }
};

// The program in engine mode (not the demo).
struct vantor {
  test::Child c;
  int port = 0;

  explicit vantor(const adminHome& h) {
    const test::TempHome& home = h.home;
    c = test::Child::start(test::exePath(), {"-engine", "-port", "0"}, home);
    const std::string out = c.readUntil("VANTOR_TOKEN=", 20000);
    port = test::reportedPort(out);
    c.readUntil("\n", 2000);
    const size_t at = c.buffered.find("VANTOR_TOKEN=");
    if (at != std::string::npos) {
      e2e::ownCookie() = "gn_lt=" + c.buffered.substr(at + 13, c.buffered.find('\n', at) - at - 13);
    }
  }
  ~vantor() {
    c.closeStdin();
    if (c.wait(5000) < 0) c.kill();
  }
  json get(const std::string& target) {
    e2e::reply r = e2e::request(port, target);
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  }
  bool connectedTo(const std::string& source) {
    return e2e::eventually(
        [&] {
          json now = get("/api/now");
          // Connected first, then the session text (car and track) follows in the next moment.
          return now.is_object() && now.value("connected", false) && now.value("source", "") == source &&
                 now["track"].is_string();
        },
        25000ms);
  }
};

// What the program saw, for a failure's message: its log and the published names.
std::string diagnosis(const adminHome& h) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.home.state())) {
    if (e.path().filename().string().rfind("vantor.log", 0) == 0) {
      std::ifstream f(e.path());
      out += e.path().string() + ":\n";
      out.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.home.path)) {
    if (e.path().string().find("/wine") == std::string::npos) out += " {" + e.path().string() + "}";
  }
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) out += " " + e.path().filename().string();
  for (const std::string& n : platform::processNames()) {
    if (n.find(".exe") != std::string::npos) out += " [" + n + "]";
  }
  return out;
}

std::vector<uint8_t> fixture() {
  std::ifstream f(std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Waits for the `t` event whose value of the first field passes `want`; the others are skipped.
template <class Want>
std::optional<json> nextT(e2e::eventStream& s, Want want, std::chrono::milliseconds wait = 5000ms) {
  const auto until = clk::now() + wait;
  while (clk::now() < until) {
    auto e = s.nextNamed("t", std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()));
    if (!e) return std::nullopt;
    json t = json::parse(e->data, nullptr, false);
    if (t.is_object() && want(t)) return t;
  }
  return std::nullopt;
}

// A stand-in ACC (a program with ACC's process name) with its three pages; null when it did not start.
std::unique_ptr<wine::fakeGame> startACC(const wine::prefix& pfx) {
  simpages::acFrame f;
  f.t = 12.5;
  simpages::acPages pg = simpages::makeACPages(true, f, 2);
  const std::string dir = pfx.home().path;
  writeFile(dir + "/physics.bin", pg.physics.b);
  writeFile(dir + "/graphics.bin", pg.graphics.b);
  writeFile(dir + "/static.bin", pg.statics.b);
  auto sim = std::make_unique<wine::fakeGame>(pfx, "AC2-Win64-Shipping.exe");
  if (!sim->ready()) return nullptr;
  for (const char* page : {"physics", "graphics", "static"}) {
    const std::string name = std::string("Local\\acpmf_") + page;
    if (sim->cmd("map " + name + " 4096") != "ok") return nullptr;
    if (sim->cmd("file " + name + " 0 " + wine::zPath(dir + "/" + page + ".bin")).substr(0, 2) != "ok") return nullptr;
  }
  return sim;
}

TEST(BridgeUnderWine, GamesReachTheProgram) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<uint8_t> ibt = fixture();
  if (ibt.empty()) GTEST_SKIP() << "fixture spielberg-testing.ibt is not there";
  e2e::imageLock lock;  // the shared-memory names are one per machine
  adminHome home;
  wine::prefix pfx;
  ASSERT_TRUE(pfx.ok()) << "wineboot failed";
  wine::bridge br(pfx, {"--verbose"});

  // ---- iRacing: the first sample of a real recording, ticked by the stand-in ----
  {
    SCOPED_TRACE("iRacing");
    // The file reads as an image with one value buffer: its header, variable headers, session text and the
    // first sample, which starts at the first slot's offset.
    std::span<const uint8_t> img(ibt);
    imageHeader h;
    ASSERT_EQ(readHeader(img, h), "");
    const size_t size = static_cast<size_t>(h.slots[0].offset) + static_cast<size_t>(h.bufLen);
    const std::string file = pfx.home().path + "/frame.bin";
    writeFile(file, std::vector<uint8_t>(ibt.begin(), ibt.begin() + static_cast<long>(size)));
    std::vector<VarHeader> vars;
    ASSERT_EQ(readVarHeaders(img, h, vars), "");
    std::vector<uint8_t> buf;
    size_t len = 0;
    int32_t tick = 0;
    ASSERT_TRUE(latestBuffer(img.first(size), buf, len, tick));

    wine::fakeGame sim(pfx);
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.cmd("map Local\\IRSDKMemMapFileName " + std::to_string(size)), "ok");
    ASSERT_EQ(sim.cmd("file Local\\IRSDKMemMapFileName 0 " + wine::zPath(file)), "ok " + std::to_string(size));
    ASSERT_EQ(sim.cmd("event Local\\IRSDKDataValidEvent"), "ok");
    ASSERT_TRUE(wine::waitForPath("/dev/shm/IRSDKMemMapFileName", true, 10000)) << "the bridge published nothing";

    vantor v(home);
    ASSERT_TRUE(v.connectedTo("iracing")) << v.get("/api/now").dump();
    json now = v.get("/api/now");
    EXPECT_EQ(now["track"], "Red Bull Ring \xc2\xb7 Grand Prix");
    json snap = v.get("/api/snapshot");
    EXPECT_EQ(snap["tick"], tick);
    for (const VarHeader& var : vars) EXPECT_EQ(snap[var.name], decodeValue(var, buf.data(), len)) << var.name;

    // Each tick of the game reaches the stream.
    e2e::eventStream s(v.port, "?hz=60&vars=Speed");
    ASSERT_TRUE(s.ok());
    for (int i = 1; i <= 5; ++i) {
      ASSERT_EQ(sim.cmd("tick Local\\IRSDKMemMapFileName 48 Local\\IRSDKDataValidEvent"), "ok");
      auto t = nextT(s, [&](const json& j) { return j["k"] == tick + i; });
      ASSERT_TRUE(t) << "tick " << tick + i << " did not reach the stream";
      EXPECT_EQ((*t)["v"][0], snap["Speed"]);
    }

    // The game goes away: the bridge marks its copy "not connected" and removes it.
    ASSERT_EQ(sim.cmd("unmap Local\\IRSDKMemMapFileName"), "ok");
    EXPECT_TRUE(wine::waitForPath("/dev/shm/IRSDKMemMapFileName", false, 5000));
    EXPECT_TRUE(e2e::eventually([&] { return v.get("/api/now").value("connected", true) == false; }, 5000ms));
  }

  // ---- ACC: the three pages, from a program with ACC's process name ----
  {
    SCOPED_TRACE("ACC");
    std::unique_ptr<wine::fakeGame> acc = startACC(pfx);
    ASSERT_TRUE(acc);
    wine::fakeGame& sim = *acc;
    ASSERT_TRUE(wine::waitForPath("/dev/shm/acpmf_static", true, 10000));
    // The game updates its pages: the physics packet number moves 60 times a second.
    ASSERT_EQ(sim.cmd("auto Local\\acpmf_physics 0 - 60"), "ok");

    vantor v(home);
    ASSERT_TRUE(v.connectedTo("acc")) << v.get("/api/now").dump() << "\n" << diagnosis(home);
    json now = v.get("/api/now");
    EXPECT_EQ(now["track"], "Red Bull Ring");
    EXPECT_EQ(now["car"], "Porsche 992 Gt3 R");
    json snap = v.get("/api/snapshot");
    EXPECT_NEAR(snap["Speed"].get<double>(), 160 / 3.6, 1e-4);
    EXPECT_EQ(snap["Gear"], 4);
    EXPECT_EQ(snap["PlayerCarIdx"], 1);

    e2e::eventStream s(v.port, "?hz=60&vars=Speed");
    ASSERT_TRUE(s.ok());
    for (int i = 1; i <= 3; ++i) {
      const double kmh = 100 + 10 * i;
      ASSERT_EQ(sim.cmd("f32 Local\\acpmf_physics 28 " + std::to_string(kmh)), "ok");
      ASSERT_EQ(sim.cmd("auto Local\\acpmf_physics 0 - 60"), "ok");
      auto t = nextT(s, [&](const json& j) { return std::fabs(j["v"][0].get<double>() - kmh / 3.6) < 1e-3; });
      EXPECT_TRUE(t) << "speed " << kmh << " did not reach the stream";
    }
  }

  // ---- Le Mans Ultimate: one block ----
  {
    SCOPED_TRACE("LMU");
    simpages::lmuFrame f;
    simpages::page block = simpages::makeLMUBlock(f);
    const std::string file = pfx.home().path + "/lmu.bin";
    writeFile(file, block.b);
    wine::fakeGame sim(pfx);
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.cmd("map LMU_Data " + std::to_string(block.b.size())), "ok");
    ASSERT_EQ(sim.cmd("file LMU_Data 0 " + wine::zPath(file)), "ok " + std::to_string(block.b.size()));
    ASSERT_TRUE(wine::waitForPath("/dev/shm/LMU_Data", true, 10000));
    // The game's session clock runs: counting up the low half of its bits moves it by a hair each time.
    ASSERT_EQ(sim.cmd("auto LMU_Data 1700 - 60"), "ok");

    vantor v(home);
    ASSERT_TRUE(v.connectedTo("lmu")) << v.get("/api/now").dump();
    json now = v.get("/api/now");
    EXPECT_EQ(now["track"], "Circuit de la Sarthe");
    EXPECT_EQ(now["car"], "Ferrari 499P");
    json snap = v.get("/api/snapshot");
    EXPECT_EQ(snap["PlayerCarPosition"], 2);
    EXPECT_EQ(snap["Gear"], 5);

    e2e::eventStream s(v.port, "?hz=60&vars=SessionTime");
    ASSERT_TRUE(s.ok());
    for (int i = 1; i <= 3; ++i) {
      const double t = f.sessionTime + i;
      ASSERT_EQ(sim.cmd("f64 LMU_Data 1700 " + std::to_string(t)), "ok");
      auto ev = nextT(s, [&](const json& j) { return j["v"][0] == t; });
      EXPECT_TRUE(ev) << "session time " << t << " did not reach the stream";
    }
    // A block that loses its field (back to the menus) is "not connected".
    ASSERT_EQ(sim.cmd("i32 LMU_Data 1736 0"), "ok");
    EXPECT_TRUE(e2e::eventually([&] { return v.get("/api/now").value("connected", true) == false; }, 5000ms));

    // Back on track; then the game quits after the bridge has checked on it a few times, and ACC is
    // started: its copy goes, and the program, choosing the game by itself, finds ACC.
    ASSERT_EQ(sim.cmd("file LMU_Data 0 " + wine::zPath(file)), "ok " + std::to_string(block.b.size()));
    ASSERT_TRUE(v.connectedTo("lmu")) << v.get("/api/now").dump();
    br.output();  // all it said so far, so that the checks counted below come after this point
    const int checks = br.count("Le Mans Ultimate still there");
    ASSERT_TRUE(br.said("Le Mans Ultimate still there", checks + 2, 30000)) << br.output();
    ASSERT_TRUE(sim.close());
    std::unique_ptr<wine::fakeGame> acc = startACC(pfx);
    ASSERT_TRUE(acc);
    ASSERT_EQ(acc->cmd("auto Local\\acpmf_physics 0 - 60"), "ok");  // a running game's packet number moves
    EXPECT_TRUE(wine::waitForPath("/dev/shm/LMU_Data", false, 10000)) << br.output();
    EXPECT_TRUE(v.connectedTo("acc")) << v.get("/api/now").dump() << "\n" << diagnosis(home) << "\n" << br.output();
  }

  // Stopping the bridge removes what it published.
  EXPECT_EQ(br.stop(), 0);
  for (const char* n : {"IRSDKMemMapFileName", "acpmf_physics", "acpmf_graphics", "acpmf_static", "LMU_Data"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string("/dev/shm/") + n)) << n;
  }
}

// ---- Le Mans Ultimate through the bridge alone: each case has a Wine prefix of its own (so the game's
// named objects are its own) and has the bridge publish into a folder of its own instead of /dev/shm ----

constexpr size_t kLMUEntriesOff = 1736;  // the block's count of scoring entries: 0 reads as "no session"

// A file the bridge publishes, mapped read-only the way the Linux side maps it.
struct published {
  int fd = -1;
  const uint8_t* data = nullptr;
  size_t size = 0;

  explicit published(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    data = static_cast<const uint8_t*>(p);
    size = static_cast<size_t>(st.st_size);
  }
  ~published() {
    if (data) ::munmap(const_cast<uint8_t*>(data), size);
    if (fd >= 0) ::close(fd);
  }
  int32_t i32(size_t off) const {
    int32_t v = 0;
    if (data && off + 4 <= size) {
      v = __atomic_load_n(reinterpret_cast<const int32_t*>(data + off), __ATOMIC_ACQUIRE);
    }
    return v;
  }
};

// A prefix, a folder for what the bridge publishes, and a stand-in Le Mans Ultimate with its block.
struct lmuCase {
  wine::prefix pfx;
  std::string dir, copy;
  lmuCase() : dir(pfx.home().path + "/shm"), copy(dir + "/LMU_Data") { std::filesystem::create_directories(dir); }
  // Starts a stand-in that publishes a block with a session on track.
  std::unique_ptr<wine::fakeGame> startGame() {
    simpages::lmuFrame f;
    simpages::page block = simpages::makeLMUBlock(f);
    const std::string file = pfx.home().path + "/lmu.bin";
    writeFile(file, block.b);
    auto sim = std::make_unique<wine::fakeGame>(pfx);
    if (!sim->ready()) return nullptr;
    if (sim->cmd("map LMU_Data " + std::to_string(block.b.size())) != "ok") return nullptr;
    if (sim->cmd("file LMU_Data 0 " + wine::zPath(file)) != "ok " + std::to_string(block.b.size())) return nullptr;
    return sim;
  }
  std::vector<std::string> bridgeArgs(bool verbose = false) const {
    std::vector<std::string> a{"--dir", wine::zPath(dir)};
    if (verbose) a.push_back("--verbose");
    return a;
  }
};

TEST(BridgeUnderWine, ClosedLMUIsWithdrawn) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  lmuCase c;
  ASSERT_TRUE(c.pfx.ok()) << "wineboot failed";
  auto sim = c.startGame();
  ASSERT_TRUE(sim);
  wine::bridge br(c.pfx, c.bridgeArgs(true));
  ASSERT_TRUE(wine::waitForPath(c.copy, true, 20000)) << "the bridge published nothing: " << br.output();
  published seen(c.copy);
  ASSERT_TRUE(e2e::eventually([&] { return seen.i32(kLMUEntriesOff) > 0; })) << "the copy holds no session";
  // The game runs on while the bridge checks on it a few times.
  ASSERT_TRUE(br.said("Le Mans Ultimate still there", 2, 30000)) << br.output();

  // The game quits: the copy says "no session" and its name goes, which is how the Linux side learns
  // that the source is lost.
  ASSERT_TRUE(sim->close());
  EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists(c.copy); }, 10000ms))
      << "the copy outlived the game: " << br.output();
  EXPECT_EQ(seen.i32(kLMUEntriesOff), 0);

  // The game comes back: so does its copy.
  sim = c.startGame();
  ASSERT_TRUE(sim);
  EXPECT_TRUE(wine::waitForPath(c.copy, true, 20000)) << br.output();
}

TEST(BridgeUnderWine, LMUChecksKeepNoHandlesOrViews) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  lmuCase c;
  ASSERT_TRUE(c.pfx.ok()) << "wineboot failed";
  auto sim = c.startGame();
  ASSERT_TRUE(sim);
  wine::bridge br(c.pfx, c.bridgeArgs(true));
  const std::string check = "Le Mans Ultimate still there";
  // The counts after the second check are the base: the first check's doings are all over by then.
  ASSERT_TRUE(br.said(check, 2, 30000)) << br.output();
  const std::string before = sim->cmd("peek vantor-bridge.exe");
  ASSERT_EQ(before.substr(0, 3), "ok ") << before;
  ASSERT_TRUE(br.said(check, 7, 30000)) << br.output();
  const std::string after = sim->cmd("peek vantor-bridge.exe");
  ASSERT_EQ(after.substr(0, 3), "ok ") << after;
  long h0 = 0, v0 = 0, h1 = 0, v1 = 0;
  ASSERT_EQ(std::sscanf(before.c_str(), "ok %ld %ld", &h0, &v0), 2);
  ASSERT_EQ(std::sscanf(after.c_str(), "ok %ld %ld", &h1, &v1), 2);
  EXPECT_LE(h1, h0) << "handles grew over five checks";
  EXPECT_LE(v1, v0) << "mapped views grew over five checks";
}

TEST(BridgeUnderWine, LMUCopiesUnderTheGamesLockAreWhole) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  lmuCase c;
  ASSERT_TRUE(c.pfx.ok()) << "wineboot failed";
  // The stand-in writes frames under the game's lock, each taking a while: its number goes first near the
  // block's end, then near its start. A copy made while a frame is being written has two numbers.
  constexpr size_t kFirst = 64, kLast = kLMUBlockSize - 8;
  wine::fakeGame sim(c.pfx);
  ASSERT_TRUE(sim.ready());
  ASSERT_EQ(sim.cmd("map LMU_Data " + std::to_string(kLMUBlockSize)), "ok");
  ASSERT_EQ(sim.cmd("lock"), "ok");

  // The wake-up FIFO that the bridge writes a byte to after each copy, as it does for the program.
  const std::string fifo = c.dir + "/vantor-wake-LMU_Data";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int wake = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(wake, 0);
  wine::bridge br(c.pfx, c.bridgeArgs());
  ASSERT_TRUE(wine::waitForPath(c.copy, true, 20000)) << br.output();
  published seen(c.copy);
  ASSERT_TRUE(seen.data);
  ASSERT_EQ(sim.cmd("locked LMU_Data " + std::to_string(kFirst) + " " + std::to_string(kLast)), "ok");

  // After each copy, the copy as the Linux side finds it, until 150 frames have been seen. A copy made
  // while the game wrote has that frame's number at the end and the one before at the start. The bridge
  // writes its copy front to back, so a read of the end and then the start that meets the next copy under
  // way finds the start level with the end or ahead of it, never behind.
  int frames = 0, torn = 0, last = 0;
  std::string example;
  while (frames < 150) {
    pollfd p{wake, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "no copy came: " << br.output();
    char drain[256];
    while (::read(wake, drain, sizeof drain) > 0) {
    }
    const int32_t t = seen.i32(kLast), f = seen.i32(kFirst);
    if (t == 0) continue;
    if (f < t) {
      ++torn;
      if (example.empty()) example = std::to_string(f) + " / " + std::to_string(t);
    }
    if (t != last) ++frames, last = t;
  }
  ::close(wake);
  EXPECT_EQ(torn, 0) << "copies made while the game wrote (first one: " << example << ")";
}

}  // namespace
}  // namespace vt
