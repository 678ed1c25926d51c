// The lap tasks' passes must not allocate once warm: this test binary counts every allocation made on
// the test's own thread while the counter is armed.
#include <gtest/gtest.h>

#include "alloc_count.h"

#include "core/options.h"
#include "laps/book.h"
#include "laps/demofeed_test.h"
#include "laps/mylap.h"
#include "laps/recorder.h"

using vt::testing::gAllocations;
using vt::testing::gCounting;

namespace vt {
namespace {

TEST(LapPasses, NoAllocationPerTickOnceWarm) {
  gAllocations = 0;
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
