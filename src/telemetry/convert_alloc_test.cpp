// The converters' frames must not allocate once warm: this test binary counts every allocation made on the
// test's own thread while the counter is armed.
#include <gtest/gtest.h>

#include "alloc_count.h"

#include "telemetry/ac_source.h"
#include "telemetry/lmu_source.h"
#include "telemetry/simpages_test.h"

using vt::testing::gAllocations;
using vt::testing::gCounting;

namespace vt {
namespace {

TEST(ConverterFrames, NoAllocationOnceWarm) {
  for (bool acc : {true, false}) {
    acConverter c(acc);
    simpages::acFrame f;
    std::vector<simpages::acPages> frames;
    for (int i = 0; i < 120; ++i) {
      f.t = i * 0.5;  // more than a lap: line crossings and a learnt racing line
      frames.push_back(simpages::makeACPages(acc, f, acc ? 30 : 0));
    }
    c.convert(frames[0].physics.b, frames[0].graphics.b, frames[0].statics.b, 0);  // warm: the session text
    gAllocations = 0;
    gCounting = true;
    for (size_t i = 1; i < frames.size(); ++i) {
      c.convert(frames[i].physics.b, frames[i].graphics.b, frames[i].statics.b, static_cast<double>(i));
    }
    gCounting = false;
    EXPECT_EQ(gAllocations, 0) << (acc ? "ACC" : "AC");
    EXPECT_EQ(c.image().sessUpd, 1);
  }

  lmuConverter c;
  simpages::lmuFrame f;
  simpages::page b = simpages::makeLMUBlock(f);
  c.convert(b.b);
  gAllocations = 0;
  gCounting = true;
  for (int i = 0; i < 600; ++i) {
    b.f64(1700, f.sessionTime + i / 60.0);
    b.f64(simpages::entry(0) + 104, f.lapDist + i);
    b.f64(simpages::tel(3) + 552, 1300 + i);  // impacts counted on the way
    b.f64(simpages::tel(3) + 560, 500);
    c.convert(b.b);
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0) << "LMU";
  EXPECT_GT(c.impacts(), 100);
}

}  // namespace
}  // namespace vt
