// The Le Mans Ultimate converter and its session text: blocks written byte by byte at the fields' offsets
// go in; the image that comes out is read back through the image parser.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "telemetry/image.h"
#include "telemetry/lmu_source.h"
#include "telemetry/session.h"
#include "telemetry/simpages_test.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace simpages;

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

TEST(LMUConverter, OneLapOfTheRace) {
  lmuConverter c;
  lmuFrame f;
  // A lap of Le Mans at about 65 m/s, one frame every sixtieth of a second (every tenth frame checked).
  page b = makeLMUBlock(f);
  const double lapTime = f.lapLen / 65.0;
  const int frames = static_cast<int>(lapTime * 60);
  for (int i = 0; i <= frames; i += 10) {
    const double t = i / 60.0;
    b.f64(1700, f.sessionTime + t);
    b.f64(entry(0) + 104, std::fmod(f.lapDist + 65 * t, f.lapLen));
    ASSERT_TRUE(c.convert(b.b));
  }
  frameView v(c.image());
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(c.image().sessUpd, 1);
  EXPECT_NEAR(v.num("SessionTime"), f.sessionTime + (frames - frames % 10) / 60.0, 1e-6);
  EXPECT_EQ(v.num("SessionState"), 4);
  EXPECT_EQ(v.num("SessionFlags"), 4);
  EXPECT_EQ(v.num("SessionLapsTotal"), 32767);
  EXPECT_NEAR(v.num("SessionTimeRemain"), 80000, 1e-6);
  EXPECT_EQ(v.num("TrackWetness"), 4);
  EXPECT_EQ(v.num("PlayerCarIdx"), 0);
  EXPECT_EQ(v["IsOnTrack"], true);
  EXPECT_EQ(v.num("PlayerCarPosition"), 2);
  EXPECT_EQ(v.num("PlayerCarClassPosition"), 2);  // behind the other Hypercar in place 1
  EXPECT_EQ(v.num("Lap"), 8);
  EXPECT_NEAR(v.num("LapDistPct") * f.lapLen, v.num("LapDist"), 0.2);  // floats
  EXPECT_NEAR(v.num("LapCurrentLapTime"), 61.5 + (frames - frames % 10) / 60.0, 1e-4);
  EXPECT_NEAR(v.num("LapBestLapTime"), 208.5, 1e-6);
  EXPECT_NEAR(v.num("Speed"), std::hypot(1.5, 62.0), 1e-4);
  EXPECT_NEAR(v.num("VelocityX"), 62.0, 1e-5);
  EXPECT_NEAR(v.num("LongAccel"), -2.0, 1e-6);
  EXPECT_NEAR(v.num("LatAccel"), 4.9, 1e-6);
  EXPECT_NEAR(v.num("SteeringWheelAngle"), -0.25 * 400 * 0.5 * kPi / 180, 1e-5);
  EXPECT_EQ(v.num("Gear"), 5);
  EXPECT_NEAR(v.num("FuelLevelPct"), 60.5 / 110, 1e-5);
  EXPECT_EQ(v.num("dcTractionControl"), 4);
  EXPECT_EQ(v.num("dcTractionControlMax"), 11);
  EXPECT_EQ(v.num("dcABSMax"), 0);  // no ABS on this car: left unset
  EXPECT_EQ(v.num("dcEngineMap"), 2);
  EXPECT_NEAR(v.num("dcBrakeBias"), 54, 1e-4);
  EXPECT_NEAR(v.num("VirtualEnergyPct"), 0.71, 1e-6);
  EXPECT_NEAR(v.num("LFtempCL"), 90, 1e-4);
  EXPECT_NEAR(v.num("RRtempCR"), 94, 1e-4);
  EXPECT_NEAR(v.num("LRpressure"), 167, 1e-4);
  EXPECT_NEAR(v.num("RFbrakeTemp"), 400, 1e-4);
  EXPECT_NEAR(v.num("LFwearM"), 0.93, 1e-6);
  EXPECT_EQ(v.num("PlayerTrackSurface"), 3);
  EXPECT_NEAR(v.num("Lat"), 45 - 100 / 110540.0, 1e-6);
  // The car 3 m to the side and 30 m back is not beside; none is.
  EXPECT_EQ(v.num("CarLeftRight"), 1);
  // The field.
  EXPECT_EQ(v.at("CarIdxClassPosition", 3), 1);
  EXPECT_EQ(v.at("CarIdxClassPosition", 1), 1);
  EXPECT_EQ(v.at("CarIdxPosition", 2), 9);
  EXPECT_NEAR(v.at("CarIdxLapDistPct", 1), (f.lapDist + 40) / f.lapLen, 1e-5);
  EXPECT_NEAR(v.at("CarIdxF2Time", 2), 7, 1e-6);
  EXPECT_EQ(v.at("CarIdxGear", 3), 5);  // telemetry found by identifier, records in reverse order
  EXPECT_EQ(v.at("CarIdxLapDistPct", 4), -1);
  EXPECT_EQ(v.at("CarIdxTrackSurface", 63), -1);

  // Session text.
  const std::string& s = v.session;
  carTrack ct = currentCarTrack(s);
  EXPECT_EQ(ct.track, "Circuit de la Sarthe");
  EXPECT_EQ(ct.trackId, static_cast<int>(lmuHash("Circuit de la Sarthe", 100000, 800000)));
  EXPECT_EQ(ct.car, "Ferrari 499P");
  EXPECT_EQ(ct.carPath, "ferrari_499p");
  EXPECT_EQ(ct.tank, 110);
  EXPECT_EQ(ct.numClasses, 3);
  EXPECT_EQ(yamlField(s, "TrackName"), "circuit_de_la_sarthe");
  EXPECT_EQ(yamlField(s, "TrackLength"), "13.63 km");
  EXPECT_EQ(yamlField(s, "BuildVersion"), "LMU 1234");
  EXPECT_EQ(yamlField(s, "DriverCarRedLine"), "9000.000");
  EXPECT_EQ(yamlField(s, "DriverCarSLShiftRPM"), "8640.000");
  EXPECT_EQ(yamlField(s, "DriverCarGearNumForward"), "7");
  EXPECT_EQ(yamlField(listItem(s, "SessionNum", "10"), "SessionType"), "Race");
  const std::string lmp2 = driverBlock(s, 1);
  EXPECT_EQ(yamlField(lmp2, "CarNumber"), "22");
  EXPECT_EQ(yamlField(lmp2, "CarScreenName"), "Oreca 07");  // no model name in its record: the mark removed
  EXPECT_EQ(yamlField(lmp2, "CarClassColor"), "0x1e6bd8");
  EXPECT_EQ(yamlField(lmp2, "CarIsAI"), "1");
  EXPECT_EQ(yamlField(lmp2, "TeamName"), "Oreca 07  22");
  EXPECT_EQ(yamlField(driverBlock(s, 2), "CarClassColor"), "0x2fb24a");  // LMGT3 matches gt3
  EXPECT_EQ(yamlField(driverBlock(s, 0), "CarClassColor"), "0xd81e1e");
  EXPECT_EQ(yamlField(driverBlock(s, 0), "Initials"), "L");
}

TEST(LMUConverter, BrakesInCelsiusAndWearAsTreadLeft) {
  // The game's header: brake temperature in Celsius (tyres in Kelvin), wear as the fraction of the maximum.
  struct row {
    double brake, wear;
    double shownBrake, tread;
  };
  for (row r : {row{180, 0.25, 180, 0.75}, row{35, 0, 35, 1}, row{612.5, 1, 612.5, 0}, row{0, 0.6, 0, 0.4}}) {
    lmuConverter c;
    page b = makeLMUBlock(lmuFrame{});
    const size_t T = tel(3);  // the player's record
    for (int k = 0; k < 4; ++k) {
      b.f64(T + 260 * static_cast<size_t>(k) + 872, r.brake);
      b.f64(T + 260 * static_cast<size_t>(k) + 1000, r.wear);
    }
    ASSERT_TRUE(c.convert(b.b));
    frameView v(c.image());
    for (const char* p : {"LF", "RF", "LR", "RR"}) {
      const std::string w(p);
      EXPECT_NEAR(v.num(w + "brakeTemp"), r.shownBrake, 1e-4) << p << " " << r.brake;
      for (const char* edge : {"wearL", "wearM", "wearR"}) EXPECT_NEAR(v.num(w + edge), r.tread, 1e-6) << p << " " << r.wear;
    }
    EXPECT_NEAR(v.num("LFtempCM"), 92, 1e-4);  // the tyres stay Kelvin turned Celsius
  }
}

TEST(LMUConverter, PlayerBeyondTheImagesCarPlaces) {
  // Seventy entries, the player in slot 66 and the leader in slot 68: the player takes the last of the 64
  // car places, the other places keep their slots, and places count the whole field.
  lmuFrame f;
  f.cars.clear();
  for (int i = 0; i < 70; ++i) {
    const std::string n = std::to_string(i);
    f.cars.push_back({"Driver " + n, "Car #" + n, i % 2 ? "LMP2" : "Hypercar", i + 2, false, 1});
  }
  f.cars[66] = {"Lena Hoff", "Ferrari 499P #50", "Hypercar", 31, true, 0};
  f.cars[68].place = 1;
  f.cars[68].cls = "Hypercar";
  lmuConverter c;
  page b = makeLMUBlock(f);
  b.i32(1716, 20);  // a race of 20 laps
  b.i16(entry(68) + 100, 9);  // the leader has done 9
  ASSERT_TRUE(c.convert(b.b));
  frameView v(c.image());
  EXPECT_EQ(c.carCount(), 64);
  EXPECT_EQ(v.num("PlayerCarIdx"), 63);
  EXPECT_EQ(v.num("PlayerCarPosition"), 31);
  EXPECT_EQ(v.at("CarIdxPosition", 63), 31);
  EXPECT_EQ(v.at("CarIdxPosition", 5), 7);  // slot 5 at its own index
  EXPECT_EQ(v["IsOnTrack"], true);
  EXPECT_EQ(v.num("Gear"), 5);
  // Hypercars ahead of place 31: the leader (slot 68) and the even slots 0 to 28 (places 2 to 30).
  EXPECT_EQ(v.num("PlayerCarClassPosition"), 1 + 15 + 1);
  EXPECT_EQ(v.num("SessionLapsRemainEx"), 11);
  const std::string& s = v.session;
  EXPECT_EQ(yamlField(s, "DriverCarIdx"), "63");
  EXPECT_EQ(yamlField(driverBlock(s, 63), "UserName"), "Lena Hoff");
  EXPECT_EQ(yamlField(driverBlock(s, 62), "UserName"), "Driver 62");
  EXPECT_EQ(yamlField(s, "NumCarClasses"), "2");
  // Back to a field that fits: every entry at its own slot again.
  f.cars.resize(40);
  f.cars[30].player = true;
  page small = makeLMUBlock(f);
  ASSERT_TRUE(c.convert(small.b));
  frameView w(c.image());
  EXPECT_EQ(w.num("PlayerCarIdx"), 30);
  EXPECT_EQ(yamlField(driverBlock(w.session, 30), "UserName"), "Driver 30");
  EXPECT_EQ(w.at("CarIdxLapDistPct", 40), -1);
}

TEST(LMUConverter, NoFrameWithoutAField) {
  struct row {
    int entries;
    double lapLen;
    size_t size;
  };
  for (row r : {row{0, 13626, kBlock}, row{105, 13626, kBlock}, row{-1, 13626, kBlock}, row{4, 0, kBlock},
                row{4, std::nan(""), kBlock}, row{4, 13626, kBlock - 1}, row{4, 13626, 0}}) {
    lmuConverter c;
    page b = makeLMUBlock(lmuFrame{});
    ASSERT_TRUE(c.convert(b.b));
    b.i32(1736, r.entries);
    b.f64(1720, r.lapLen);
    std::vector<uint8_t> cut(b.b.begin(), b.b.begin() + r.size);
    EXPECT_FALSE(c.convert(cut)) << r.entries << " " << r.lapLen << " " << r.size;
    frameView v(c.image());
    EXPECT_FALSE(v.connected);
    EXPECT_EQ(v.tick, 1);
  }
}

TEST(LMUConverter, PlayerTelemetryIndexFromTheGame) {
  // The game's index byte is used only when it names a record the block counts; otherwise the player's
  // record is found by its vehicle identifier among the counted records (the player's is the fourth).
  struct row {
    int index, valid, count;
    bool telemetry;
  };
  for (row r : {row{3, 1, 4, true}, row{255, 1, 4, true}, row{104, 1, 200, true}, row{2, 1, 2, false},
                row{0, 0, 4, true}, row{3, 1, 0, false}}) {
    lmuConverter c;
    page b = makeLMUBlock(lmuFrame{});
    b.u8(128465, static_cast<uint8_t>(r.index));
    b.u8(128466, static_cast<uint8_t>(r.valid));
    b.u8(128464, static_cast<uint8_t>(r.count));
    ASSERT_TRUE(c.convert(b.b));
    frameView v(c.image());
    EXPECT_EQ(v.num("Gear"), r.telemetry ? 5 : 0) << r.index << " " << r.count;
    EXPECT_EQ(v["IsOnTrack"], r.telemetry);
  }
}

TEST(LMUConverter, TelemetryRecordsFoundByIdentifier) {
  // Records in reverse order (entry i has record 3 - i). Entry 1's identifier given to a second, later
  // record as well: a vehicle with several records takes the last; an entry whose identifier no record
  // has shows no gear.
  lmuConverter c;
  page b = makeLMUBlock(lmuFrame{});
  for (int t = 0; t < 4; ++t) b.i32(tel(t) + 352, 10 + t);  // each record's gear names it
  b.i32(tel(3), 101);  // entry 1's identifier on record 3 (entry 0's) too
  b.i32(entry(3), 999);  // no record has it
  ASSERT_TRUE(c.convert(b.b));
  frameView v(c.image());
  EXPECT_EQ(v.at("CarIdxGear", 1), 13);
  EXPECT_EQ(v.at("CarIdxGear", 2), 11);
  EXPECT_EQ(v.at("CarIdxGear", 3), 0);
}

TEST(LMUConverter, Garage) {
  lmuConverter c;
  page b = makeLMUBlock(lmuFrame{});
  b.u8(entry(0) + 507, 1);
  ASSERT_TRUE(c.convert(b.b));
  frameView v(c.image());
  EXPECT_EQ(v["IsOnTrack"], false);
  EXPECT_EQ(v.num("PlayerTrackSurface"), 1);
  EXPECT_EQ(v.at("CarIdxTrackSurface", 0), 1);
}

TEST(LMUConverter, Impacts) {
  lmuConverter c;
  page b = makeLMUBlock(lmuFrame{});
  const size_t T = tel(3);  // the player's record
  auto hit = [&](double t, double mag) {
    b.f64(T + 552, t);
    b.f64(T + 560, mag);
    EXPECT_TRUE(c.convert(b.b));
    return frameView(c.image()).num("PlayerCarMyIncidentCount");
  };
  EXPECT_EQ(hit(950, 900), 0);   // from before: only the starting point
  EXPECT_EQ(hit(1100, 900), 1);  // a real one
  EXPECT_EQ(hit(1100.3, 900), 1);  // 0.3 s later: the same crash
  EXPECT_EQ(hit(1101, 900), 2);
  EXPECT_EQ(hit(1105, 250), 2);  // too light
  EXPECT_EQ(hit(1105.4, 900), 2);  // too soon after the light one
  // A new session starts the count again.
  b.i32(1696, 11);
  EXPECT_EQ(hit(1105.4, 900), 0);
  EXPECT_EQ(hit(1200, 900), 1);
}

TEST(LMUConverter, FirstImpactOfASessionCounts) {
  lmuConverter c;
  page b = makeLMUBlock(lmuFrame{});
  ASSERT_TRUE(c.convert(b.b));  // no impact yet (time 0)
  b.f64(tel(3) + 552, 30);
  b.f64(tel(3) + 560, 1200);
  ASSERT_TRUE(c.convert(b.b));
  EXPECT_EQ(frameView(c.image()).num("PlayerCarDriverIncidentCount"), 1);
}

TEST(LMUConverter, SpotterAndFlags) {
  lmuFrame f;
  f.cars.push_back({"Side Left", "Car #1", "GT3", 10, false, 1});
  f.cars.push_back({"Side Right", "Car #2", "GT3", 11, false, 1});
  page b = makeLMUBlock(f);
  // Beside the player (at x 0, z 100): one at x +3, one at x −3, both 2 m along.
  b.f64(entry(4) + 264, 3), b.f64(entry(4) + 280, 102);
  b.f64(entry(5) + 264, -3), b.f64(entry(5) + 280, 98);
  b.u8(1740, 6);              // full-course yellow
  b.u8(entry(0) + 504, 6);    // blue flag for the player
  b.u8(entry(0) + 505, 1);    // and under yellow
  lmuConverter c;
  ASSERT_TRUE(c.convert(b.b));
  frameView v(c.image());
  EXPECT_EQ(v.num("CarLeftRight"), 4);
  EXPECT_EQ(v.num("SessionFlags"), 16392 + 32 + 8);
  // A car in the pit lane does not count.
  b.u8(entry(5) + 198, 1);
  ASSERT_TRUE(c.convert(b.b));
  EXPECT_EQ(frameView(c.image()).num("CarLeftRight"), 2);
  // Green with a sector under yellow.
  b.u8(1740, 5);
  b.u8(1743, 1);
  b.u8(entry(0) + 504, 0);
  b.u8(entry(0) + 505, 0);
  ASSERT_TRUE(c.convert(b.b));
  EXPECT_EQ(frameView(c.image()).num("SessionFlags"), 12);
}

TEST(LMUSession, NamesOutsideLatin1PassThrough) {
  lmuFrame f;
  f.cars[0].driver = "\xd0\x90\xd0\xbb\xd0\xb5\xd0\xba\xd1\x81\xd0\xb5\xd0\xb9 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2";  // Алексей Иванов
  f.cars[1].driver = "\xe6\x9d\x8e\xe9\x9b\xb7";  // 李雷
  f.cars[2].cls = "GT3 \xe2\x80\x93 Pro";  // an en dash
  lmuConverter c;
  ASSERT_TRUE(c.convert(makeLMUBlock(f).b));
  const std::string s = frameView(c.image()).session;
  EXPECT_EQ(yamlField(driverBlock(s, 0), "UserName"), f.cars[0].driver);
  EXPECT_EQ(yamlField(driverBlock(s, 0), "Initials"), "\xd0\x90");
  EXPECT_EQ(yamlField(driverBlock(s, 1), "AbbrevName"), f.cars[1].driver);
  EXPECT_EQ(yamlField(driverBlock(s, 2), "CarClassShortName"), f.cars[2].cls);
}

TEST(LMUSession, KindsColoursAndRewrites) {
  struct kind {
    int num;
    const char *type, *name;
  };
  for (kind k : {kind{0, "Practice", "TEST DAY"}, kind{-3, "Practice", "TEST DAY"}, kind{1, "Practice", "PRACTICE"},
                 kind{4, "Practice", "PRACTICE"}, kind{5, "Qualify", "QUALIFY"}, kind{8, "Qualify", "QUALIFY"},
                 kind{9, "Warmup", "WARMUP"}, kind{10, "Race", "RACE"}, kind{13, "Race", "RACE"}}) {
    lmuFrame f;
    f.session = k.num;
    lmuConverter c;
    ASSERT_TRUE(c.convert(makeLMUBlock(f).b));
    const std::string s = frameView(c.image()).session;
    const std::string item = listItem(s, "SessionNum", std::to_string(k.num));
    EXPECT_EQ(yamlField(item, "SessionType"), k.type) << k.num;
    EXPECT_EQ(yamlField(item, "SessionName"), k.name) << k.num;
    EXPECT_EQ(yamlField(s, "EventType"), k.type);
  }
  for (int32_t laps : {0, 10000, -1}) {
    lmuConverter c;
    page b = makeLMUBlock(lmuFrame{});
    b.i32(1716, laps);
    ASSERT_TRUE(c.convert(b.b));
    EXPECT_EQ(yamlField(listItem(frameView(c.image()).session, "SessionNum", "10"), "SessionLaps"), "unlimited");
  }
  EXPECT_STREQ(lmuClassColor("Hypercar"), "0xd81e1e");
  EXPECT_STREQ(lmuClassColor("GT3"), "0x2fb24a");
  EXPECT_STREQ(lmuClassColor("LMGT3"), "0x2fb24a");
  EXPECT_STREQ(lmuClassColor("LMGTE"), "0xf2a20c");
  EXPECT_STREQ(lmuClassColor("LMP3"), "0x8f3fd8");
  EXPECT_STREQ(lmuClassColor(""), "0xffda59");

  // A driver joining rewrites the text once; the frames after it do not.
  lmuFrame f;
  lmuConverter c;
  ASSERT_TRUE(c.convert(makeLMUBlock(f).b));
  ASSERT_TRUE(c.convert(makeLMUBlock(f).b));
  EXPECT_EQ(c.image().sessUpd, 1);
  f.cars.push_back({"New Driver", "Aston #007", "GT3", 12, false, 1});
  page joined = makeLMUBlock(f);
  ASSERT_TRUE(c.convert(joined.b));
  ASSERT_TRUE(c.convert(joined.b));
  EXPECT_EQ(c.image().sessUpd, 2);
  EXPECT_EQ(yamlField(driverBlock(frameView(c.image()).session, 4), "CarNumber"), "007");
}

TEST(LMUNames, CarNumbers) {
  struct row {
    const char *vehicle, *num, *model;
  };
  for (row r : {row{"Ferrari 499P #50", "50", "Ferrari 499P"}, row{"#  7 Toyota", "7", "Toyota"},
                row{"Car #1234", "123", "Car 4"}, row{"Oreca # x", "", "Oreca # x"}, row{"No mark", "", "No mark"},
                row{"##5", "5", "#"}}) {
    EXPECT_EQ(lmuCarNumber(r.vehicle), r.num) << r.vehicle;
    EXPECT_EQ(lmuModelName(r.vehicle), r.model) << r.vehicle;
  }
  // Without a mark, entry i is number i + 1.
  lmuFrame f;
  f.cars[1].vehicle = "Oreca 07";
  lmuConverter c;
  ASSERT_TRUE(c.convert(makeLMUBlock(f).b));
  EXPECT_EQ(yamlField(driverBlock(frameView(c.image()).session, 1), "CarNumber"), "2");
}

}  // namespace
}  // namespace vt
