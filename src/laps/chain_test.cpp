// The whole chain in one process: the demo race's frames are published into the shared telemetry
// record, the recorder's and the statistics watcher's passes run tick by tick, ended laps are finished at
// once (the lap-end wait reads the record and does not sleep), and the laps reach the track book.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/options.h"
#include "laps/book.h"
#include "laps/demofeed_test.h"
#include "laps/mylap.h"
#include "laps/recorder.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Laps handed to the consumers while `gCapture` is set.
std::mutex gCaptureMu;
bool gCapture = false;
std::vector<finishedLap> gCaptured;

class DemoChain : public ::testing::Test {
 protected:
  void SetUp() override {
    loadJournalFrom(dir.string());
    saved = appOptions();
    static std::once_flag once;
    std::call_once(once, [] {
      addLapConsumer([](const finishedLap& f) {
        std::lock_guard lock(gCaptureMu);
        if (gCapture) gCaptured.push_back(f);
      });
    });
    std::lock_guard lock(gCaptureMu);
    gCapture = true;
    gCaptured.clear();
  }
  void TearDown() override {
    {
      std::lock_guard lock(gCaptureMu);
      gCapture = false;
    }
    setAppOptions(saved);
    loadJournalFrom("");
  }
  void cloudDemoOption(bool on) {
    Options o = saved;
    o.demo = true;
    o.cloudDemo = on;
    setAppOptions(o);
  }
  test::TempHome home;
  fs::path dir = home.path;
  Options saved;
};

// Runs `seconds` of the demo race at 30 passes a second of simulated time.
struct chainRun {
  lapsim::demoFeed feed;
  recorder rec{recorderHooks{nullptr, nullptr, [](lapEnd&& e) {
                               // The lap-end task at once: the wait reads the shared record and never sleeps.
                               runLapEnd(std::move(e), lastLapReader{liveLastLap().read, [](std::chrono::milliseconds) {}});
                             }}};
  myLapWatch stats;
  lapSample sample;
  std::vector<double> buf;
  std::string text;
  myLapSample statSample;
  myLapBuffers statBufs;

  void run(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 30); ++i) {
      feed.frame(1.0 / 30);
      recorderPass(rec, sample, buf, text);
      myLapPass(stats, statSample, statBufs);
    }
  }
};

TEST_F(DemoChain, LapsReachTheTrackBook) {
  cloudDemoOption(true);
  chainRun c;
  // The player joins lap 7 at 2,170 m and crosses the line after about 40 s; laps 8 to 11 follow, about
  // 99 s each. An incident point comes at 170 s (lap 9) and at 340 s and 410 s (lap 11), and lap 11 runs
  // off the track for 2 s at 338 s.
  c.run(445);

  const json book = readJSON((dir / "trackbook.json").string()).value_or(json());
  ASSERT_TRUE(book.contains("67:9001")) << book.dump();
  const json& e = book["67:9001"];
  EXPECT_EQ(e["car"], "Global Mazda MX-5 Cup");
  EXPECT_EQ(e["carPath"], "mx5 mx52016");
  EXPECT_EQ(e["track"], "Vantor Demo Circuit · Full Course");
  EXPECT_EQ(e["laps"], 5);
  EXPECT_NEAR(e["best"].get<double>(), 98.6, 0.8);
  EXPECT_EQ(e["fuelN"], 3);
  EXPECT_GT(e["fuel"].get<double>(), 1.5);
  EXPECT_LT(e["fuel"].get<double>(), 3);
  EXPECT_EQ(e["tank"], 45.0);
  EXPECT_FALSE(e.contains("game"));

  std::lock_guard lock(gCaptureMu);
  ASSERT_EQ(gCaptured.size(), 5u);
  const bool clean[] = {false, true, true, true, false};
  for (size_t i = 0; i < 5; ++i) {
    const finishedLap& f = gCaptured[i];
    const int n = 7 + static_cast<int>(i);
    EXPECT_EQ(f.lap.n, n);
    EXPECT_EQ(f.lap.id, "ir-78120455-2-" + std::to_string(n));
    EXPECT_EQ(f.clean, clean[i]) << n;
    EXPECT_EQ(f.lap.valid, n != 11) << n;
    EXPECT_EQ(lapCut(2, n), n == 11) << n;
    EXPECT_EQ(f.session.kind, "Race");
    EXPECT_EQ(f.lap.trace->d.size(), 721u);
  }
  EXPECT_EQ(gCaptured[2].lap.inc, 1);
  EXPECT_EQ(gCaptured[2].lap.trace->incK, std::vector<std::string>{"off"});
  EXPECT_EQ(gCaptured[4].lap.inc, 2);
  EXPECT_EQ(gCaptured[4].lap.trace->incK, (std::vector<std::string>{"off", "off"}));
  EXPECT_EQ(gCaptured[1].lap.inc, 0);
  for (size_t i : {1u, 2u, 3u}) {
    const cloudLap& l = gCaptured[i].lap;
    EXPECT_NEAR(l.time, 98.6, 0.8);
    ASSERT_TRUE(l.sectors);
    EXPECT_NEAR((*l.sectors)[0] + (*l.sectors)[1] + (*l.sectors)[2], l.time, 0.002);
    // The dead-reckoned path closes on itself and follows the circuit's centre line, which starts at the
    // origin with heading 0 as the lap's own frame does.
    ASSERT_EQ(l.trace->x.size(), 721u);
    EXPECT_EQ(l.trace->x.front(), l.trace->x.back());
    const demoLine& line = c.feed.demo.track().line;
    double worst = 0;
    for (size_t j = 0; j < 721; ++j) {
      const size_t m = std::min<size_t>(5 * j, kDemoLap - 1);
      worst = std::max(worst, std::hypot(l.trace->x[j] - line.x[m], l.trace->y[j] - line.y[m]));
    }
    EXPECT_LT(worst, 15) << "lap " << l.n;
    EXPECT_GT(l.vmax, 45);
  }

  // The statistics of lap 8 from the same frames.
  auto [st, found] = myLapStat(8);
  ASSERT_TRUE(found);
  EXPECT_GT(st.vmax, 45);
  EXPECT_GT(st.full, 0);
  EXPECT_GT(st.brk, 0);
  EXPECT_GT(st.shifts, 4);
  ASSERT_TRUE(st.s);
  EXPECT_NEAR((*st.s)[0] + (*st.s)[1] + (*st.s)[2], gCaptured[1].lap.time, 0.1);
  EXPECT_DOUBLE_EQ(st.track, 27.8);
}

TEST_F(DemoChain, DemoLapsStayOutWithoutTheCloudDemoOption) {
  cloudDemoOption(false);
  chainRun c;
  c.run(60);
  EXPECT_FALSE(c.rec.current());
  EXPECT_FALSE(fs::exists(dir / "trackbook.json"));
  std::lock_guard lock(gCaptureMu);
  EXPECT_TRUE(gCaptured.empty());
}

}  // namespace
}  // namespace vt
