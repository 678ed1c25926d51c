/*
 * Checks the image readers, the value decoders and the stream's value writers against images built
 * in memory. A test typically takes an imageBuilder from sample(), builds it into a vector,
 * damages or fills some bytes, and passes a span over the vector to readHeader, readVarHeaders,
 * readSessionInfo or latestBuffer. The builder keeps a pointer to the vector's storage, so later
 * calls such as setSession or commit change the same image, while a copy of the vector is
 * independent. The last test reads a recorded file instead and is skipped when that file is
 * absent.
 */
#include "telemetry/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "telemetry/image_builder.h"

namespace vt {
namespace {

using json = nlohmann::json;
using testimg::imageBuilder;

std::span<const uint8_t> view(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Writes through memcpy, so off needs no alignment; the caller keeps off + 4 within the vector.
// Offsets used below are 32 for the buffer count, 36 for the buffer length and 48 + 16 * i for
// slot i.
void put32(std::vector<uint8_t>& m, size_t off, int32_t v) { std::memcpy(m.data() + off, &v, 4); }

// Tests address these variables by index and check their number, so both order and count matter.
// With one-byte bools and chars the offsets are 0, 4, 8, 9, 17, 33 and 65, which makes SessionTime
// an unaligned double. The 69 bytes used are rounded up to a buffer length of 80.
imageBuilder sample() {
  imageBuilder b;
  b.add("Speed", kFloat, 1, "m/s", "GPS vehicle speed")
      .add("Gear", kInt)
      .add("OnPitRoad", kBool)
      .add("SessionTime", kDouble, 1, "s")
      .add("CarIdxLap", kInt, 4)
      .add("DriverName", kChar, 32)
      .add("Flags", kBitfield);
  return b;
}

TEST(ReadHeader, RejectsShortImagesAndBadBufferCounts) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build(3);
  imageHeader h;
  EXPECT_EQ(readHeader(view(img), h), "");
  EXPECT_EQ(h.numBuf, 3);
  EXPECT_EQ(h.numVars, 7);
  EXPECT_EQ(h.tickRate, 60);

  // 48 bytes of fixed fields plus four 16-byte slot records make 112, so 111 is one byte short.
  std::vector<uint8_t> shortImg(img.begin(), img.begin() + 111);
  EXPECT_EQ(readHeader(view(shortImg), h), "memory too small");
  EXPECT_EQ(readHeader({}, h), "memory too small");

  for (int32_t n : {0, -1, 5, 9}) {
    std::vector<uint8_t> bad = img;
    put32(bad, 32, n);
    EXPECT_EQ(readHeader(view(bad), h), "bad buffer count") << n;
  }
}

TEST(ReadVarHeaders, DecodesHeadersInImageOrder) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build();
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(view(img), h, vars), "");
  ASSERT_EQ(vars.size(), 7u);
  EXPECT_EQ(vars[0].name, "Speed");
  EXPECT_EQ(vars[0].unit, "m/s");
  EXPECT_EQ(vars[0].desc, "GPS vehicle speed");
  EXPECT_EQ(vars[0].type, "float");
  EXPECT_EQ(vars[4].count, 4);
  EXPECT_EQ(vars[5].type, "char");
  EXPECT_EQ(vars[6].type, "bitfield");
  // The keys come out sorted, and countAsTime is absent because it is false; the next test sees it
  // appear when set.
  EXPECT_EQ(json(vars[0]).dump(),
            R"({"count":1,"desc":"GPS vehicle speed","name":"Speed","type":"float","unit":"m/s"})");
}

TEST(ReadVarHeaders, OddFieldsAreReadSafely) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build();
  size_t first = static_cast<size_t>(b.varHeaderOffset());
  put32(img, first + 8, 0);                  // count 0 is read as 1
  img[first + 12] = 7;                       // count-as-time
  // No zero byte ends this name, and the description follows directly at + 48, so the reader has
  // to stop at the field's 32 bytes.
  std::memset(img.data() + first + 16, 'N', 32);  // a name filling its whole field
  put32(img, first + kVarHeaderSize, 42);    // unknown type code
  img[first + 2 * kVarHeaderSize + 16] = '\xe9';  // "é" in Latin-1, not UTF-8
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(view(img), h, vars), "");
  EXPECT_EQ(vars[0].count, 1);
  EXPECT_TRUE(vars[0].countAsTime);
  EXPECT_EQ(vars[0].name, std::string(32, 'N'));
  EXPECT_EQ(json(vars[0])["countAsTime"], true);
  // An unknown type code does not fail the read: the header stays in the list with an empty type
  // and size 0, so later indexes keep their meaning.
  EXPECT_EQ(vars[1].type, "");
  EXPECT_EQ(typeSize(vars[1].typ), 0);
  EXPECT_EQ(vars[2].name, "\xc3\xa9nPitRoad");
}

TEST(ReadVarHeaders, HeadersPastTheEndAreAnError) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build();
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  std::vector<VarHeader> vars;
  // With 144-byte headers, the first offset puts even a single header one byte past the end. The
  // largest int32 as count or offset would overflow 32-bit arithmetic, so the range check has to
  // use a wider type.
  struct {
    int32_t count, offset;
  } cases[] = {
      {h.numVars, static_cast<int32_t>(img.size()) - 143},
      {h.numVars, -144},
      {std::numeric_limits<int32_t>::max(), h.varHeaderOffset},
      {h.numVars, std::numeric_limits<int32_t>::max()},
  };
  for (auto& c : cases) {
    imageHeader bad = h;
    bad.numVars = c.count;
    bad.varHeaderOffset = c.offset;
    EXPECT_EQ(readVarHeaders(view(img), bad, vars), "var header out of range") << c.count << " " << c.offset;
    EXPECT_TRUE(vars.empty());
  }
  // The last header ending exactly at the image's end is fine.
  imageHeader edge = h;
  edge.numVars = 1;
  edge.varHeaderOffset = static_cast<int32_t>(img.size() - kVarHeaderSize);
  EXPECT_EQ(readVarHeaders(view(img), edge, vars), "");
  EXPECT_EQ(vars.size(), 1u);
}

TEST(ReadSessionInfo, StaysInsideTheImage) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build(3, 256);
  b.setSession("WeekendInfo:\n TrackName: spielberg\n");
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  EXPECT_EQ(readSessionInfo(view(img), h), "WeekendInfo:\n TrackName: spielberg\n");
  EXPECT_EQ(h.sessionInfoUpdate, 1);

  struct {
    int32_t len, off;
  } cases[] = {{0, h.sessionInfoOffset},
               {-5, h.sessionInfoOffset},
               {h.sessionInfoLen, 0},
               {h.sessionInfoLen, -1},
               {static_cast<int32_t>(img.size()), h.sessionInfoOffset},
               {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
  // Zero or negative lengths and offsets, a length running past the end, and a sum too large for
  // int32 must give an empty text. The bad values go into a copy of the header, so the image stays
  // intact.
  for (auto& c : cases) {
    imageHeader bad = h;
    bad.sessionInfoLen = c.len;
    bad.sessionInfoOffset = c.off;
    EXPECT_EQ(readSessionInfo(view(img), bad), "") << c.len << " " << c.off;
  }
  // Latin-1 session text becomes UTF-8.
  b.setSession("DriverInfo:\n UserName: Jos\xe9 P\xe9rez\n");
  ASSERT_EQ(readHeader(view(img), h), "");
  EXPECT_EQ(readSessionInfo(view(img), h), "DriverInfo:\n UserName: Jos\xc3\xa9 P\xc3\xa9rez\n");
}

TEST(LatestBuffer, TakesTheNewestSlotAndTheLowerOneOnATie) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build(4);
  // Mark each buffer with its slot number and give the slots tick counts.
  for (int i = 0; i < 4; ++i) std::memset(img.data() + b.bufOffset(i), 0x10 + i, static_cast<size_t>(b.bufLen()));
  // Slot i keeps its tick count at 48 + 16 * i, apart from the buffer bytes, so the ticks can
  // change without touching the marks.
  auto ticks = [&](int32_t a, int32_t b1, int32_t c, int32_t d) {
    int32_t t[4] = {a, b1, c, d};
    for (int i = 0; i < 4; ++i) put32(img, 48 + 16 * static_cast<size_t>(i), t[i]);
  };
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = -1;

  ticks(5, 9, 7, 8);
  ASSERT_TRUE(latestBuffer(view(img), dest, len, tick));
  EXPECT_EQ(tick, 9);
  EXPECT_EQ(len, static_cast<size_t>(b.bufLen()));
  EXPECT_EQ(dest[0], 0x11);

  ticks(3, 9, 9, 1);
  ASSERT_TRUE(latestBuffer(view(img), dest, len, tick));
  EXPECT_EQ(tick, 9);
  EXPECT_EQ(dest[0], 0x11);

  // Only the first `buffer count` slots count.
  ticks(3, 2, 1, 100);
  // Lowering the count to 3 hides slot 3 and its 100, which leaves slot 0 with tick 3 as the
  // newest.
  put32(img, 32, 3);
  ASSERT_TRUE(latestBuffer(view(img), dest, len, tick));
  EXPECT_EQ(tick, 3);
  EXPECT_EQ(dest[0], 0x10);
}

TEST(LatestBuffer, ReusesTheDestinationWhenLargeEnough) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build();
  b.begin();
  b.commit();
  // Far larger than the 80 bytes needed, so the copy must neither reallocate nor shrink it.
  // Callers therefore take the frame's length from len, not from dest.size().
  std::vector<uint8_t> dest(4096);
  const uint8_t* before = dest.data();
  size_t len = 0;
  int32_t tick = 0;
  ASSERT_TRUE(latestBuffer(view(img), dest, len, tick));
  EXPECT_EQ(dest.data(), before);
  EXPECT_EQ(dest.size(), 4096u);
  EXPECT_EQ(len, static_cast<size_t>(b.bufLen()));
  EXPECT_EQ(tick, 1);
}

TEST(LatestBuffer, FailsOnBuffersOutsideTheImage) {
  imageBuilder b = sample();
  std::vector<uint8_t> base = b.build(1);
  std::vector<uint8_t> dest;
  size_t len = 0;
  int32_t tick = 0;
  struct {
    size_t field;
    int32_t value;
  } cases[] = {
      {48 + 4, 0},                                           // offset below 1
      {48 + 4, -64},                                         // negative offset
      {36, 0},                                               // buffer length below 1
      {36, -1},                                              // negative length
      {48 + 4, static_cast<int32_t>(base.size()) - 15},      // offset + length past the end
      {36, std::numeric_limits<int32_t>::max()},             // huge length
      {32, 0},                                               // no buffers
      {32, 9},                                               // too many
  };
  for (auto& c : cases) {
    std::vector<uint8_t> img = base;
    put32(img, c.field, c.value);
    EXPECT_FALSE(latestBuffer(view(img), dest, len, tick)) << c.field << " " << c.value;
  }
  std::vector<uint8_t> tiny(100);
  EXPECT_FALSE(latestBuffer(view(tiny), dest, len, tick));
}

// A writer thread rewrites the slots as fast as it can while the reader copies: every copy the reader
// accepts must be one whole frame (each frame is filled with its own tick count).
TEST(LatestBuffer, NeverReturnsAMixedFrame) {
  for (int numBuf : {2, 3, 4}) {
    imageBuilder b;
    b.add("Fill", kInt, 16 * 1024);  // 64 KiB frames, so that copies overlap the writer's work
    std::vector<uint8_t> img = b.build(numBuf);
    std::atomic<bool> stop{false};
    // Bursts of frames written back to back (the writer laps the reader), then a short pause in which
    // copies can succeed.
    std::thread writer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (int burst = 0; burst < 200; ++burst) {
          // begin clears the slot while its old tick count still stands, so a reader can meet an
          // old tick over new bytes until the commit below makes count and contents agree again.
          uint8_t* f = b.begin();
          int32_t next = b.tick() + 1;
          for (int k = 0; k < 16 * 1024; ++k) std::memcpy(f + 4 * k, &next, 4);
          b.commit();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::vector<uint8_t> dest;
    size_t len = 0;
    int32_t tick = 0;
    int ok = 0, torn = 0;
    // Makes at least 20000 attempts, then goes on until 500 copies were accepted, and gives up at
    // 2000000 so that a starved reader cannot hang the test.
    for (int i = 0; i < 2000000 && (ok < 500 || i < 20000); ++i) {
      if (!latestBuffer(view(img), dest, len, tick)) continue;
      if (tick == 0) continue;  // nothing written yet
      ++ok;
      for (size_t k = 0; k < len / 4; ++k) {
        int32_t v;
        std::memcpy(&v, dest.data() + 4 * k, 4);
        if (v != tick) {
          ++torn;
          break;
        }
      }
    }
    // The loop above uses no ASSERT macros: an early return would destroy a joinable thread and
    // end the process.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "buffers: " << numBuf;
    // Without an accepted copy the check for torn frames would pass without proving anything.
    EXPECT_GT(ok, 0) << "buffers: " << numBuf;
  }
}

TEST(Decode, FollowsTheNumberAndTextRules) {
  // 0.1f widened to double is about 0.1000000015; rounding to 5 decimals removes the float's tail.
  EXPECT_EQ(jsonFloat(5, static_cast<float>(0.1)).dump(), "0.1");
  EXPECT_EQ(jsonFloat(5, 1.0000049).dump(), "1.0");
  EXPECT_EQ(jsonFloat(6, 0.0000125).dump(), "1.3e-05");
  EXPECT_EQ(jsonFloat(5, -2.5e-6).dump(), "-0.0");
  EXPECT_EQ(jsonFloat(6, 1e300).dump(), "1e+300");
  EXPECT_TRUE(jsonFloat(6, std::nan("")).is_null());
  EXPECT_TRUE(jsonFloat(6, INFINITY).is_null());
  EXPECT_TRUE(jsonFloat(6, -INFINITY).is_null());
  EXPECT_EQ(latin1("abc"), "abc");
  // Text that is already valid UTF-8 passes unchanged; in the next line a lone 0xfc is not, and is
  // encoded as c3 bc.
  EXPECT_EQ(latin1("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(latin1("M\xfcller"), "M\xc3\xbcller");
  EXPECT_EQ(cstr(std::string_view("ab\0cd", 5)), "ab");
}

// Fills one frame of `b` with sample values.
void fillSample(imageBuilder& b) {
  // On a new builder the first begin moves from slot 0 to slot 1, so the sample lands in slot 1,
  // where the stream writer test reads it.
  b.begin();
  b.set("Speed", 0.1f);
  b.set("Gear", -1);
  b.set("OnPitRoad", 1);
  b.set("SessionTime", std::nan(""));
  for (int k = 0; k < 4; ++k) b.set("CarIdxLap", 10 + k, k);
  b.setText("DriverName", "Ren\xe9 \"Lap\" <Arnoux>");
  // Sets the sign bit: the value reads back as -2147483647, which shows that bitfields decode as
  // signed.
  b.set("Flags", static_cast<int32_t>(0x80000001u));
  b.commit();
}

TEST(Decode, DecodesEveryKindOfVariable) {
  imageBuilder b = sample();
  std::vector<uint8_t> img = b.build();
  fillSample(b);
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(view(img), h, vars), "");
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  ASSERT_TRUE(latestBuffer(view(img), buf, len, tick));
  // 99 and -1 match no variable and must yield null in their places, so that results line up with
  // the requested list.
  std::vector<json> v = decodeValues(vars, buf.data(), len, {0, 1, 2, 3, 4, 5, 6, 99, -1});
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0].dump(), "0.1");
  EXPECT_EQ(v[1], -1);
  EXPECT_EQ(v[2], true);
  EXPECT_TRUE(v[3].is_null());
  EXPECT_EQ(v[4], json::array({10, 11, 12, 13}));
  EXPECT_EQ(v[5], "Ren\xc3\xa9 \"Lap\" <Arnoux>");
  EXPECT_EQ(v[6], static_cast<int32_t>(0x80000001u));
  EXPECT_TRUE(v[7].is_null());
  EXPECT_TRUE(v[8].is_null());

  // A value past the end of the buffer is null; the others are still decoded.
  std::vector<VarHeader> moved = vars;
  // Bytes 78 and 79 are the last two of the 80, so a four-byte int placed there is cut in half.
  moved[1].offset = static_cast<int>(len) - 2;
  moved[4].offset = 1 << 30;
  v = decodeValues(moved, buf.data(), len, {0, 1, 4, 2});
  EXPECT_EQ(v[0].dump(), "0.1");
  EXPECT_TRUE(v[1].is_null());
  EXPECT_TRUE(v[2].is_null());
  EXPECT_EQ(v[3], true);
}

// The allocation-free writer of the live stream says exactly what the JSON decoder says.
TEST(Decode, StreamWriterMatchesTheDecoder) {
  imageBuilder b = sample();
  b.add("Odd", 42).add("Big", kDouble).add("Tiny", kFloat).add("Neg", kFloat).add("Ctl", kChar, 8);
  std::vector<uint8_t> img = b.build();
  fillSample(b);
  b.set("Big", 1.5e300);
  b.set("Tiny", 1.0000049f);
  b.set("Neg", -123.456789f);
  b.setText("Ctl", "a\tb\n\x01\\");
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(view(img), h, vars), "");
  const uint8_t* frame = img.data() + b.bufOffset(1);
  for (auto& var : vars) {
    std::string out;
    appendValueJSON(out, var, frame, static_cast<size_t>(b.bufLen()));
    json parsed = json::parse(out);
    EXPECT_EQ(parsed, decodeValue(var, frame, static_cast<size_t>(b.bufLen()))) << var.name << ": " << out;
    // The driver name contains < and >, so passing here means the writer escaped them; the parse
    // above turned them back.
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
    // Past the end: null.
    out.clear();
    appendValueJSON(out, var, frame, static_cast<size_t>(var.offset));
    EXPECT_EQ(out, "null") << var.name;
  }
  std::string num;
  appendJSONFloat(num, 5, 3.0);
  EXPECT_EQ(num, "3.0");

  // A plan made once for a list writes the same texts, comma-separated, within the room it promised; also
  // for a buffer too short for some of the values, and for a list in another order.
  std::vector<int> every(vars.size()), some = {3, 0, static_cast<int>(vars.size()) - 1, 3};
  for (size_t i = 0; i < vars.size(); ++i) every[i] = static_cast<int>(i);
  // The second length is 17 + 1 = 18: the first four variables fit, CarIdxLap has one of its
  // sixteen bytes, and the later ones have none.
  for (size_t len : {static_cast<size_t>(b.bufLen()), static_cast<size_t>(vars[4].offset) + 1}) {
    // The list some asks for index 3 twice and out of order, so a plan may not assume sorted or
    // distinct indexes.
    for (const auto& list : {every, some}) {
      std::string want;
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) want += ',';
        appendValueJSON(want, vars[static_cast<size_t>(list[i])], frame, len);
      }
      valuePlan plan;
      plan.build(vars, list, len);
      std::string got(plan.room(), '\0');
      // write returns the end of what it wrote, and the string is cut back from the reserved room
      // to that.
      got.resize(static_cast<size_t>(plan.write(got.data(), frame) - got.data()));
      EXPECT_EQ(got, want);
      EXPECT_LE(want.size(), plan.room());
    }
  }
}

// The fast number text reads back as exactly the number jsonFloat gives, over many magnitudes.
TEST(Decode, NumberTextReadsBackExactly) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> expo(-12, 20);
  std::string out;
  for (int i = 0; i < 200000; ++i) {
    double x = mant(rng) * std::pow(10.0, expo(rng));
    if (i % 2) x = static_cast<float>(x);
    int decimals = i % 2 ? 5 : 6;
    out.clear();
    appendJSONFloat(out, decimals, x);
    double back = std::strtod(out.c_str(), nullptr);
    double want = jsonFloat(decimals, x).get<double>();
    ASSERT_EQ(back, want) << out << " from " << x;
  }
  // The spelling may differ from jsonFloat's dump: 0.0000125 is written 0.000013 here and dumped
  // as 1.3e-05, yet both are the same number.
  struct {
    int decimals;
    double x;
    const char* text;
  } cases[] = {{5, 0.1f, "0.1"}, {6, 0.0000125, "0.000013"}, {5, -2.5e-6, "-0.0"}, {5, 1.0000049, "1.0"},
               {6, -12.3456789, "-12.345679"}, {5, 123456.0, "123456.0"}, {6, 1e300, "1e+300"}};
  for (auto& c : cases) {
    out.clear();
    appendJSONFloat(out, c.decimals, c.x);
    EXPECT_EQ(out, c.text);
  }
}

// The recorded fixture starts like the live image: header, variable headers, session text, and one
// value buffer holding the first sample.
TEST(Fixture, RecordingReadsAsAnImage) {
  std::string path = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "fixture " << path << " is not there";
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  imageHeader h;
  ASSERT_EQ(readHeader(view(img), h), "");
  EXPECT_EQ(h.numBuf, 1);
  EXPECT_EQ(h.bufLen, 1072);
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(view(img), h, vars), "");
  EXPECT_EQ(vars.size(), 276u);
  std::string session = readSessionInfo(view(img), h);
  EXPECT_EQ(session.size(), 13876u);
  EXPECT_NE(session.find("TrackDisplayName: Red Bull Ring"), std::string::npos);
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = -1;
  ASSERT_TRUE(latestBuffer(view(img), buf, len, tick));
  EXPECT_EQ(len, 1072u);
  // The index is looked up by name rather than fixed; the -1 for a missing variable must be caught
  // before the cast to size_t below.
  int speed = -1;
  for (size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].name == "Speed") speed = static_cast<int>(i);
  }
  ASSERT_GE(speed, 0);
  json v = decodeValue(vars[static_cast<size_t>(speed)], buf.data(), len);
  EXPECT_TRUE(v.is_number()) << v;
}

}  // namespace
}  // namespace vt
