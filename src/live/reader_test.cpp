/*
 * Drives telemetryReader one step at a time against a fake source that reads an image held by the
 * fixture. Tests alter the image, the preference or the clock, call step(), and check the returned
 * pause, the shared record and how often sources were opened and closed. No reader thread runs and
 * time moves only when a test moves it, so the timeouts can be checked to the millisecond.
 */
#include "live/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "alloc_count.h"
#include "live/telemetry.h"
#include "telemetry/image_builder.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testimg::fakeSource;
using testimg::imageBuilder;

// Holds everything the hooks and fake sources refer to by pointer, so it has to outlive the reader
// each test creates.
struct readerTest : ::testing::Test {
  imageBuilder b;
  std::vector<uint8_t> img;
  bool gameRunning = true;
  std::string pref = "auto";
  std::string gameName = "iracing";
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
  int opened = 0, closed = 0;

  void SetUp() override {
    // Every test starts from a fresh shared record.
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    // The layout and session versions are not reset here, so tests compare them with a value read
    // beforehand instead of a fixed number.
    t.sourceName.clear();
    t.connected = false;
    t.demo = false;
    t.vars.reset();
    t.varIndex.reset();
    t.sessionText.clear();
    t.value.clear();
    t.valueLen = 0;
    t.latestTick = 0;
    t.tickRate = 0;
    b.add("Speed", kFloat, 1, "m/s").add("Gear", kInt).add("Lap", kInt);
    img = b.build();
  }

  readerHooks hooks() {
    readerHooks h;
    h.newDemo = [this]() -> std::unique_ptr<Source> {
      ++opened;
      return std::make_unique<fakeSource>(&img, "demo", &closed);
    };
    h.openGame = [this](std::string_view) -> std::unique_ptr<Source> {
      // Returning null is how the reader learns that no game is running.
      if (!gameRunning) return nullptr;
      ++opened;
      return std::make_unique<fakeSource>(&img, gameName, &closed);
    };
    h.gamePref = [this] { return pref; };
    h.now = [this] { return clock; };
    return h;
  }

  void frame(float speed, int gear) {
    b.begin();
    b.set("Speed", speed);
    b.set("Gear", gear);
    b.commit();
  }
};

statusMsg status() { return currentStatus(); }

TEST_F(readerTest, WaitsForASourceThenFollowsIt) {
  telemetryReader r(hooks());
  gameRunning = false;
  EXPECT_EQ(r.step(), 2000ms);
  EXPECT_EQ(r.source(), nullptr);

  gameRunning = true;
  EXPECT_EQ(r.step(), 200ms);  // open, but no session yet
  ASSERT_NE(r.source(), nullptr);
  EXPECT_FALSE(status().connected);
  EXPECT_EQ(telemetry().vars, nullptr);

  b.setSession("WeekendInfo:\n TrackID: 1\n");
  frame(12.5f, 3);
  // Read before the step, so that only the increases made by connecting are counted.
  uint64_t layout0 = telemetry().layoutVersion;
  EXPECT_EQ(r.step(), 0ms);
  statusMsg s = status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.source, "iracing");
  EXPECT_EQ(s.tickRate, 60);
  Telemetry& t = telemetry();
  {
    std::shared_lock lock(t.mu);
    ASSERT_NE(t.vars, nullptr);
    EXPECT_EQ(t.vars->size(), 3u);
    EXPECT_EQ(t.varIndex->at("Gear"), 1);
    EXPECT_EQ(t.layoutVersion, layout0 + 2);  // the connection and the variable list
    EXPECT_EQ(t.sessionText, "WeekendInfo:\n TrackID: 1\n");
    EXPECT_EQ(t.latestTick, 1);
    EXPECT_EQ(t.valueLen, static_cast<size_t>(b.bufLen()));
    int32_t gear;
    // Speed is a four-byte float at the start of the buffer, which puts Gear at offset 4.
    std::memcpy(&gear, t.value.data() + 4, 4);
    EXPECT_EQ(gear, 3);
  }

  // A new frame is copied; the same frame again is not.
  frame(13, 4);
  uint64_t session0 = t.sessionVersion;
  r.step();
  EXPECT_EQ(t.latestTick, 2);
  // Publishing the same tick again would swap in the reader's own buffer and lose the 99, so its
  // survival shows that nothing was published.
  t.value[4] = 99;  // marks the shared copy
  r.step();
  EXPECT_EQ(t.value[4], 99);
  EXPECT_EQ(t.sessionVersion, session0);
  b.setSession("WeekendInfo:\n TrackID: 2\n");
  r.step();
  EXPECT_EQ(t.sessionVersion, session0 + 1);
  EXPECT_EQ(t.sessionText, "WeekendInfo:\n TrackID: 2\n");
}

TEST_F(readerTest, NotConnectedForTenSecondsDropsTheGameButKeepsTheData) {
  telemetryReader r(hooks());
  b.setSession("S: 1\n");
  frame(1, 1);
  r.step();
  ASSERT_TRUE(status().connected);

  b.setConnected(false);
  EXPECT_EQ(r.step(), 200ms);
  statusMsg s = status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.source, "iracing");
  // The last connected round was at 1000 s and the limit must be exceeded: at 1010 s the source
  // stays, one millisecond later it goes.
  clock += 10s;
  r.step();
  EXPECT_NE(r.source(), nullptr);  // exactly 10 s: not yet
  clock += 1ms;
  r.step();
  EXPECT_EQ(r.source(), nullptr);
  EXPECT_EQ(closed, 1);
  s = status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.source, "");
  Telemetry& t = telemetry();
  EXPECT_NE(t.vars, nullptr);
  EXPECT_EQ(t.sessionText, "S: 1\n");
  EXPECT_EQ(t.latestTick, 1);
  EXPECT_GT(t.valueLen, 0u);

  // The next source publishes everything afresh, even with the same layout, text and tick.
  b.setConnected(true);
  uint64_t layout = t.layoutVersion, session = t.sessionVersion;
  r.step();
  EXPECT_TRUE(status().connected);
  // The connection and the variable list each raise the layout version once.
  EXPECT_EQ(t.layoutVersion, layout + 2);
  EXPECT_EQ(t.sessionVersion, session + 1);
}

// Counts matches that do not overlap. `what` must not be empty, since the search moves on by its
// length.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(readerTest, AGameInItsMenusIsLoggedOnce) {
  // The game's memory is there but says "not connected" for a minute: the reader drops and opens the
  // source every ten seconds, and logs the connection once. The game going away and coming back, and
  // another game, are logged again.
  b.setConnected(false);
  telemetryReader r(hooks());
  ::testing::internal::CaptureStderr();
  // 300 rounds of 200 ms make a minute. A source opened in round 0 is dropped in round 51, at 10.2
  // s, and reopened in round 52, so openings fall in rounds 0, 52, 104, 156, 208 and 260: six in
  // all.
  for (int i = 0; i < 60 * 5; ++i) {
    r.step();
    clock += 200ms;
  }
  EXPECT_GE(opened, 6);
  gameRunning = false;
  clock += 11s;
  // The first step drops the idle source; the second finds no game and forgets the announced name,
  // which is why iracing is logged a second time below.
  r.step();
  r.step();
  EXPECT_EQ(r.source(), nullptr);
  gameRunning = true;
  r.step();
  gameName = "lmu";
  pref = "lmu";
  r.step();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "Connected to iracing telemetry"), 2u) << log;
  EXPECT_EQ(count(log, "Connected to lmu telemetry"), 1u) << log;
  // The reader starts out as not connected, so an image that never connects is no change and this
  // line is not logged.
  EXPECT_EQ(count(log, "Waiting for you to get in the car"), 0u) << log;
}

TEST_F(readerTest, TheDemoIsNeverDroppedForBeingIdle) {
  telemetry().setDemo(true);
  telemetryReader r(hooks());
  r.step();
  ASSERT_NE(r.source(), nullptr);
  EXPECT_EQ(r.source()->Name(), "demo");
  // Six times the limit for a game; the image has no session, so only the demo exception keeps the
  // source open.
  clock += 60s;
  r.step();
  EXPECT_NE(r.source(), nullptr);
  // Turning the demo off switches to the game.
  telemetry().setDemo(false);
  // One step both closes the demo and opens the game.
  r.step();
  ASSERT_NE(r.source(), nullptr);
  EXPECT_EQ(r.source()->Name(), "iracing");
  EXPECT_EQ(closed, 1);
}

TEST_F(readerTest, UnreadableHeaderDropsTheSource) {
  telemetryReader r(hooks());
  frame(1, 1);
  r.step();
  ASSERT_TRUE(status().connected);
  // Either value makes the header unreadable. With 3 written back, a single step opens the source
  // again and connects.
  for (int32_t bad : {0, 9}) {
    b.put(32, bad);
    EXPECT_EQ(r.step(), 1000ms) << bad;
    EXPECT_EQ(r.source(), nullptr);
    EXPECT_FALSE(status().connected);
    EXPECT_EQ(status().source, "");
    EXPECT_NE(telemetry().vars, nullptr);  // the last layout stays
    b.put(32, 3);
    r.step();
    ASSERT_TRUE(status().connected);
  }
  // A truncated image.
  std::vector<uint8_t> keep = img;
  img.resize(100);
  EXPECT_EQ(r.step(), 1000ms);
  img = keep;
}

TEST_F(readerTest, BrokenVariableTableKeepsThePreviousList) {
  telemetryReader r(hooks());
  frame(1, 1);
  r.step();
  auto before = telemetry().vars;
  uint64_t layout = telemetry().layoutVersion;
  // The count differs from the remembered 3, so the reader tries the table, fails and keeps the
  // old list. The later count of 2 differs from 3 as well and is read successfully, which gives
  // the single version increase.
  b.put(24, 100000);  // far more headers than the image holds
  frame(2, 2);
  EXPECT_EQ(r.step(), 0ms);
  EXPECT_EQ(telemetry().vars, before);
  EXPECT_EQ(telemetry().layoutVersion, layout);
  EXPECT_EQ(telemetry().latestTick, 2);  // values still follow
  b.put(24, 2);
  r.step();
  EXPECT_EQ(telemetry().vars->size(), 2u);
  EXPECT_EQ(telemetry().layoutVersion, layout + 1);
}

TEST_F(readerTest, GamePreferenceSwitchesTheSource) {
  telemetryReader r(hooks());
  frame(1, 1);
  r.step();
  ASSERT_EQ(r.source()->Name(), "iracing");
  pref = "iracing";
  // The preference now names the source already open, so there is no reason to drop it.
  r.step();
  EXPECT_EQ(closed, 0);
  pref = "acc";
  gameName = "acc";
  r.step();  // dropped ("Switching game"), the new game opened at once and already connected
  EXPECT_EQ(closed, 1);
  ASSERT_NE(r.source(), nullptr);
  EXPECT_EQ(r.source()->Name(), "acc");
  statusMsg s = status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.source, "acc");
}

TEST_F(readerTest, FramesAllocateNothingOnceWarm) {
  telemetryReader r(hooks());
  b.setSession("S: 1\n");
  frame(1, 1);
  r.step();
  frame(2, 2);
  r.step();
  // Two frames are needed to warm up: the reader and the record swap buffers at each frame, so
  // both buffers must have reached full size before counting starts.
  long before = testing::gAllocations;
  for (int i = 0; i < 100; ++i) {
    frame(static_cast<float>(i), i);
    r.step();
  }
  EXPECT_EQ(testing::gAllocations, before);
  // Two warm-up frames and 100 in the loop, so no frame was skipped at the end.
  EXPECT_EQ(telemetry().latestTick, 102);
}

}  // namespace
}  // namespace vt
