// Telemetry files (.ibt): the reader's checks on real and damaged files, and a file played as a live image.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "telemetry/ibt.h"
#include "telemetry/session.h"

namespace vt {
namespace {

const std::string kFixture = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt";

std::vector<uint8_t> fixture() {
  std::ifstream f(kFixture, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put32(std::vector<uint8_t>& b, size_t off, int32_t v) { std::memcpy(b.data() + off, &v, 4); }

TEST(IBTFile, RecordingReadsWhole) {
  std::vector<uint8_t> b = fixture();
  if (b.empty()) GTEST_SKIP() << "fixture " << kFixture << " is not there";
  ibtFile f;
  ASSERT_EQ(parseIBT(b, f), "");
  EXPECT_EQ(f.vars.size(), 276u);
  EXPECT_EQ(f.records, 390);
  EXPECT_EQ(f.recordLen, 1072u);
  EXPECT_EQ(f.firstRecord, 53764u);
  EXPECT_EQ(f.tickRate, 60);
  EXPECT_EQ(f.lapCount, 1);
  EXPECT_EQ(f.startDate, 1719258336);
  EXPECT_EQ(currentCarTrack(f.session).track, "Red Bull Ring \xc2\xb7 Grand Prix");
  EXPECT_EQ(f.sessionBytes.size(), f.session.size());  // plain ASCII
}

TEST(IBTFile, DamagedFiles) {
  const std::vector<uint8_t> good = fixture();
  if (good.empty()) GTEST_SKIP() << "fixture " << kFixture << " is not there";
  struct row {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string error;  // empty: still readable
    int32_t records;
  };
  const std::vector<row> rows = {
      {"empty", [](auto& b) { b.clear(); }, "not a telemetry file (too short)", 0},
      {"header only", [](auto& b) { b.resize(120); }, "not a telemetry file (too short)", 0},
      {"buffer count 0", [](auto& b) { put32(b, 32, 0); }, "not a telemetry file (bad buffer count)", 0},
      {"buffer count 9", [](auto& b) { put32(b, 32, 9); }, "not a telemetry file (bad buffer count)", 0},
      {"huge variable count", [](auto& b) { put32(b, 24, 0x7fffffff); }, "corrupt telemetry file (variable headers out of range)", 0},
      {"no variables", [](auto& b) { put32(b, 24, 0); }, "corrupt telemetry file (variable headers out of range)", 0},
      {"negative header offset", [](auto& b) { put32(b, 28, -144); }, "corrupt telemetry file (variable headers out of range)", 0},
      {"cut inside the headers", [](auto& b) { b.resize(20000); }, "corrupt telemetry file (variable headers out of range)", 0},
      {"variable past a sample", [](auto& b) { put32(b, 144 + 4, 1070); }, "corrupt telemetry file (a variable lies outside a sample)", 0},
      {"huge element count", [](auto& b) { put32(b, 144 + 8, 0x40000000); }, "corrupt telemetry file (a variable lies outside a sample)", 0},
      {"zero sample length", [](auto& b) { put32(b, 36, 0); }, "corrupt telemetry file (samples out of range)", 0},
      {"samples past the end", [](auto& b) { put32(b, 52, 0x7ffffff0); }, "corrupt telemetry file (samples out of range)", 0},
      {"samples inside the header", [](auto& b) { put32(b, 52, 16); }, "corrupt telemetry file (samples out of range)", 0},
      {"cut before the first sample", [](auto& b) { b.resize(53764 + 1000); }, "telemetry file holds no samples", 0},
      {"cut inside a sample", [](auto& b) { b.resize(53764 + 1072 * 10 + 500); }, "", 10},
      {"record count never written", [](auto& b) { put32(b, 140, 0); }, "", 390},
      {"record count too high", [](auto& b) { put32(b, 140, 100000); }, "", 390},
      {"record count lower", [](auto& b) { put32(b, 140, 17); }, "", 17},
      {"session text past the end", [](auto& b) { put32(b, 20, 0x7fff0000); }, "", 390},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> b = good;
    r.damage(b);
    ibtFile f;
    EXPECT_EQ(parseIBT(b, f), r.error) << r.what;
    if (r.error.empty()) {
      EXPECT_EQ(f.records, r.records) << r.what;
    }
  }
  EXPECT_NE(checkIBTFile("/nonexistent/x.ibt").find("could not read /nonexistent/x.ibt"), std::string::npos);
}

TEST(ReplaySource, SamplesPlayAsALiveImage) {
  const std::vector<uint8_t> b = fixture();
  if (b.empty()) GTEST_SKIP() << "fixture " << kFixture << " is not there";
  ibtFile f;
  ASSERT_EQ(parseIBT(b, f), "");
  replaySource r(kFixture, 1);
  ASSERT_EQ(r.prepare(), "");
  std::span<const uint8_t> img = r.Mem();
  imageHeader h;
  ASSERT_EQ(readHeader(img, h), "");
  EXPECT_TRUE(h.connected());
  EXPECT_EQ(h.tickRate, 60);
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(img, h, vars), "");
  EXPECT_EQ(nlohmann::json(vars), nlohmann::json(f.vars));
  EXPECT_EQ(readSessionInfo(img, h), f.session);

  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  auto sample = [&](int i) {
    auto rec = f.record(b, i);
    return std::vector<uint8_t>(rec.begin(), rec.end());
  };
  ASSERT_TRUE(latestBuffer(img, buf, len, tick));
  EXPECT_EQ(tick, 1);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), sample(0));
  // The next samples, then past the end back to the first.
  for (int i : {1, 2, 389, 390, 391}) {
    r.publish(i);
    ASSERT_TRUE(latestBuffer(img, buf, len, tick));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), sample(i % 390)) << i;
  }
  EXPECT_EQ(tick, 6);
  // A sample published while the reader was busy elsewhere ends its next wait at once, however long that
  // wait may be; waiting for one after it would lose this one to the next.
  r.Wait(std::chrono::hours(2));  // the samples above
  r.publish(7);
  r.Wait(std::chrono::hours(2));
}

TEST(ReplaySource, PlaysOnItsOwn) {
  if (fixture().empty()) GTEST_SKIP() << "fixture " << kFixture << " is not there";
  replaySource r(kFixture, 20);
  EXPECT_EQ(r.Name(), "replay");
  ASSERT_EQ(r.Open(), "");
  imageHeader h;
  int32_t last = 0;
  int rises = 0;
  for (int i = 0; i < 200 && rises < 5; ++i) {
    r.Wait(std::chrono::milliseconds(20));
    ASSERT_EQ(readHeader(r.Mem(), h), "");
    int32_t top = 0;
    for (int s = 0; s < h.numBuf; ++s) top = std::max(top, h.slots[s].tickCount);
    if (top > last) ++rises, last = top;
  }
  r.Close();
  EXPECT_EQ(rises, 5);
  replaySource bad("/nonexistent/x.ibt", 1);
  EXPECT_NE(bad.Open(), "");
}

}  // namespace
}  // namespace vt
