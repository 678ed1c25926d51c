// The converters' sources on real shared memory, as the bridge publishes it: a page set or block that is
// there, too small, of size 0, or removed while it is being followed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

template <class Pred>
bool within(Pred p, std::chrono::milliseconds d) {
  return e2e::eventually(p, d);
}

TEST(ConverterSources, AssettoCorsaPagesComeAndGo) {
  e2e::imageLock lock;
  {
    acSource none(true);
    EXPECT_EQ(none.Open(), "Assetto Corsa is not running");
  }
  simpages::acPages pg = simpages::makeACPages(true, simpages::acFrame{});
  auto phys = std::make_unique<e2e::shmObject>("/acpmf_physics", pg.physics.b.size());
  auto gfx = std::make_unique<e2e::shmObject>("/acpmf_graphics", pg.graphics.b.size());
  {
    // Two pages only: nothing is left open.
    acSource two(true);
    EXPECT_EQ(two.Open(), "Assetto Corsa is not running");
  }
  {
    // A page published with size 0 (made, not yet sized) cannot be mapped.
    e2e::shmObject empty("/acpmf_static", 0);
    acSource s(true);
    EXPECT_EQ(s.Open(), "could not map Assetto Corsa memory");
  }
  auto st = std::make_unique<e2e::shmObject>("/acpmf_static", pg.statics.b.size());
  std::memcpy(phys->mem(), pg.physics.b.data(), pg.physics.b.size());
  std::memcpy(gfx->mem(), pg.graphics.b.data(), pg.graphics.b.size());
  std::memcpy(st->mem(), pg.statics.b.data(), pg.statics.b.size());

  acSource s(true);
  ASSERT_EQ(s.Open(), "");
  EXPECT_EQ(s.Name(), "acc");
  EXPECT_TRUE(connected(s));
  // The game leaves the session: graphics status off.
  int32_t off = 0;
  std::memcpy(gfx->mem() + 4, &off, 4);
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
  int32_t live = 2;
  std::memcpy(gfx->mem() + 4, &live, 4);
  EXPECT_TRUE(within([&] { return connected(s); }, 2000ms));
  // The bridge removes the pages (the game went away): the source stops reading them.
  phys->unlink();
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
  s.Close();
}

TEST(ConverterSources, AssettoCorsaPhysicsPageTooSmallForACC) {
  e2e::imageLock lock;
  simpages::acPages pg = simpages::makeACPages(true, simpages::acFrame{});
  // A physics page that ends before ACC's last fields (ABS at 676, water at 712): no frame, no read past it.
  e2e::shmObject phys("/acpmf_physics", 700);
  e2e::shmObject gfx("/acpmf_graphics", pg.graphics.b.size());
  e2e::shmObject st("/acpmf_static", pg.statics.b.size());
  std::memcpy(phys.mem(), pg.physics.b.data(), 700);
  std::memcpy(gfx.mem(), pg.graphics.b.data(), pg.graphics.b.size());
  std::memcpy(st.mem(), pg.statics.b.data(), pg.statics.b.size());
  acSource acc(true);
  ASSERT_EQ(acc.Open(), "");
  EXPECT_FALSE(connected(acc));
  acc.Close();
  // Enough for Assetto Corsa, which reads less of it.
  acSource ac(false);
  ASSERT_EQ(ac.Open(), "");
  EXPECT_TRUE(connected(ac));
}

TEST(ConverterSources, LeMansUltimateBlock) {
  e2e::imageLock lock;
  {
    lmuSource none;
    EXPECT_EQ(none.Open(), "Le Mans Ultimate is not running (or Enable Plugins is off)");
  }
  {
    e2e::shmObject empty("/LMU_Data", 0);
    lmuSource s;
    EXPECT_EQ(s.Open(), "could not map Le Mans Ultimate memory");
  }
  simpages::page b = simpages::makeLMUBlock(simpages::lmuFrame{});
  {
    // A block smaller than the record: never read, never connected.
    e2e::shmObject small("/LMU_Data", 4096);
    std::memcpy(small.mem(), b.b.data(), 4096);
    lmuSource s;
    ASSERT_EQ(s.Open(), "");
    EXPECT_FALSE(connected(s));
  }
  e2e::shmObject blk("/LMU_Data", b.b.size());
  std::memcpy(blk.mem(), b.b.data(), b.b.size());
  lmuSource s;
  ASSERT_EQ(s.Open(), "");
  EXPECT_EQ(s.Name(), "lmu");
  EXPECT_TRUE(connected(s));
  blk.unlink();
  EXPECT_TRUE(within([&] { return !connected(s); }, 2000ms));
}

}  // namespace
}  // namespace vt
