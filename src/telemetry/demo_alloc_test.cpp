// The demo's frames must not allocate: this test binary counts every allocation made on the test's own
// thread while the counter is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "telemetry/demo.h"

namespace {
thread_local bool gCounting = false;
thread_local long gAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vt {
namespace {

TEST(DemoFrame, NoAllocationPerFrame) {
  // The counter itself sees an allocation.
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
