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
      c.countersMoved(frames[i].physics.b, frames[i].graphics.b);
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

  // A full field of 100 with the player beyond the image's 64 car places, as the source runs it: the
  // game's clocks looked at, then the frame.
  lmuConverter big;
  simpages::lmuFrame field;
  field.cars.clear();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    field.cars.push_back({"Driver " + n, "Car #" + n, i % 3 ? "LMP2" : "GT3", i + 1, i == 80, 1});
  }
  simpages::page fb = simpages::makeLMUBlock(field);
  big.countersMoved(fb.b);
  big.convert(fb.b);
  gAllocations = 0;
  gCounting = true;
  for (int i = 0; i < 120; ++i) {
    fb.f64(1700, field.sessionTime + i / 60.0);
    if (big.countersMoved(fb.b) && lmuConverter::inSession(fb.b)) big.convert(fb.b);
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0) << "LMU, 100 cars";
  EXPECT_EQ(big.car(63).name, "Driver 80");
}

// A field that changes (a driver swap, a car that joins) rewrites the session text: once the text and its
// values have grown to the field's size, that costs no allocation either.
TEST(ConverterFrames, NewSessionTextsDoNotAllocateOnceWarm) {
  lmuConverter c;
  simpages::lmuFrame field;
  field.cars.clear();
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(100 + i);  // names longer than a short string holds
    field.cars.push_back({"Driver Number " + n + " Long", "Oreca 07 Gibson Works Team #" + n.substr(1),
                          i % 3 ? "LMP2 Class Long Name" : "Hypercar Class Long Name", i + 1, i == 5, 1});
  }
  simpages::page b = simpages::makeLMUBlock(field);
  ASSERT_TRUE(c.convert(b.b));
  const int32_t texts = c.image().sessUpd;
  std::vector<std::string> others;
  for (int i = 0; i < 30; ++i) others.push_back("Driver Number " + std::to_string(200 + i) + " Long");
  gAllocations = 0;
  gCounting = true;
  for (int i = 0; i < 30; ++i) {
    // Another driver of the same name length takes over a car each frame.
    b.str(simpages::entry(i) + 4, others[i], 32);
    b.f64(1700, field.sessionTime + i / 60.0);
    c.convert(b.b);
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0);
  EXPECT_EQ(c.image().sessUpd, texts + 30);
  EXPECT_EQ(c.car(29).name, "Driver Number 229 Long");
}

}  // namespace
}  // namespace vt
