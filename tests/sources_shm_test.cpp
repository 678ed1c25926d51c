// The converters' sources on real shared memory, as the bridge publishes it: a page set or block that is
// there, too small, of size 0, removed while it is being followed, or left standing by a game that froze;
// and the program's reader following them. Each test publishes under names of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "live/reader.h"
#include "live/telemetry.h"
#include "e2e_support.h"
#include "telemetry/ac_source.h"
#include "telemetry/image.h"
#include "telemetry/lmu_source.h"
#include "telemetry/simpages_test.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

bool connected(Source& s) {
  imageHeader h;
  return readHeader(s.Mem(), h).empty() && h.connected();
}

int32_t newestTick(Source& s) {
  imageHeader h;
  if (!readHeader(s.Mem(), h).empty()) return -1;
  int32_t t = 0;
  for (int i = 0; i < h.numBuf && i < kMaxBuffers; ++i) t = std::max(t, h.slots[i].tickCount);
  return t;
}

template <class Pred>
bool within(Pred p, std::chrono::milliseconds d) {
  return e2e::eventually(p, d);
}

// A name no other test (nor another run at the same time) uses: "Local\vt-<pid>-<n>-<what>" for the
// sources, "/vt-<pid>-<n>-<what>" for the object behind it.
struct testName {
  std::string windows, posix;
  explicit testName(const char* what) {
    static std::atomic<int> counter{0};
    const std::string base = "vt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + what;
    windows = "Local\\" + base;
    posix = "/" + base;
  }
};

// Assetto Corsa's three pages under names of their own; `tick` is one update of the game (its packet
// numbers move).
struct acGame {
  bool acc;
  testName physics{"physics"}, graphics{"graphics"}, statics{"static"};
  simpages::acPages pg;
  std::unique_ptr<e2e::shmObject> ph, gr, st;
  int32_t packet = 0;

  explicit acGame(bool isAcc, size_t physicsSize = 0) : acc(isAcc), pg(simpages::makeACPages(isAcc, simpages::acFrame{})) {
    if (physicsSize == 0) physicsSize = pg.physics.b.size();
    ph = std::make_unique<e2e::shmObject>(physics.posix.c_str(), physicsSize);
    gr = std::make_unique<e2e::shmObject>(graphics.posix.c_str(), pg.graphics.b.size());
    st = std::make_unique<e2e::shmObject>(statics.posix.c_str(), pg.statics.b.size());
    std::memcpy(ph->mem(), pg.physics.b.data(), physicsSize);
    std::memcpy(gr->mem(), pg.graphics.b.data(), pg.graphics.b.size());
    std::memcpy(st->mem(), pg.statics.b.data(), pg.statics.b.size());
  }
  acPageNames names() const { return {physics.windows, graphics.windows, statics.windows}; }
  std::unique_ptr<Source> source() const { return std::make_unique<acSource>(acc, names()); }
  void tick() {
    ++packet;
    std::memcpy(ph->mem(), &packet, 4);
    std::memcpy(gr->mem(), &packet, 4);
  }
};

// Le Mans Ultimate's block under a name of its own; `tick` moves the game's session clock.
struct lmuGame {
  testName name{"LMU_Data"};
  simpages::page block;
  std::unique_ptr<e2e::shmObject> mem;
  double et = 1200;

  explicit lmuGame(const simpages::lmuFrame& f = {}) : block(simpages::makeLMUBlock(f)) {
    mem = std::make_unique<e2e::shmObject>(name.posix.c_str(), block.b.size());
    std::memcpy(mem->mem(), block.b.data(), block.b.size());
  }
  std::unique_ptr<Source> source() const { return std::make_unique<lmuSource>(name.windows); }
  void tick() {
    et += 1.0 / 60;
    std::memcpy(mem->mem() + 1700, &et, 8);
  }
};

TEST(ConverterSources, AssettoCorsaPagesComeAndGo) {
  testName physics("physics"), graphics("graphics"), statics("static");
  const acPageNames names{physics.windows, graphics.windows, statics.windows};
  {
    acSource none(true, names);
    EXPECT_EQ(none.Open(), "Assetto Corsa is not running");
  }
  simpages::acPages pg = simpages::makeACPages(true, simpages::acFrame{});
  auto phys = std::make_unique<e2e::shmObject>(physics.posix.c_str(), pg.physics.b.size());
  auto gfx = std::make_unique<e2e::shmObject>(graphics.posix.c_str(), pg.graphics.b.size());
  {
    // Two pages only: nothing is left open.
    acSource two(true, names);
    EXPECT_EQ(two.Open(), "Assetto Corsa is not running");
  }
  {
    // A page published with size 0 (made, not yet sized) cannot be mapped.
    e2e::shmObject empty(statics.posix.c_str(), 0);
    acSource s(true, names);
    EXPECT_EQ(s.Open(), "could not map Assetto Corsa memory");
  }
  auto st = std::make_unique<e2e::shmObject>(statics.posix.c_str(), pg.statics.b.size());
  std::memcpy(phys->mem(), pg.physics.b.data(), pg.physics.b.size());
  std::memcpy(gfx->mem(), pg.graphics.b.data(), pg.graphics.b.size());
  std::memcpy(st->mem(), pg.statics.b.data(), pg.statics.b.size());
  int32_t packet = 0;
  auto tick = [&] {
    ++packet;
    std::memcpy(phys->mem(), &packet, 4);
  };

  acSource s(true, names);
  ASSERT_EQ(s.Open(), "");
  EXPECT_EQ(s.Name(), "acc");
  EXPECT_TRUE(within([&] { return tick(), connected(s); }, 2000ms));
  // The game leaves the session: graphics status off (reported even without a new packet).
  int32_t off = 0;
  std::memcpy(gfx->mem() + 4, &off, 4);
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
  int32_t live = 2;
  std::memcpy(gfx->mem() + 4, &live, 4);
  EXPECT_TRUE(within([&] { return tick(), connected(s); }, 2000ms));
  // The bridge removes the pages (the game went away): the source stops reading them.
  phys->unlink();
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
  s.Close();
}

TEST(ConverterSources, AssettoCorsaPhysicsPageTooSmallForACC) {
  // A physics page that ends before ACC's last fields (ABS at 676, water at 712): no frame, no read past it.
  // Assetto Corsa, which reads less of it, converts the same pages.
  acGame game(true, 700);
  acSource acc(true, game.names()), ac(false, game.names());
  ASSERT_EQ(acc.Open(), "");
  ASSERT_EQ(ac.Open(), "");
  EXPECT_TRUE(within([&] { return game.tick(), connected(ac); }, 2000ms));
  // Both look at the pages at the same pace: by the time Assetto Corsa has made a few more frames, ACC has
  // seen those updates too.
  const int32_t seen = newestTick(ac);
  EXPECT_TRUE(within([&] { return game.tick(), newestTick(ac) >= seen + 3; }, 2000ms));
  EXPECT_FALSE(connected(acc));
  EXPECT_EQ(newestTick(acc), 0);
}

TEST(ConverterSources, LeMansUltimateBlock) {
  testName name("LMU_Data");
  {
    lmuSource none(name.windows);
    EXPECT_EQ(none.Open(), "Le Mans Ultimate is not running (or Enable Plugins is off)");
  }
  {
    e2e::shmObject empty(name.posix.c_str(), 0);
    lmuSource s(name.windows);
    EXPECT_EQ(s.Open(), "could not map Le Mans Ultimate memory");
  }
  simpages::page b = simpages::makeLMUBlock(simpages::lmuFrame{});
  {
    // A block smaller than the record: never read, never connected.
    e2e::shmObject small(name.posix.c_str(), 4096);
    std::memcpy(small.mem(), b.b.data(), 4096);
    lmuSource s(name.windows);
    ASSERT_EQ(s.Open(), "");
    EXPECT_FALSE(connected(s));
  }
  lmuGame game;
  lmuSource s(game.name.windows);
  ASSERT_EQ(s.Open(), "");
  EXPECT_EQ(s.Name(), "lmu");
  EXPECT_TRUE(within([&] { return game.tick(), connected(s); }, 2000ms));
  // Back to the menus: no entries (reported even without a new update).
  int32_t none = 0;
  std::memcpy(game.mem->mem() + 1736, &none, 4);
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
  const int32_t four = 4;
  std::memcpy(game.mem->mem() + 1736, &four, 4);
  EXPECT_TRUE(within([&] { return game.tick(), connected(s); }, 2000ms));
  game.mem->unlink();
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
}

// The program's reader following a converter's source, on a clock of the test's own: each round the
// clock moves on by `step`.
struct followed {
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
  telemetryReader r;

  template <class Open>
  followed(Open open, std::string pref) : r(hooks(std::move(open), std::move(pref))) {}

  template <class Open>
  readerHooks hooks(Open open, std::string pref) {
    // Every test starts from a fresh shared record.
    {
      Telemetry& t = telemetry();
      std::unique_lock lock(t.mu);
      t.sourceName.clear();
      t.connected = false;
      t.demo = false;
      t.sessionText.clear();
      t.latestTick = 0;
    }
    readerHooks h;
    h.newDemo = [] { return std::unique_ptr<Source>(); };
    h.openGame = [open](std::string_view) -> std::unique_ptr<Source> {
      std::unique_ptr<Source> s = open();
      if (s->Open().empty()) return s;
      return nullptr;
    };
    h.gamePref = [pref] { return pref; };
    h.now = [this] { return clock; };
    return h;
  }
  // Rounds of the reader (at most `rounds`) until `want` holds.
  template <class Want, class Each>
  bool until(Want want, Each each, int rounds, std::chrono::milliseconds step) {
    for (int i = 0; i < rounds; ++i) {
      each();
      r.step();
      clock += step;
      if (want()) return true;
    }
    return false;
  }
};

bool isConnected() { return currentStatus().connected; }

// A game that stops updating its memory (paused, hung, a crashed Wine or a killed bridge) is lost after
// the tick has stood still for 5 s, stays lost while nothing moves, and is connected again once it does.
template <class Game>
void frozenThenBack(Game& game, const char* source) {
  followed f([&game] { return game.source(); }, source);
  auto tick = [&] { game.tick(); };
  auto nothing = [] {};
  ASSERT_TRUE(f.until(isConnected, tick, 500, 16ms)) << "never connected";
  EXPECT_EQ(currentStatus().source, source);
  {
    // The names reach the session text as they are.
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    EXPECT_NE(t.sessionText.find("\xd0\x90\xd0\xbb\xd0\xb5\xd0\xba\xd1\x81\xd0\xb5\xd0\xb9"), std::string::npos)
        << t.sessionText;
  }
  // The game freezes: within 6 s of its clock (and long before 60 s) the reader lets the source go.
  EXPECT_TRUE(f.until([] { return !isConnected(); }, nothing, 60 * 10, 100ms)) << "still connected";
  int32_t lastTick = 0;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    lastTick = t.latestTick;
  }
  // Still frozen: the source is opened again, but nothing new is published.
  EXPECT_FALSE(f.until(isConnected, nothing, 30, 100ms));
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    EXPECT_EQ(t.latestTick, lastTick);
  }
  EXPECT_NE(f.r.source(), nullptr);
  // The game goes on.
  EXPECT_TRUE(f.until(isConnected, tick, 500, 16ms)) << "not connected again";
}

TEST(ConverterSources, FrozenAssettoCorsaIsLost) {
  for (bool acc : {true, false}) {
    SCOPED_TRACE(acc ? "acc" : "ac");
    acGame game(acc);
    const std::u16string first = u"\u0410\u043b\u0435\u043a\u0441\u0435\u0439";  // Алексей
    simpages::page& st = game.pg.statics;
    st.u16(200, first);
    std::memcpy(game.st->mem(), st.b.data(), st.b.size());
    frozenThenBack(game, acc ? "acc" : "ac");
  }
}

TEST(ConverterSources, FrozenLeMansUltimateIsLost) {
  simpages::lmuFrame f;
  f.cars[0].driver = "\xd0\x90\xd0\xbb\xd0\xb5\xd0\xba\xd1\x81\xd0\xb5\xd0\xb9 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2";
  lmuGame game(f);
  frozenThenBack(game, "lmu");
}

}  // namespace
}  // namespace vt
