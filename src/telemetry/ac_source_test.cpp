// The Assetto Corsa and ACC converter: page records written byte by byte at the fields' offsets go in,
// and the telemetry image that comes out is read back through the image parser like any other source.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "telemetry/ac_source.h"
#include "telemetry/image.h"
#include "telemetry/session.h"
#include "telemetry/simpages_test.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace simpages;

// The newest frame of an image, by variable name.
struct frameView {
  std::vector<VarHeader> vars;
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  bool connected = false;
  std::string session;

  explicit frameView(const irImage& img) {
    std::span<const uint8_t> m(img.mem);
    imageHeader h;
    EXPECT_EQ(readHeader(m, h), "");
    connected = h.connected();
    EXPECT_EQ(readVarHeaders(m, h, vars), "");
    latestBuffer(m, buf, len, tick);
    session = readSessionInfo(m, h);
  }
  json operator[](std::string_view name) const {
    for (const VarHeader& v : vars) {
      if (v.name == name) return decodeValue(v, buf.data(), len);
    }
    ADD_FAILURE() << "no variable " << name;
    return nullptr;
  }
  double num(std::string_view name) const { return (*this)[name].get<double>(); }
  double at(std::string_view name, int k) const { return (*this)[name][k].get<double>(); }
};

bool convert(acConverter& c, const acPages& p, double now) {
  return c.convert(p.physics.b, p.graphics.b, p.statics.b, now);
}

TEST(ACConverter, OneLapOfACC) {
  acConverter c(true);
  acFrame f;
  f.lapLen = 1800;
  const double lapTime = f.lapLen / (f.speedKmh / 3.6);
  // A lap at 60 frames a second, with three other cars on the far side of the circle.
  const int frames = static_cast<int>(lapTime * 60);
  for (int i = 0; i <= frames; ++i) {
    f.t = i / 60.0;
    ASSERT_TRUE(convert(c, makeACPages(true, f, 3), 100 + f.t));
  }
  frameView v(c.image());
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.tick, frames + 1);
  EXPECT_EQ(v.num("SessionTick"), frames + 1);
  EXPECT_NEAR(v.num("SessionTime"), frames / 60.0, 1e-6);
  EXPECT_NEAR(v.num("Speed"), 160 / 3.6, 1e-4);
  EXPECT_EQ(v.num("Gear"), 4);
  EXPECT_EQ(v.num("RPM"), 7200);
  EXPECT_NEAR(v.num("SteeringWheelAngle"), 0.1 * 450 * kPi / 180, 1e-4);
  EXPECT_NEAR(v.num("Throttle"), 0.8, 1e-6);
  EXPECT_EQ(v.num("Clutch"), 1);
  EXPECT_NEAR(v.num("LongAccel"), 0.05 * 9.81, 1e-4);
  EXPECT_NEAR(v.num("VelocityY"), -0.25, 1e-6);
  EXPECT_NEAR(v.num("FuelLevelPct"), 42.5 / 120, 1e-5);
  EXPECT_EQ(v.num("PlayerCarIdx"), 1);  // the player is the second car of the list
  EXPECT_EQ(v.num("LapCompleted"), 3);
  EXPECT_EQ(v.num("Lap"), 4);
  EXPECT_NEAR(v.num("LapDist"), 1800 * v.num("LapDistPct"), 0.01);
  EXPECT_NEAR(v.num("LapLastLapTime"), 41.234, 1e-4);
  EXPECT_NEAR(v.num("LapBestLapTime"), 40.567, 1e-4);
  EXPECT_NEAR(v.num("LapDeltaToBestLap"), -0.25, 1e-6);
  EXPECT_EQ(v["LapDeltaToBestLap_OK"], true);
  EXPECT_NEAR(v.num("GapAhead"), 1.5, 1e-6);
  EXPECT_EQ(v.num("GapBehind"), 0);  // 3,600,000 ms is out of range: left unset
  EXPECT_EQ(v.num("dcEngineMap"), 2);
  EXPECT_NEAR(v.num("dcBrakeBias"), 56, 1e-4);
  EXPECT_EQ(v.num("TrackWetness"), 1);
  EXPECT_NEAR(v.num("WaterTemp"), 88.5, 1e-5);
  EXPECT_EQ(v["BrakeABSactive"], true);
  EXPECT_EQ(v.num("SessionLapsTotal"), 32767);  // no lap count: unlimited
  EXPECT_EQ(v.num("SessionFlags"), 4);
  EXPECT_EQ(v.num("SessionNum"), 2);
  // Tyres: inner, middle, outer by the car's sides; psi to kPa.
  EXPECT_NEAR(v.num("LFtempCL"), 86, 1e-4);
  EXPECT_NEAR(v.num("LFtempCR"), 79, 1e-4);
  EXPECT_NEAR(v.num("RFtempCL"), 81, 1e-4);
  EXPECT_NEAR(v.num("RFtempCR"), 88, 1e-4);
  EXPECT_NEAR(v.num("LFpressure"), 27.1 * 6.89476, 1e-3);
  EXPECT_EQ(v.num("LFwearM"), 0);  // ACC gives no wear
  EXPECT_NEAR(v.num("RRbrakeTemp"), 450, 1e-4);
  // After a whole lap the racing line is learnt: the other cars are placed on it.
  EXPECT_EQ(v.at("CarIdxTrackSurface", 0), 3);
  EXPECT_NEAR(v.at("CarIdxLapDistPct", 0), 0.5, 0.002);
  EXPECT_NEAR(v.at("CarIdxLapDistPct", 3), 0.53, 0.002);
  EXPECT_NEAR(v.at("CarIdxEstTime", 3), v.at("CarIdxLapDistPct", 3) * 40.567, 1e-3);
  EXPECT_EQ(v.at("CarIdxLapDistPct", 4), -1);
  EXPECT_EQ(v.at("CarIdxTrackSurface", 63), -1);
  EXPECT_EQ(v.at("CarIdxGear", 1), 4);
  EXPECT_EQ(v.num("CarLeftRight"), 1);

  // The session text reads as iRacing's.
  carTrack ct = currentCarTrack(v.session);
  EXPECT_EQ(ct.track, "Red Bull Ring");  // no configuration: nothing after the name
  EXPECT_EQ(ct.car, "Porsche 992 Gt3 R");
  EXPECT_EQ(ct.carPath, "porsche_992_gt3_r");
  EXPECT_EQ(ct.carId, static_cast<int>(lmuHash("porsche_992_gt3_r", 20000, 80000)));
  EXPECT_EQ(ct.trackId, static_cast<int>(lmuHash("red_bull_ring|", 1000000, 800000)));
  EXPECT_EQ(ct.tank, 120);
  EXPECT_EQ(yamlField(v.session, "TrackLength"), "1.80 km");
  EXPECT_EQ(yamlField(v.session, "Game"), "Assetto Corsa Competizione");
  EXPECT_EQ(yamlField(driverBlock(v.session, 1), "UserName"), "Lena Hoff");
  EXPECT_EQ(yamlField(driverBlock(v.session, 3), "UserName"), "Car 4");
  EXPECT_EQ(yamlField(driverBlock(v.session, 0), "CarNumber"), "1");
  // Written once: the key did not change during the lap.
  EXPECT_EQ(c.image().sessUpd, 1);
}

TEST(ACConverter, AssettoCorsaPlayerAlone) {
  acConverter c(false);
  acFrame f;
  f.t = 10;
  ASSERT_TRUE(convert(c, makeACPages(false, f), 5));
  frameView v(c.image());
  EXPECT_NEAR(v.num("LFwearL"), 0.975, 1e-6);
  EXPECT_NEAR(v.num("RRwearR"), 0.945, 1e-6);
  EXPECT_EQ(v.num("PlayerCarIdx"), 0);
  EXPECT_EQ(v.num("CarLeftRight"), 0);  // ACC only
  EXPECT_EQ(v.num("dcBrakeBias"), 0);
  EXPECT_EQ(v.at("CarIdxLapDistPct", 1), -1);
  carTrack ct = currentCarTrack(v.session);
  EXPECT_EQ(ct.track, "Ks Red Bull Ring \xc2\xb7 Layout Gp");
  EXPECT_EQ(ct.car, "Ks Mazda Mx5 Cup");
  EXPECT_EQ(yamlField(v.session, "Game"), "Assetto Corsa");
  EXPECT_EQ(yamlField(driverBlock(v.session, 0), "CarClassShortName"), "Assetto Corsa");
}

TEST(ACConverter, FlagsAndLimits) {
  struct row {
    int flag, state, flags;
  };
  for (row r : {row{0, 4, 4}, row{1, 4, 36}, row{2, 4, 12}, row{3, 4, 65540}, row{4, 4, 6}, row{5, 5, 5},
                row{6, 4, 65540}, row{9, 4, 4}}) {
    acConverter c(true);
    acPages p = makeACPages(true, acFrame{});
    p.graphics.i32(1224, r.flag);
    p.graphics.i32(172, 12);
    p.graphics.i32(132, 15);
    p.physics.i32(20, 7790);  // within half a percent of the 7,800 rev limit
    p.physics.i32(248, 1);    // pit limiter
    p.physics.i32(340, 1);    // DRS available, not open
    p.graphics.i32(1556, 12);
    p.graphics.i32(148, 0);   // no best lap
    ASSERT_TRUE(convert(c, p, 0));
    frameView v(c.image());
    EXPECT_EQ(v.num("SessionState"), r.state) << r.flag;
    EXPECT_EQ(v.num("SessionFlags"), r.flags) << r.flag;
    EXPECT_EQ(v.num("SessionLapsTotal"), 12);
    EXPECT_EQ(v.num("SessionLapsRemainEx"), 0);
    EXPECT_EQ(v.num("EngineWarnings"), 48);
    EXPECT_EQ(v.num("DRS_Status"), 2);
    EXPECT_EQ(v.num("TrackWetness"), 7);
    EXPECT_EQ(v.num("LapBestLapTime"), -1);
    EXPECT_EQ(v["LapDeltaToBestLap_OK"], false);
  }
}

TEST(ACConverter, NoFrameOutsideALiveSession) {
  // Pause still gives frames; replay, off and short pages give none and mark the image not connected.
  struct row {
    int status;
    size_t physics, graphics, statics;
    bool frame;
  };
  for (bool acc : {true, false}) {
    for (row r : {row{3, 800, 1600, 800, true}, row{2, 800, 1600, 800, true}, row{1, 800, 1600, 800, false},
                  row{0, 800, 1600, 800, false}, row{2, acPhysicsMin(acc) - 1, 1600, 800, false},
                  row{2, acPhysicsMin(acc), acGraphicsMin(acc), kACStaticMin, true},
                  row{2, 800, acGraphicsMin(acc) - 1, 800, false}, row{2, 800, 1600, kACStaticMin - 1, false},
                  row{2, 0, 0, 0, false}}) {
      acConverter c(acc);
      acPages p = makeACPages(acc, acFrame{});
      ASSERT_TRUE(convert(c, p, 0));  // connected first
      p.graphics.i32(4, r.status);
      // Exactly the page sizes under test, so that a read past them would leave the vector.
      std::vector<uint8_t> ph(p.physics.b.begin(), p.physics.b.begin() + r.physics);
      std::vector<uint8_t> gr(p.graphics.b.begin(), p.graphics.b.begin() + r.graphics);
      std::vector<uint8_t> st(p.statics.b.begin(), p.statics.b.begin() + r.statics);
      EXPECT_EQ(c.convert(ph, gr, st, 1), r.frame) << acc << " " << r.status << " " << r.physics;
      frameView v(c.image());
      EXPECT_EQ(v.connected, r.frame);
      EXPECT_EQ(v.tick, r.frame ? 2 : 1);
    }
  }
}

TEST(ACConverter, EmptyCarListKeepsThePlayer) {
  acConverter c(true);
  acPages p = makeACPages(true, acFrame{});
  for (int32_t cars : {0, -5}) {
    p.graphics.i32(252, cars);
    ASSERT_TRUE(convert(c, p, 0));
    frameView v(c.image());
    EXPECT_EQ(v.num("PlayerCarIdx"), 0);
    EXPECT_EQ(v.at("CarIdxGear", 0), 4);
    EXPECT_EQ(v.at("CarIdxLapDistPct", 1), -1);
    EXPECT_EQ(yamlField(driverBlock(v.session, 0), "UserName"), "Lena Hoff");
    EXPECT_EQ(driverBlock(v.session, 1), "");
  }
  // More than sixty listed: sixty are used.
  p.graphics.i32(252, 500);
  ASSERT_TRUE(convert(c, p, 0));
  frameView v(c.image());
  EXPECT_NE(driverBlock(v.session, 59), "");
  EXPECT_EQ(driverBlock(v.session, 60), "");
}

TEST(ACConverter, LapLengthWithoutTheTrackLength) {
  acConverter c(false);
  acFrame f;
  f.lapLen = 2400;
  acPages p = makeACPages(false, f);
  auto frame = [&](int laps, double pct) {
    p.statics.f32(520, 0);
    p.graphics.i32(132, laps);
    p.graphics.f32(248, pct);
    // The distance counter started 200 m before the line, as when joining on an out-lap.
    p.graphics.f32(156, 200 + 2400 * (laps - 3 + pct));
    EXPECT_TRUE(convert(c, p, 0));
    return frameView(c.image());
  };
  EXPECT_NEAR(frame(3, 0.1).num("LapDist"), 500, 1e-3);      // unknown: 5,000 m laps
  EXPECT_NEAR(frame(3, 0.25).num("LapDist"), 1250, 1e-3);
  // Past 30 % an estimate from the distance travelled: 200 + 0.4 × 2400 = 1160 m over 3.4 laps.
  EXPECT_EQ(c.lapLength(), 0);
  frame(3, 0.4);
  EXPECT_NEAR(c.lapLength(), 1160 / 3.4, 1e-3);
  // The true length comes from a whole lap between two line crossings; the lap joined halfway does not
  // count as one.
  frame(4, 0.0);
  frame(5, 0.0);
  EXPECT_NEAR(c.lapLength(), 2400, 0.01);
  EXPECT_EQ(yamlField(frameView(c.image()).session, "TrackLength"), "2.40 km");
}

TEST(ACConverter, NamesAndSessionText) {
  acConverter c(false);
  acPages p = makeACPages(false, acFrame{});
  p.statics.wstr(200, "   ");
  p.statics.wstr(266, "");
  p.statics.wstr(68, "bmw_m3:e30\"#1");
  ASSERT_TRUE(convert(c, p, 0));
  frameView v(c.image());
  const std::string me = driverBlock(v.session, 0);
  EXPECT_EQ(yamlField(me, "UserName"), "You");
  EXPECT_EQ(yamlField(me, "Initials"), "Y");
  EXPECT_EQ(yamlField(me, "CarPath"), "bmw_m3 e30  1");
  EXPECT_EQ(yamlField(me, "CarScreenName"), "Bmw M3 e30  1");
  // The key holds: the same pages again write no new text.
  ASSERT_TRUE(convert(c, p, 0));
  EXPECT_EQ(c.image().sessUpd, 1);
}

TEST(ACConverter, NamesOutsideLatin1) {
  // The game's names are UTF-16: Cyrillic, a character beyond the first 65,536 (two units) and an accented
  // track name reach the session text as UTF-8.
  for (bool acc : {false, true}) {
    acConverter c(acc);
    acPages p = makeACPages(acc, acFrame{});
    p.statics.u16(200, u"\u0410\u043b\u0435\u043a\u0441\u0435\u0439");  // Алексей
    p.statics.u16(266, u"\u0418\u0432\u0430\u043d\u043e\u0432 \U0001F3C1");  // Иванов, a chequered flag
    p.statics.u16(134, u"n\u00fcrburgring");
    ASSERT_TRUE(convert(c, p, 0));
    frameView v(c.image());
    const std::string me = driverBlock(v.session, 0);
    EXPECT_EQ(yamlField(me, "UserName"),
              "\xd0\x90\xd0\xbb\xd0\xb5\xd0\xba\xd1\x81\xd0\xb5\xd0\xb9 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2 "
              "\xf0\x9f\x8f\x81");
    EXPECT_EQ(yamlField(me, "Initials"), "\xd0\x90");
    EXPECT_EQ(yamlField(v.session, "TrackName"), "n\xc3\xbcrburgring");
    EXPECT_EQ(yamlField(v.session, "TrackDisplayName"), "N\xc3\xbcrburgring");
  }
}

TEST(PageText, Helpers) {
  EXPECT_EQ(acPretty("ks_red_bull-ring"), "Ks Red Bull Ring");
  EXPECT_EQ(acPretty("  spa__2  "), "Spa 2");
  EXPECT_EQ(yamlSafe(" a:b\"c#d\te "), "a b c d e");
  EXPECT_EQ(yamlSafe(" \t"), "-");
  EXPECT_EQ(lmuHash("Spa", 0, 0), 0u);
  EXPECT_EQ(lmuHash("ABC", 0, 4294967295u), lmuHash("abc", 0, 4294967295u));
  EXPECT_EQ(lmuHash("", 10, 100), 10u + 2166136261u % 100u);
  page pg(16);
  pg.wstr(0, "  Zo\xe9 ", 8);
  EXPECT_EQ(awstr(pg.b, 0, 8), "Zo\xc3\xa9");
  EXPECT_EQ(awstr(pg.b, 0, 4), "Zo");
  EXPECT_EQ(awstr(pg.b, 14, 33), "");  // the field runs past the page: only what is there
  EXPECT_EQ(awstr(pg.b, 100, 33), "");
  page raw(8);
  raw.str(0, " ab\xff\xc3\xa9 ", 8);
  EXPECT_EQ(lstr(raw.b, 0, 8), "ab\xc3\xa9");
  EXPECT_EQ(lstr(raw.b, 6, 30), "");
}

TEST(RacingLine, GridAgreesWithMeasuringEveryPoint) {
  racingLine line;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> pos(-2000, 2000), near(-45, 45);
  EXPECT_EQ(line.pctAt(0, 0), -1);
  // A line learnt twice over, the second time shifted, so that points move between grid cells.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kACPathPoints; ++i) {
      double x, z;
      circlePos(4000, i / 1000.0, x, z);
      line.set(i, x + pass * 17, z - pass * 11);
    }
  }
  for (int k = 0; k < 3000; ++k) {
    double x, z;
    circlePos(4000, (k % 1000) / 1000.0, x, z);
    x += near(rng);
    z += near(rng);
    if (k % 3 == 0) x = pos(rng), z = pos(rng);
    ASSERT_EQ(line.pctAt(x, z), line.pctAtSlow(x, z)) << x << " " << z;
  }
  EXPECT_EQ(line.pctAt(std::nan(""), 0), -1);
}

TEST(RacingLine, CarFortyMetresOffTheLine) {
  racingLine line;
  line.set(10, 100, 100);
  EXPECT_NEAR(line.pctAt(100, 129.9), 0.0105, 1e-12);
  EXPECT_NEAR(line.pctAt(100, 130), 0.0105, 1e-12);
  EXPECT_EQ(line.pctAt(100, 140), -1);
}

TEST(ACSpotter, Sides) {
  // Heading +x: a car towards +z is on the left.
  struct row {
    std::vector<acCar> others;
    int want;
  };
  const acCar me{1, 0, 0};
  for (const row& r : std::vector<row>{{{}, 1},
                                       {{{2, 2, 3}}, 2},
                                       {{{2, 2, -3}}, 3},
                                       {{{2, 2, -3}, {3, -1, 3}}, 4},
                                       {{{2, 2, 3}, {3, -4, 2}}, 5},
                                       {{{2, 2, -3}, {3, -4, -2}}, 6},
                                       {{{2, 6, 3}}, 1},
                                       {{{2, 1, 0.5}}, 1},
                                       {{{2, 1, 7.5}}, 1}}) {
    std::vector<acCar> cars{me};
    cars.insert(cars.end(), r.others.begin(), r.others.end());
    EXPECT_EQ(acSpotter(cars.data(), static_cast<int>(cars.size()), 0, 1, 0), r.want) << r.others.size();
  }
}

}  // namespace
}  // namespace vt
