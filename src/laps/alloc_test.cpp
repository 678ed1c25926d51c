// The lap tasks' passes must not allocate once warm: this test binary counts every allocation made on
// the test's own thread while the counter is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/options.h"
#include "laps/book.h"
#include "laps/demofeed_test.h"
#include "laps/mylap.h"
#include "laps/recorder.h"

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

TEST(LapPasses, NoAllocationPerTickOnceWarm) {
  gCounting = true;
  void* volatile probe = ::operator new(64);
  gCounting = false;
  ::operator delete(probe);
  ASSERT_EQ(gAllocations, 1);

  const Options saved = appOptions();
  Options o = saved;
  o.demo = o.cloudDemo = true;
  setAppOptions(o);
  loadJournalFrom("");
  {
    lapsim::demoFeed feed;
    recorder rec{recorderHooks{nullptr, nullptr, [](lapEnd&&) {}}};
    myLapWatch stats{[](std::vector<double>&, std::vector<double>&) {}};
    lapSample s;
    std::vector<double> buf;
    std::string text;
    myLapSample ms;
    myLapBuffers mb;
    // Warm up: the first lap boundary (about 40 s in) and some of the next lap.
    for (int i = 0; i < 50 * 30; ++i) {
      feed.frame(1.0 / 30);
      recorderPass(rec, s, buf, text);
      myLapPass(stats, ms, mb);
    }
    ASSERT_TRUE(rec.current());
    const int lap = rec.current()->n;
    // Then 40 s inside one lap (no lap boundary): with cars alongside, bins, position steps.
    gAllocations = 0;
    for (int i = 0; i < 40 * 30; ++i) {
      feed.frame(1.0 / 30);
      gCounting = true;
      recorderPass(rec, s, buf, text);
      myLapPass(stats, ms, mb);
      gCounting = false;
    }
    EXPECT_EQ(rec.current()->n, lap);
    EXPECT_EQ(gAllocations, 0);
  }
  setAppOptions(saved);
}

}  // namespace
}  // namespace vt
