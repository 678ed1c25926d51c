// Games under Wine, end to end: a stand-in simulation (a Windows program of ours) publishes its memory in
// a Wine prefix, the bridge republishes it under /dev/shm, and the real program (not in demo mode) shows the
// game as connected, serves its values and streams each update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "online/account.h"
#include "platform/procs.h"
#include "telemetry/image.h"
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
      test::Child first = test::Child::start(test::exePath(), {"-engine", "-port", std::to_string(test::freePort())}, home);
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
    port = test::freePort();
    c = test::Child::start(test::exePath(), {"-engine", "-port", std::to_string(port)}, home);
    const std::string out = c.readUntil("VANTOR_TOKEN=", 20000);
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

TEST(BridgeUnderWine, GamesReachTheProgram) {
  if (std::string why = wine::missing(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<uint8_t> ibt = fixture();
  if (ibt.empty()) GTEST_SKIP() << "fixture spielberg-testing.ibt is not there";
  e2e::imageLock lock;  // the shared-memory names are one per machine
  adminHome home;
  wine::prefix pfx;
  ASSERT_TRUE(pfx.ok()) << "wineboot failed";
  wine::bridge br(pfx);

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
    simpages::acFrame f;
    f.t = 12.5;
    simpages::acPages pg = simpages::makeACPages(true, f, 2);
    const std::string dir = pfx.home().path;
    writeFile(dir + "/physics.bin", pg.physics.b);
    writeFile(dir + "/graphics.bin", pg.graphics.b);
    writeFile(dir + "/static.bin", pg.statics.b);
    wine::fakeGame sim(pfx, "AC2-Win64-Shipping.exe");
    ASSERT_TRUE(sim.ready());
    for (const char* page : {"physics", "graphics", "static"}) {
      const std::string name = std::string("Local\\acpmf_") + page;
      ASSERT_EQ(sim.cmd("map " + name + " 4096"), "ok");
      ASSERT_EQ(sim.cmd("file " + name + " 0 " + wine::zPath(dir + "/" + page + ".bin")).substr(0, 2), "ok");
    }
    ASSERT_TRUE(wine::waitForPath("/dev/shm/acpmf_static", true, 10000));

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
  }

  // Stopping the bridge removes what it published.
  EXPECT_EQ(br.stop(), 0);
  for (const char* n : {"IRSDKMemMapFileName", "acpmf_physics", "acpmf_graphics", "acpmf_static", "LMU_Data"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string("/dev/shm/") + n)) << n;
  }
}

}  // namespace
}  // namespace vt
