/*
 * Tests the stream's events by calling streamClient::update directly, without the sender thread or
 * a socket. The fixture builds a fake telemetry image, and each reader step publishes it to the
 * shared telemetry state, from which the client works out what to send. The resulting text is
 * split back into events, whose names, order and JSON are compared. Rate and variable-list parsing
 * and the radio and notice queues are tested without the fixture.
 */
#include "live/stream.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "alloc_count.h"
#include "core/events.h"
#include "live/reader.h"
#include "telemetry/image_builder.h"
#include "core/config.h"

namespace vt {
namespace {

using json = nlohmann::json;
using testimg::fakeSource;
using testimg::imageBuilder;

// One event read back from the stream text, with its data line already parsed as JSON.
struct event {
  std::string name;
  json data;
};

// Splits a stream text into its events.
std::vector<event> parse(const std::string& text) {
  // Accepts just the two-line form that update writes, so the sender's retry and keep-alive lines
  // would fail here.
  std::vector<event> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << text;
    // Stops after an unfinished event: end + 2 would otherwise wrap round and the loop could start
    // over.
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    EXPECT_EQ(block.rfind("event: ", 0), 0u) << block;
    size_t nl = block.find('\n');
    EXPECT_EQ(block.substr(nl + 1, 6), "data: ") << block;
    EXPECT_EQ(block.find('\n', nl + 1), std::string::npos) << "one line of JSON: " << block;
    // For "event: t\ndata: {}" nl is 8: the name is the one character at 7, and the JSON starts at
    // 15, past the line break and the six characters of "data: ".
    out.push_back({block.substr(7, nl - 7), json::parse(block.substr(nl + 7))});
  }
  return out;
}

std::vector<std::string> names(const std::vector<event>& evs) {
  std::vector<std::string> n;
  for (auto& e : evs) n.push_back(e.name);
  return n;
}

struct streamTest : ::testing::Test {
  imageBuilder b;
  std::vector<uint8_t> img;
  // Declared after img, so it is destroyed first: its source holds a pointer to img.
  std::unique_ptr<telemetryReader> reader;

  void SetUp() override {
    // The telemetry state is shared by the whole process, so what an earlier test left is cleared.
    // The version counters stay as they are, which is why a test makes its client after this: a
    // new client sends the full state whatever the versions say.
    Telemetry& t = telemetry();
    {
      std::unique_lock lock(t.mu);
      t.sourceName.clear();
      t.connected = false;
      t.vars.reset();
      t.varIndex.reset();
      t.sessionText.clear();
      t.valueLen = 0;
      t.latestTick = 0;
      t.tickRate = 0;
    }
    b.add("Speed", kFloat).add("Gear", kInt).add("Name", kChar, 16).add("Temp", kDouble);
    img = b.build();
    readerHooks h;
    // No demo source is offered, so the fake image is the one source the reader can open.
    h.newDemo = [] { return nullptr; };
    h.openGame = [this](std::string_view) { return std::make_unique<fakeSource>(&img); };
    h.gamePref = [] { return std::string("auto"); };
    h.now = [] { return std::chrono::steady_clock::now(); };
    reader = std::make_unique<telemetryReader>(h);
  }

  // Publishes one frame through the reader. The name holds a single-byte ü and Temp is not a
  // number, two values that JSON cannot carry as they stand.
  void frame(float speed, int gear) {
    b.begin();
    b.set("Speed", speed);
    b.set("Gear", gear);
    b.setText("Name", "M\xfcller");
    b.set("Temp", std::nan(""));
    b.commit();
    reader->step();
  }

  // Asks for the frame each time, so the client's rate plays no part and tests need not wait for a
  // period.
  static std::vector<event> update(streamClient& c) {
    std::string out;
    c.update(out);
    return parse(out);
  }
};

TEST(StreamParams, RateAndVariables) {
  struct {
    const char* in;
    // "2.5" gives 30 because the whole text must be a number, and "99999999999" gives 30, not 60,
    // because it does not fit an int and counts as unreadable.
    int want;
  } rates[] = {{"", 30}, {"0", 30}, {"-5", 30}, {"abc", 30}, {"2.5", 30}, {"1", 1},
               {"45", 45}, {"60", 60}, {"500", 60}, {"99999999999", 30}};
  for (auto& r : rates) EXPECT_EQ(streamHz(r.in), r.want) << r.in;
  EXPECT_EQ(streamVars("Speed,,RPM, Gear"), (std::vector<std::string>{"Speed", "RPM", "Gear"}));
  EXPECT_EQ(streamVars("*"), (std::vector<std::string>{"*"}));
  EXPECT_EQ(streamVars(""), (std::vector<std::string>{}));
  EXPECT_EQ(streamVars(" , ,"), (std::vector<std::string>{}));
  streamClient c("0", "");
  // A rate of "0" becomes 30, and 1000000000 / 30 is cut to 33333333 ns.
  EXPECT_EQ(c.period(), std::chrono::nanoseconds(33333333));
}

TEST_F(streamTest, FirstPeriodWithoutASimulation) {
  streamClient c("30", "*");
  auto evs = update(c);
  // A first update sends these five even when they are empty; "t" is missing because nothing is
  // connected.
  ASSERT_EQ(names(evs), (std::vector<std::string>{"status", "config", "schema", "fields", "session"}));
  EXPECT_EQ(evs[0].data["connected"], false);
  EXPECT_EQ(evs[0].data["game"], "auto");
  EXPECT_TRUE(evs[1].data.contains("config"));
  EXPECT_TRUE(evs[1].data.contains("version"));
  EXPECT_TRUE(evs[1].data.contains("profile"));
  EXPECT_TRUE(evs[1].data.contains("profileName"));
  EXPECT_TRUE(evs[2].data.is_null());
  EXPECT_EQ(evs[3].data, json::array());
  EXPECT_EQ(evs[4].data, "");
  EXPECT_TRUE(update(c).empty());  // nothing changed: nothing sent
}

TEST_F(streamTest, ValuesFollowTheTick) {
  streamClient c("60", "Speed,,RPM, Gear,Name,Temp");
  // Takes the first full state, so that the next update shows just what the connection changed;
  // this is why "config" is not expected there.
  update(c);
  b.setSession("WeekendInfo:\n TrackID: 7\n");
  frame(0.1f, 3);
  auto evs = update(c);
  ASSERT_EQ(names(evs), (std::vector<std::string>{"status", "schema", "fields", "session", "t"}));
  EXPECT_EQ(evs[0].data["connected"], true);
  EXPECT_EQ(evs[0].data["source"], "iracing");
  EXPECT_EQ(evs[1].data.size(), 4u);
  EXPECT_EQ(evs[1].data[0]["name"], "Speed");
  EXPECT_EQ(evs[2].data, (json{"Speed", "Gear", "Name", "Temp"}));  // RPM is not in this image
  EXPECT_EQ(evs[3].data, "WeekendInfo:\n TrackID: 7\n");
  // Values come in the order of "fields". The 0.1 must be written as a short float: widened to
  // double it would read 0.10000000149 and not match. The name arrives as UTF-8 and the NaN as
  // null.
  EXPECT_EQ(evs[4].data, json::parse(R"({"k":1,"v":[0.1,3,"Müller",null]})"));

  EXPECT_TRUE(update(c).empty());  // same tick: no t
  frame(2, 4);
  evs = update(c);
  ASSERT_EQ(names(evs), (std::vector<std::string>{"t"}));
  EXPECT_EQ(evs[0].data["k"], 2);
  EXPECT_EQ(evs[0].data["v"][0], 2.0);

  // Disconnection: a new status (and the same layout again), no values until the next connection.
  b.setConnected(false);
  reader->step();
  evs = update(c);
  // The session text did not change, so it is not sent again.
  ASSERT_EQ(names(evs), (std::vector<std::string>{"status", "schema", "fields"}));
  EXPECT_EQ(evs[0].data["connected"], false);
  EXPECT_EQ(evs[1].data.size(), 4u);
  frame(3, 5);
  evs = update(c);
  // Just the last event is checked, since the reconnection may put others before it; update
  // appends the values last.
  EXPECT_EQ(names(evs).back(), "t");
  EXPECT_EQ(evs.back().data["k"], 3);
}

TEST_F(streamTest, NewClientsGetTheFullStateButNoOldEvents) {
  frame(1, 1);
  pushRadio("fuel");
  pushNotice("race", json{{"id", "r1"}});
  // Made after the two pushes: the constructor starts from the current sequence numbers, so "fuel"
  // and "r1" are never sent to this client.
  streamClient c("30", "*");
  auto evs = update(c);
  ASSERT_EQ(names(evs), (std::vector<std::string>{"status", "config", "schema", "fields", "session", "t"}));
  EXPECT_EQ(evs[3].data, (json{"Speed", "Gear", "Name", "Temp"}));

  long long r = pushRadio("gaps");
  long long n = pushNotice("race", json{{"id", "r2"}});
  bumpConfig();
  evs = update(c);
  // The order is that of the steps in the update, not that of the pushes. No new frame was
  // published, so there is no "t".
  ASSERT_EQ(names(evs), (std::vector<std::string>{"radio", "notice", "config"}));
  EXPECT_EQ(evs[0].data, (json{{"seq", r}, {"ask", "gaps"}}));
  EXPECT_EQ(evs[1].data, (json{{"seq", n}, {"kind", "race"}, {"data", {{"id", "r2"}}}}));
  EXPECT_EQ(evs[2].data["version"], settingsVersion());
  EXPECT_TRUE(update(c).empty());
}

TEST_F(streamTest, PeriodsAllocateNothingOnceWarm) {
  streamClient c("60", "*");
  std::string out;
  // Reserved up front so that growth of the test's own buffer is not counted.
  out.reserve(1 << 16);
  frame(1, 1);
  c.update(out);
  // A second warm-up frame goes through the path for a client that has already had its first
  // state, before counting starts.
  frame(2, 2);
  out.clear();
  c.update(out);
  // The count covers the reader's step as well as the client's update.
  long before = testing::gAllocations;
  for (int i = 0; i < 50; ++i) {
    frame(static_cast<float>(i), i);
    out.clear();
    c.update(out);  // a `t` event every time
  }
  out.clear();
  c.update(out);  // and a period without one
  EXPECT_EQ(testing::gAllocations, before);
}

TEST(Events, SequenceNumbersAndQueues) {
  // Asking from -1 returns no events, just the current number. Later checks are relative to it,
  // because other tests push to the same queue.
  auto [none, start] = radioSince(-1);
  EXPECT_TRUE(none.empty());
  for (int i = 0; i < 25; ++i) pushRadio("fuel");
  auto [all, seq] = radioSince(start);
  EXPECT_EQ(seq, start + 25);
  ASSERT_EQ(all.size(), 20u);  // the last 20 are kept
  // Of the numbers start + 1 to start + 25 the first five were dropped.
  EXPECT_EQ(all.front().seq, start + 6);
  EXPECT_TRUE(radioSince(seq).first.empty());

  auto [n0, ns] = noticesSince(-1);
  for (int i = 0; i < 11; ++i) pushNotice("race", i);
  auto [notes, ns2] = noticesSince(ns);
  ASSERT_EQ(notes.size(), 10u);
  // Eleven notices carry 0 to 10 and ten are kept, so the oldest left is 1. The sequence number
  // still counts all eleven.
  EXPECT_EQ(notes.front().data, 1);
  EXPECT_EQ(ns2, ns + 11);
}

}  // namespace
}  // namespace vt
