// The demo's frames must not allocate: this test binary counts every allocation made on the test's own
// thread while the counter is armed.
#include <gtest/gtest.h>

#include "alloc_count.h"

#include "telemetry/demo.h"

using vt::testing::gAllocations;
using vt::testing::gCounting;

namespace vt {
namespace {

TEST(DemoFrame, NoAllocationPerFrame) {
  // The counter itself sees an allocation.
  gAllocations = 0;
  gCounting = true;
  void* volatile probe = ::operator new(64);
  gCounting = false;
  ::operator delete(probe);
  ASSERT_EQ(gAllocations, 1);

  demoSource d;
  d.prepare();
  gAllocations = 0;
  gCounting = true;
  // Long enough to cross the line (lap bookkeeping) and pass the push-to-pass zone.
  for (int i = 0; i < 4000; ++i) d.step(1.0 / 60);
  gCounting = false;
  EXPECT_EQ(gAllocations, 0);
}

}  // namespace
}  // namespace vt
