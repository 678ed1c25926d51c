#include "telemetry/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "telemetry/image.h"
#include "telemetry/imagebytes_test.h"
#include "telemetry/vartables.h"

namespace vt {
namespace {

using namespace testimg;

std::vector<demoVar> floats(int n) {
  std::vector<demoVar> v;
  for (int i = 0; i < n; ++i) v.push_back({"V" + std::to_string(i), "", "", kFloat, 1, 0});
  return v;
}

int roundUp(int x, int to) { return (x + to - 1) / to * to; }

TEST(ImageWriter, LayoutTable) {
  struct tc {
    const char* what;
    std::vector<demoVar> vars;
    int area;
    int bufLen, firstBuf;
  };
  const int demoN = static_cast<int>(demoVars().size());
  const tc cases[] = {
      {"150 floats", floats(150), kImageSessionArea, 608, 155648},
      {"one bool: buffer length rounds up to 16", {{"B", "", "", kBool, 1, 0}}, kImageSessionArea, 16,
       roundUp(1024 + 144 + 131072, 4096)},
      {"a double array", {{"D", "", "", kDouble, 3, 0}, {"I", "", "", kInt, 0, 0}}, kImageSessionArea, 32,
       roundUp(1024 + 288 + 131072, 4096)},
      {"demo table, small session area", demoVars(), 65536, -1, roundUp(1024 + 144 * demoN + 65536, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.vars.size());
    irImage img = newIRImage(c.vars, c.area);
    std::span<const uint8_t> m(img.mem);
    if (c.bufLen > 0) {
      EXPECT_EQ(bufLen(m), c.bufLen);
    }
    EXPECT_EQ(bufLen(m) % 16, 0);
    EXPECT_EQ(slotOff(m, 0), c.firstBuf);
    EXPECT_EQ(slotOff(m, 1), c.firstBuf + bufLen(m));
    EXPECT_EQ(slotOff(m, 2), c.firstBuf + 2 * bufLen(m));
    EXPECT_EQ(img.mem.size(), static_cast<size_t>(c.firstBuf + 3 * bufLen(m)));
    EXPECT_EQ(sessionOff(m), 1024 + 144 * n);
    EXPECT_EQ(sessionLen(m), c.area);
    EXPECT_EQ(varCount(m), n);
    EXPECT_EQ(varHeaderOff(m), 1024);
  }
}

TEST(ImageWriter, HeaderAsWritten) {
  irImage img = newIRImage(floats(3));
  std::span<const uint8_t> m(img.mem);
  EXPECT_EQ(i32(m, 0), 2);
  EXPECT_EQ(status(m), 0);
  EXPECT_EQ(tickRate(m), 60);
  EXPECT_EQ(sessionCounter(m), 0);
  EXPECT_EQ(bufCount(m), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slotTick(m, i), 0);
  // Reserved bytes, the slots' reserved bytes and the fourth slot stay zero.
  for (size_t off : {40, 44, 56, 60, 72, 76, 88, 92, 96, 100, 104, 108}) EXPECT_EQ(i32(m, off), 0) << off;
  for (size_t off = 112; off < 1024; ++off) ASSERT_EQ(m[off], 0) << off;
}

TEST(ImageWriter, VariableHeaders) {
  const std::string longName(40, 'n'), longDesc(70, 'd'), longUnit(40, 'u');
  irImage img = newIRImage({{"Flag", "a flag", "", kBool, 1, 0},
                            {"Big", "a double after one byte", "s", kDouble, 1, 0},
                            {"Arr", "", "", kInt, 0, 0},
                            {longName, longDesc, longUnit, kFloat, 4, 0}});
  std::span<const uint8_t> m(img.mem);
  struct want {
    int32_t typ, offset, count;
    std::string name, desc, unit;
  };
  const want w[] = {{kBool, 0, 1, "Flag", "a flag", ""},
                    {kDouble, 1, 1, "Big", "a double after one byte", "s"},  // no alignment
                    {kInt, 9, 1, "Arr", "", ""},                              // count 0 is 1
                    {kFloat, 13, 4, longName.substr(0, 32), longDesc.substr(0, 64), longUnit.substr(0, 32)}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    varHead v = varAt(m, i);
    EXPECT_EQ(v.typ, w[i].typ);
    EXPECT_EQ(v.offset, w[i].offset);
    EXPECT_EQ(v.count, w[i].count);
    EXPECT_EQ(v.countAsTime, 0);
    EXPECT_EQ(v.name, w[i].name);
    EXPECT_EQ(v.desc, w[i].desc);
    EXPECT_EQ(v.unit, w[i].unit);
  }
  EXPECT_EQ(bufLen(m), 32);  // 1 + 8 + 4 + 16 = 29, rounded up
}

TEST(ImageWriter, SetAtRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct tc {
    const char* name;
    int k;
    double x;
    double want;  // element k after the frame
  };
  const tc cases[] = {
      {"I", 0, 2.9, 2},          {"I", 0, -2.9, -2},        {"I", 0, 1e12, 2147483647},
      {"I", 0, -1e12, -2147483648.0},
      {"Bits", 0, 262148, 262148}, {"F", 0, 0.1, 0.1f},     {"D", 0, 0.1, 0.1},
      {"B", 0, 5, 1},            {"B", 0, 0, 0},            {"C", 0, -3, 1},
      {"Pct", 63, 0.5, 0.5f},    {"I", 0, nan, 0},          {"F", 0, inf, 0},
      {"D", 0, -inf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.x));
    irImage img = newIRImage({{"I", "", "", kInt, 1, 0},
                              {"Bits", "", "", kBitfield, 1, 0},
                              {"F", "", "", kFloat, 1, 0},
                              {"D", "", "", kDouble, 1, 0},
                              {"B", "", "", kBool, 1, 0},
                              {"C", "", "", kChar, 1, 0},
                              {"Pct", "", "", kFloat, 64, 0}});
    img.begin();
    img.setAt(c.name, c.k, c.x);
    img.commit();
    EXPECT_EQ(value(img.mem, c.name, c.k), c.want);
  }
}

TEST(ImageWriter, SetAtIgnoresWhatIsNotThere) {
  irImage img = newIRImage({{"Pct", "", "", kFloat, 64, 0}, {"After", "", "", kInt, 1, 0}});
  img.begin();
  img.setAt("Pct", 64, 9);    // one past the end: would land in "After"
  img.setAt("Pct", -1, 9);    // before the start
  img.setAt("Nope", 0, 9);    // unknown name
  img.setBool("Nope", true);
  img.commit();
  std::span<const uint8_t> m(img.mem);
  const size_t base = slotOff(m, newestSlot(m));
  for (int i = 0; i < bufLen(m); ++i) ASSERT_EQ(m[base + i], 0) << i;
}

TEST(ImageWriter, RepeatedNameLaterDefinitionWins) {
  irImage img = newIRImage({{"X", "", "", kInt, 1, 0}, {"X", "", "", kFloat, 1, 0}});
  img.begin();
  img.setAt("X", 0, 1.5);
  img.commit();
  std::span<const uint8_t> m(img.mem);
  EXPECT_EQ(f32(m, slotOff(m, newestSlot(m)) + 4), 1.5f);
  EXPECT_EQ(i32(m, slotOff(m, newestSlot(m))), 0);
}

TEST(ImageWriter, BuffersRotateAndTicksFollowCommits) {
  irImage img = newIRImage({{"I", "", "", kInt, 1, 0}});
  std::span<const uint8_t> m(img.mem);
  // Frame 1 goes into the second slot.
  img.begin();
  img.setAt("I", 0, 11);
  EXPECT_EQ(slotTick(m, 1), 0);  // not published before commit
  EXPECT_EQ(status(m), 0);
  img.commit();
  EXPECT_EQ(status(m), 1);
  EXPECT_EQ(slotTick(m, 1), 1);
  for (int f = 2; f <= 3; ++f) {
    img.begin();
    img.setAt("I", 0, 10 + f);
    img.commit();
  }
  EXPECT_EQ(slotTick(m, 1), 1);
  EXPECT_EQ(slotTick(m, 2), 2);
  EXPECT_EQ(slotTick(m, 0), 3);
  // Frame 4 reuses slot 1 (the oldest); begin clears it while slot 0 stays the newest complete frame.
  img.begin();
  EXPECT_EQ(value(img.mem, "I", 0, 1), 0);
  EXPECT_EQ(newestSlot(m), 0);
  EXPECT_EQ(value(img.mem, "I"), 13);
  img.commit();
  EXPECT_EQ(newestSlot(m), 1);
  EXPECT_EQ(slotTick(m, 1), 4);
  EXPECT_EQ(value(img.mem, "I"), 0);  // not set in this frame
}

TEST(ImageWriter, SetConnectedLeavesBuffersAlone) {
  irImage img = newIRImage({{"I", "", "", kInt, 1, 0}});
  std::span<const uint8_t> m(img.mem);
  img.begin();
  img.setAt("I", 0, 5);
  img.commit();
  img.setConnected(false);
  EXPECT_EQ(status(m), 0);
  EXPECT_EQ(slotTick(m, 1), 1);
  EXPECT_EQ(value(img.mem, "I"), 5);
  img.setConnected(true);
  EXPECT_EQ(status(m), 1);
}

TEST(ImageWriter, SessionText) {
  struct tc {
    const char* what;
    std::string text;
    std::string want;  // bytes of the area up to the first zero
  };
  const tc cases[] = {
      {"plain", "A: 1\n", "A: 1\n...\n"},
      {"Latin-1 kept as single bytes", "Name: Jos\xC3\xA9\n", "Name: Jos\xE9\n...\n"},
      {"Cyrillic becomes ?", "Name: \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\n", "Name: ????\n...\n"},
      {"emoji is one ?", "X: \xF0\x9F\x8F\x81\n", "X: ?\n...\n"},
      {"a stray byte is ?", "X: \xFF\xC3\n", "X: ??\n...\n"},
      {"cut to the area less one", std::string(100, 'x'), std::string(63, 'x')},
      {"exactly the area is cut too", std::string(60, 'y'), std::string(63, 'y').replace(60, 3, "...")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    irImage img = newIRImage({{"I", "", "", kInt, 1, 0}}, 64);
    img.setSession(std::string(200, 'z'));  // a longer earlier text must not show through
    img.setSession(c.text);
    std::span<const uint8_t> m(img.mem);
    EXPECT_EQ(sessionCounter(m), 2);
    EXPECT_EQ(field(m, sessionOff(m), 64), c.want);
    EXPECT_EQ(m[sessionOff(m) + 63], 0);
  }
}

TEST(ImageWriter, SessionTextKeptAsUTF8) {
  struct tc {
    const char* what;
    std::string text;
    std::string want;  // bytes of the area up to the first zero
  };
  const tc cases[] = {
      {"plain", "A: 1\n", "A: 1\n...\n"},
      {"characters past Latin-1 kept", "Name: \xD0\x98\xC3\xA9 \xF0\x9F\x8F\x81\n", "Name: \xD0\x98\xC3\xA9 \xF0\x9F\x8F\x81\n...\n"},
      {"broken sequences are ? byte by byte", "X: \xFF\xC3\n\xE2\x82", "X: ??\n??...\n"},
      {"an overlong form and a surrogate are broken", "\xC0\xAF\xED\xA0\x80", "?????...\n"},
      {"cut to the area less one", std::string(100, 'x'), std::string(63, 'x')},
      {"a cut never splits a character", std::string(62, 'x') + "\xC3\xA9", std::string(62, 'x')},
      {"a cut at a broken byte", std::string(63, 'x') + "\xFF", std::string(63, 'x')},
      {"the end mark cut too", std::string(60, 'y'), std::string(60, 'y') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    irImage img = newIRImage({{"I", "", "", kInt, 1, 0}}, 64);
    img.setSessionUTF8(std::string(200, 'z'));  // a longer earlier text must not show through
    img.setSessionUTF8(c.text);
    std::span<const uint8_t> m(img.mem);
    EXPECT_EQ(sessionCounter(m), 2);
    EXPECT_EQ(field(m, sessionOff(m), 64), c.want);
    EXPECT_EQ(m[sessionOff(m) + 63], 0);
  }
}

TEST(VariableTables, NamesFitAndAreUnique) {
  struct tc {
    const char* what;
    std::vector<demoVar> vars;
    size_t size;
  };
  const tc cases[] = {{"common", commonVars(), 77},
                      {"tyres", tyreVars(), 32},
                      {"demo", demoVars(), 109},
                      {"converters", converterVars(), 129},
                      {"assetto corsa", acVars(), 134}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.vars.size(), c.size);
    std::set<std::string> names;
    for (const auto& v : c.vars) {
      EXPECT_TRUE(names.insert(v.name).second) << v.name;
      EXPECT_LE(v.name.size(), 32u) << v.name;
      EXPECT_LE(v.desc.size(), 64u) << v.name;
      EXPECT_LE(v.unit.size(), 32u) << v.name;
      EXPECT_GT(typeSize(v.typ), 0) << v.name;
    }
  }
}

TEST(VariableTables, Rows) {
  const auto tyres = tyreVars();
  const char* lfOrder[] = {"LFtempCL", "LFwearL", "LFtempCM", "LFwearM", "LFtempCR", "LFwearR",
                           "LFcoldPressure", "LFbrakeLinePress", "RFtempCL"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(tyres[i].name, lfOrder[i]);
  EXPECT_EQ(tyres[6].desc, "LF tire cold pressure  as set in the garage");
  EXPECT_EQ(tyres[3].desc, "LF tire middle percent tread remaining");
  EXPECT_EQ(tyres[3].unit, "%");

  const auto common = commonVars();
  EXPECT_EQ(common.front().name, "SessionTime");
  EXPECT_EQ(common.front().typ, kDouble);
  EXPECT_EQ(common.back().name, "CarIdxTireCompound");
  EXPECT_EQ(common.back().count, 64);

  const auto conv = converterVars();
  EXPECT_EQ(conv[109].name, "Lat");
  EXPECT_EQ(conv[120].name, "VirtualEnergyPct");
  EXPECT_EQ(conv[121].name, "LFpressure");
  EXPECT_EQ(conv[122].name, "LFbrakeTemp");
  EXPECT_EQ(conv.back().name, "RRbrakeTemp");
  const auto ac = acVars();
  EXPECT_EQ(ac[129].name, "dcTractionControl2");
  EXPECT_EQ(ac.back().name, "LapValid");
  EXPECT_EQ(ac.back().typ, kBool);
}

}  // namespace
}  // namespace vt
