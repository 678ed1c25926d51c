#include "telemetry/demo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "telemetry/imagebytes_test.h"
#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {
namespace {

using namespace testimg;
constexpr double kFrame = 1.0 / 60;

// Reads values of the newest buffer by name, with the variable headers looked up once.
struct frameReader {
  std::span<const uint8_t> m;
  std::map<std::string, varHead> vars;
  explicit frameReader(std::span<const uint8_t> mem) : m(mem) {
    for (int i = 0; i < varCount(m); ++i) {
      varHead v = varAt(m, i);
      vars[v.name] = v;
    }
  }
  double operator()(const std::string& name, int k = 0) const {
    auto it = vars.find(name);
    if (it == vars.end()) throw std::runtime_error("no variable " + name);
    const varHead& v = it->second;
    const size_t base = static_cast<size_t>(slotOff(m, newestSlot(m))) + v.offset;
    switch (v.typ) {
      case 0:
      case 1: return m[base + k];
      case 2:
      case 3: return i32(m, base + 4 * k);
      case 4: return f32(m, base + 4 * k);
      default: return f64(m, base + 8 * k);
    }
  }
};

// Session-text queries as the rest of the program reads them: line patterns, no general YAML.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string yamlField(const std::string& text, const std::string& key) {
  for (const auto& l : lines(text)) {
    const auto b = l.find_first_not_of(' ');
    if (b == std::string::npos || l.compare(b, key.size() + 1, key + ":") != 0) continue;
    std::string v = trim(l.substr(b + key.size() + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

std::string listItem(const std::string& text, const std::string& key, const std::string& value) {
  const auto ls = lines(text);
  for (size_t i = 0; i < ls.size(); ++i) {
    const auto b = ls[i].find_first_not_of(' ');
    if (b == std::string::npos) continue;
    const std::string head = "- " + key + ": " + value;
    if (ls[i].compare(b, head.size(), head) != 0 || trim(ls[i].substr(b + head.size())) != "") continue;
    const std::string stop = ls[i].substr(0, b) + "- ";
    std::string block;
    for (size_t j = i + 1; j < ls.size(); ++j) {
      if (ls[j].rfind(stop, 0) == 0 || (!ls[j].empty() && ls[j][0] != ' ')) break;
      block += ls[j] + "\n";
    }
    return block;
  }
  return "";
}

std::string driverBlock(const std::string& text, int idx) {
  const auto at = text.find("\nDriverInfo:");
  return listItem(at == std::string::npos ? text : text.substr(at + 1), "CarIdx", std::to_string(idx));
}

TEST(DemoTrack, GeometryIsOneMetrePerSample) {
  const demoLine line = demoGeometry();
  ASSERT_EQ(line.x.size(), size_t(kDemoLap));
  ASSERT_EQ(line.y.size(), size_t(kDemoLap));
  EXPECT_GT(line.rawLength, 2000);
  double total = 0;
  for (int k = 0; k < kDemoLap; ++k) {
    const int n = (k + 1) % kDemoLap;
    const double step = std::hypot(line.x[n] - line.x[k], line.y[n] - line.y[k]);
    // Chords of a one-metre arc: a hair under a metre in the tightest corners.
    ASSERT_LE(step, 1.0 + 1e-9) << k;
    ASSERT_GT(step, 0.98) << k;
    total += step;
  }
  EXPECT_NEAR(total, kDemoLap, 2.0);
  EXPECT_NEAR(line.x[0], 0, 1e-9);  // the lap starts at the first control point
  EXPECT_NEAR(line.y[0], 0, 1e-9);
}

TEST(DemoTrack, ReferenceLapTakes98214) {
  const demoTrack t = buildTrack();
  double lap = 0;
  for (double v : t.prof) lap += 1 / v;
  EXPECT_NEAR(lap, kDemoRefLap, 1e-9);
  EXPECT_EQ(t.tBest[0], 0);
  EXPECT_NEAR(t.tBest[kDemoLap - 1] + 1 / t.prof[kDemoLap - 1], kDemoRefLap, 1e-9);
  const double s = t.vmax / 52.22;
  for (int k = 0; k < kDemoLap; ++k) {
    const int next = (k + 1) % kDemoLap;
    ASSERT_LE(t.prof[k], t.vmax + 1e-9);
    if (k > 0) {
      ASSERT_GT(t.tBest[k], t.tBest[k - 1]);
    }
    // Braking and acceleration limits of the profile (in scaled units).
    ASSERT_LE(t.prof[k] * t.prof[k], t.prof[next] * t.prof[next] + 21 * s * s + 1e-6) << k;
    ASSERT_LE(t.prof[next] * t.prof[next], t.prof[k] * t.prof[k] + 6.8 * s * s + 1e-6) << k;
  }
  EXPECT_EQ(t.speedAt(kDemoLap + 10.5), t.prof[10]);
  EXPECT_EQ(t.speedAt(-0.5), t.prof[kDemoLap - 1]);
  // A real circuit: corners slow the car well below its top speed.
  EXPECT_LT(*std::min_element(t.prof.begin(), t.prof.end()), 0.6 * t.vmax);
}

TEST(DemoField, StartingGrid) {
  demoSource d;
  d.prepare();
  const auto& cars = d.cars();
  EXPECT_EQ(cars[kDemoPlayer].name, "Demo Driver");
  EXPECT_EQ(cars[kDemoPlayer].pace, 1);
  for (int i = 0; i < kDemoCars; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(cars[i].dist, 23845.24 - 9 * i);
    EXPECT_GE(cars[i].ir, 2650 - 31 * i);
    EXPECT_LT(cars[i].ir, 2650 - 31 * i + 60);
    if (i != kDemoPlayer) {
      EXPECT_GE(cars[i].pace, 0.992 + 0.0011 * i);
      EXPECT_LT(cars[i].pace, 0.994 + 0.0011 * i);
    }
    EXPECT_DOUBLE_EQ(cars[i].bst, 98.2 * cars[i].pace);
    EXPECT_DOUBLE_EQ(cars[i].last, 98.6 * cars[i].pace);
    EXPECT_LT(cars[i].lapStart, 0);
  }
  EXPECT_EQ(cars[0].num, 17);
  EXPECT_EQ(cars[19].num, 30);
  EXPECT_EQ(cars[17].lic, 'R');
  EXPECT_EQ(cars[17].licColor, "0xff0000");
  EXPECT_EQ(cars[0].licColor, "0x0153db");
  EXPECT_DOUBLE_EQ(d.fuel(), 29.6);
}

TEST(DemoField, ReproducibleWithTheFixedSeed) {
  demoSource a, b;
  a.prepare();
  b.prepare();
  for (int i = 0; i < 4000; ++i) {
    a.step(kFrame);
    b.step(kFrame);
  }
  EXPECT_EQ(a.image().mem, b.image().mem);
  for (int i = 0; i < kDemoCars; ++i) {
    EXPECT_EQ(a.cars()[i].ir, b.cars()[i].ir);
    EXPECT_EQ(a.cars()[i].pace, b.cars()[i].pace);
  }
}

TEST(DemoField, PositionsByDistanceWithTiesInIndexOrder) {
  std::array<demoCar, kDemoCars> cars;
  for (int i = 0; i < kDemoCars; ++i) cars[i].dist = 1000 - i;
  cars[5].dist = 5000;             // leader
  cars[12].dist = cars[3].dist;    // tie with car 3: car 3 keeps the place ahead
  cars[19].dist = 5000;            // tie with the leader
  const auto pos = demoPositions(cars);
  EXPECT_EQ(pos[5], 1);
  EXPECT_EQ(pos[19], 2);
  EXPECT_EQ(pos[0], 3);
  EXPECT_EQ(pos[3], 6);
  EXPECT_EQ(pos[12], 7);
  EXPECT_EQ(pos[4], 8);
  std::vector<bool> seen(kDemoCars + 1);
  for (int p : pos) seen[p] = true;
  for (int p = 1; p <= kDemoCars; ++p) EXPECT_TRUE(seen[p]) << p;
}

TEST(DemoRules, WeatherCycle) {
  struct tc {
    double t, precip;
    int wetness;
    bool declared;
  };
  const tc cases[] = {{0, 0, 1, false},      {89, 0, 1, false},       {195, 0.2, 3, false},
                      {259, 0.4 * 169 / 210, 4, false}, {260, 0.4 * 170 / 210, 5, true},
                      {300, 0.4, 5, true},   {360, 0.2, 5, true},     {420, 0, 4, true},
                      {479, 0, 4, true},     {480, 0, 3, false},      {540, 0, 2, false},
                      {600 + 195, 0.2, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const demoWeather w = demoWeatherAt(c.t);
    EXPECT_NEAR(w.precip, c.precip, 1e-12);
    EXPECT_EQ(w.wetness, c.wetness);
    EXPECT_EQ(w.declared, c.declared);
  }
}

TEST(DemoRules, CarLeftRight) {
  struct tc {
    const char* what;
    std::vector<std::pair<int, double>> near;  // car index, gap to the player in metres
    int want;
  };
  const tc cases[] = {{"clear", {}, 1},
                      {"one even car is left", {{4, 3}}, 2},
                      {"one odd car is right", {{9, -2}}, 3},
                      {"both sides", {{4, 1}, {9, 1}}, 4},
                      {"two left", {{4, 1}, {6, -1}}, 5},
                      {"two right", {{9, 1}, {11, -4}}, 6},
                      {"4.5 m is not alongside", {{4, 4.5}, {9, -4.5}}, 1},
                      {"a lap ahead on the same spot counts", {{4, kDemoLap + 1.0}}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<demoCar, kDemoCars> cars;
    const double me = 3601.5;  // just before the line, so gaps also cross it
    for (int i = 0; i < kDemoCars; ++i) cars[i].dist = me + 100 + 20 * i;
    cars[kDemoPlayer].dist = me;
    for (auto [i, gap] : c.near) cars[i].dist = me + gap;
    EXPECT_EQ(demoCarLeftRight(cars, kDemoPlayer), c.want);
  }
}

TEST(DemoImage, LayoutAndSessionText) {
  demoSource d;
  d.prepare();
  std::span<const uint8_t> m = d.Mem();
  const int n = static_cast<int>(demoCarVars().size());
  EXPECT_EQ(varCount(m), n);
  // An MX-5 has neither drag reduction nor push-to-pass: the image does not carry them.
  EXPECT_EQ(demoVars().size() - demoCarVars().size(), 3u);
  for (int i = 0; i < varCount(m); ++i) {
    const std::string name = varAt(m, i).name;
    EXPECT_TRUE(name != "DRS_Status" && name != "P2P_Status" && name != "P2P_Count") << name;
  }
  EXPECT_EQ(sessionLen(m), 65536);
  EXPECT_EQ(slotOff(m, 0), (1024 + 144 * n + 65536 + 4095) / 4096 * 4096);
  EXPECT_EQ(status(m), 1);  // connected before the first frame
  EXPECT_EQ(sessionCounter(m), 1);

  const std::string s = sessionText(m);
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.substr(s.size() - 4), "...\n");
  EXPECT_EQ(yamlField(s, "TrackDisplayName") + " · " + yamlField(s, "TrackConfigName"),
            "Vantor Demo Circuit · Full Course");
  EXPECT_EQ(yamlField(s, "TrackID"), "9001");
  EXPECT_EQ(yamlField(s, "TrackLength"), "3.60 km");
  EXPECT_EQ(yamlField(s, "SessionID"), "281734001");  // not the SubSessionID line
  EXPECT_EQ(yamlField(s, "SubSessionID"), "78120455");
  EXPECT_EQ(yamlField(s, "Official"), "1");
  EXPECT_EQ(yamlField(s, "IncidentLimit"), "17");
  EXPECT_EQ(yamlField(s, "DriverCarIdx"), "7");
  EXPECT_EQ(yamlField(s, "DriverCarFuelMaxLtr"), "45.000");
  EXPECT_EQ(yamlField(s, "DriverSetupName"), "baseline.sto");
  EXPECT_EQ(yamlField(s, "CurrentSessionNum"), "2");
  EXPECT_EQ(yamlField(listItem(s, "SessionNum", "2"), "SessionType"), "Race");
  EXPECT_EQ(yamlField(listItem(s, "SessionNum", "2"), "SessionLaps"), "unlimited");  // the race never ends
  EXPECT_EQ(yamlField(listItem(s, "SessionNum", "1"), "SessionType"), "Lone Qualify");
  EXPECT_EQ(yamlField(listItem(s, "SessionNum", "0"), "SessionTime"), "600.0000 sec");

  const auto& cars = d.cars();
  for (int i = 0; i < kDemoCars; ++i) {
    SCOPED_TRACE(i);
    const std::string b = driverBlock(s, i);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(yamlField(b, "UserName"), cars[i].name);
    EXPECT_EQ(yamlField(b, "CarScreenName"), "Global Mazda MX-5 Cup");
    EXPECT_EQ(yamlField(b, "CarPath"), "mx5 mx52016");
    EXPECT_EQ(yamlField(b, "CarID"), "67");
    EXPECT_EQ(yamlField(b, "CarClassID"), "74");
    EXPECT_EQ(yamlField(b, "CarClassShortName"), "MX-5 Cup");
    EXPECT_EQ(yamlField(b, "CarNumber"), std::to_string(cars[i].num));
    EXPECT_EQ(yamlField(b, "IRating"), std::to_string(cars[i].ir));
    EXPECT_EQ(yamlField(b, "UserID"), std::to_string(400000 + 137 * i));
    EXPECT_EQ(yamlField(b, "CurDriverIncidentCount"), std::to_string((3 * i) % 7));
    EXPECT_EQ(yamlField(b, "LicColor"), cars[i].licColor);
  }
  EXPECT_TRUE(driverBlock(s, kDemoCars).empty());
  EXPECT_EQ(yamlField(driverBlock(s, 7), "UserName"), "Demo Driver");
  EXPECT_EQ(yamlField(driverBlock(s, 7), "LicString"), "B 1.59");
  EXPECT_EQ(yamlField(driverBlock(s, 1), "UserName"), cars[1].name);  // not car 10 or 11
  EXPECT_EQ(yamlField(driverBlock(s, 6), "Initials"), "T");
  // A name with a letter outside ASCII survives the Latin-1 area.
  EXPECT_EQ(yamlField(driverBlock(s, 14), "UserName"), "Chlo\xC3\xA9 Martin");

  // Qualifying results: car j is at (7j + 3) mod 20.
  const std::string q = s.substr(s.find("QualifyResultsInfo:"));
  EXPECT_EQ(yamlField(listItem(q, "Position", "10"), "CarIdx"), "1");
  EXPECT_EQ(yamlField(listItem(q, "Position", "10"), "FastestTime"), "98.3000");
}

TEST(DemoImage, FrameValues) {
  demoSource d;
  d.prepare();
  for (int i = 0; i < 1234; ++i) d.step(kFrame);
  frameReader r(d.Mem());
  const auto& cars = d.cars();
  const demoCar& me = cars[kDemoPlayer];
  const demoTrack& trk = d.track();
  const double t = d.simTime();
  const double x = std::fmod(me.dist, kDemoLap);
  const int xm = demoMetre(me.dist);
  const int n = static_cast<int>(me.dist / kDemoLap);
  const auto pos = demoPositions(cars);

  EXPECT_NEAR(r("SessionTime"), 1834 + t, 1e-9);
  EXPECT_EQ(r("SessionTick"), 1233);
  EXPECT_EQ(slotTick(d.Mem(), newestSlot(d.Mem())), 1234);
  const std::pair<const char*, double> exact[] = {
      {"SessionNum", 2},      {"SessionState", 4},           {"SessionFlags", 0x40004},
      {"SessionLapsTotal", 32767}, {"SessionLapsRemainEx", 32767}, {"PlayerCarIdx", 7},
      {"PlayerCarPosition", pos[7]}, {"PlayerCarClassPosition", pos[7]}, {"IsOnTrack", 1},
      {"OnPitRoad", 0},       {"Clutch", 1},                 {"Lap", n + 1},
      {"LapCompleted", n},    {"LapBestLap", 4},             {"LapDeltaToBestLap_OK", 1},
      {"Voltage", 13.8f},     {"AirTemp", 19.4f},            {"TrackTempCrew", 27.8f},
      {"VelocityY", 0},       {"EngineWarnings", 0},         {"PlayerTireCompound", 0},
      {"TireSetsUsed", 1},    {"TireSetsAvailable", 255},    {"SessionTimeRemain", 604800},
      {"LFcoldPressure", 138}, {"RFcoldPressure", 145},      {"LRcoldPressure", 131},
      {"RRcoldPressure", 138},
      {"PlayerCarMyIncidentCount", std::floor(t / 170) + std::floor(t / 410) + 2},
      {"PlayerTrackSurface", 3},
  };
  for (auto [name, want] : exact) EXPECT_EQ(r(name), want) << name;

  const double v = r("Speed"), thr = r("Throttle"), brk = r("Brake"), rpm = r("RPM");
  const std::pair<const char*, double> near[] = {
      {"VelocityX", v},
      {"LapDist", x},
      {"LapDistPct", x / kDemoLap},
      {"LapCurrentLapTime", t - me.lapStart},
      {"LapLastLapTime", me.last},
      {"LapBestLapTime", me.bst},
      {"LapDeltaToBestLap", (t - me.lapStart) - trk.tBest[xm] * me.bst / kDemoRefLap},
      {"LapDeltaToSessionBestLap", (t - me.lapStart) - 0.9935 * trk.tBest[xm]},
      {"FuelLevel", d.fuel()},
      {"FuelLevelPct", d.fuel() / 45},
      {"FuelUsePerHour", 1.95 * (0.6 * thr + 0.6) / 98.5 * 3600 * 0.75},
      {"WaterTemp", 88 + 4 * thr},
      {"OilTemp", 101 + 3 * thr},
      {"OilPress", 3.9 + rpm / 7000},
      {"LatAccel", v * v * trk.kappa[xm]},
      {"LongAccel", 3 * thr - 11 * brk},
      {"YawRate", v * trk.kappa[xm]},
      {"Yaw", trk.head[xm]},
      {"YawNorth", trk.head[xm]},
      {"SessionTimeOfDay", 50400 + t},
      {"LFbrakeLinePress", 48 * brk},
      {"RRbrakeLinePress", 31 * brk},
      {"Precipitation", demoWeatherAt(t).precip},
  };
  for (auto [name, want] : near) EXPECT_NEAR(r(name), want, 2e-3 * std::max(1.0, std::abs(want))) << name;
  EXPECT_NEAR(v, trk.speedAt(me.dist) / 1.004, 0.05 * v);  // the player's pace has not moved far yet
  EXPECT_EQ(r("TrackWetness"), demoWeatherAt(t).wetness);
  EXPECT_EQ(r("WeatherDeclaredWet"), demoWeatherAt(t).declared);
  EXPECT_EQ(r("CarLeftRight"), demoCarLeftRight(cars, kDemoPlayer));
  EXPECT_EQ(r("BrakeABSactive"), brk > 0.95 ? 1 : 0);

  // Gear from the speed against the limits, and the engine speed within that gear.
  const double kmh = v * 3.6;
  const double limits[] = {0, 62, 92, 122, 152, 180, 999};
  const int gear = static_cast<int>(r("Gear"));
  ASSERT_GE(gear, 1);
  ASSERT_LE(gear, 6);
  EXPECT_GE(kmh, limits[gear - 1] - 0.01);
  EXPECT_LT(kmh, limits[gear] + 0.01);
  if (gear > 1) {
    EXPECT_NEAR(rpm, 4500 + (kmh - limits[gear - 1]) / (limits[gear] - limits[gear - 1]) * 2700, 0.5);
  }

  // Tyres: lap-cycled carcass temperatures with the inner edge inside, tread from the lap count.
  const int lap = n + 1;
  const double c = (lap % 5) * 0.6 + 78 + 1.2 * std::sin(n + 0 + 1);
  EXPECT_NEAR(r("LFtempCL"), c - 3.5, 1e-4);
  EXPECT_NEAR(r("LFtempCM"), c - 1, 1e-4);
  EXPECT_NEAR(r("LFtempCR"), c + 3.5, 1e-4);
  const double cr = (lap % 5) * 0.6 + 87 + 1.2 * std::sin(n + 1 + 1);
  EXPECT_NEAR(r("RFtempCL"), cr + 1, 1e-4);
  EXPECT_NEAR(r("RFtempCR"), cr - 1, 1e-4);
  EXPECT_NEAR(r("RFwearM"), 1 - lap * 0.0034, 1e-6);
  EXPECT_NEAR(r("RFwearL"), 1 - lap * 0.0034 - 0.004, 1e-6);
  EXPECT_NEAR(r("RFwearR"), 1 - lap * 0.0034 - 0.002, 1e-6);

  // Per car index: the field, then absent cars.
  const double leader = cars[std::distance(pos.begin(), std::min_element(pos.begin(), pos.end()))].dist;
  // The reference lap's time to a distance: the measure of the gaps to the leader.
  auto raceTime = [&trk](double dist) { return std::floor(dist / kDemoLap) * kDemoRefLap + trk.tBest[demoMetre(dist)]; };
  for (int i = 0; i < kDemoCars; ++i) {
    SCOPED_TRACE(i);
    const demoCar& car = cars[i];
    EXPECT_EQ(r("CarIdxLap", i), std::floor(car.dist / kDemoLap) + 1);
    EXPECT_EQ(r("CarIdxLapCompleted", i), std::floor(car.dist / kDemoLap));
    EXPECT_NEAR(r("CarIdxLapDistPct", i), std::fmod(car.dist, kDemoLap) / kDemoLap, 1e-6);
    EXPECT_EQ(r("CarIdxPosition", i), pos[i]);
    EXPECT_EQ(r("CarIdxClassPosition", i), pos[i]);
    EXPECT_NEAR(r("CarIdxEstTime", i), trk.tBest[demoMetre(car.dist)], 1e-4);
    EXPECT_NEAR(r("CarIdxF2Time", i), raceTime(leader) - raceTime(car.dist), 1e-3);
    EXPECT_NEAR(r("CarIdxLastLapTime", i), car.last, 1e-4);
    EXPECT_NEAR(r("CarIdxBestLapTime", i), car.bst, 1e-4);
    EXPECT_EQ(r("CarIdxTrackSurface", i), 3);
    EXPECT_EQ(r("CarIdxGear", i), 3);
    EXPECT_EQ(r("CarIdxRPM", i), 6000);
    EXPECT_EQ(r("CarIdxOnPitRoad", i), 0);
  }
  for (int i = kDemoCars; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r("CarIdxLapDistPct", i), -1);
    EXPECT_EQ(r("CarIdxTrackSurface", i), -1);
    EXPECT_EQ(r("CarIdxPosition", i), 0);
    EXPECT_EQ(r("CarIdxLap", i), 0);
  }
}

// Steps until the player has crossed the line `crossings` more times; returns the frames taken.
int stepToCrossings(demoSource& d, int crossings, double dt) {
  int frames = 0;
  const double start = std::floor(d.cars()[kDemoPlayer].dist / kDemoLap);
  while (std::floor(d.cars()[kDemoPlayer].dist / kDemoLap) < start + crossings) {
    d.step(dt);
    ++frames;
    if (frames > 100000) throw std::runtime_error("the player never crosses the line");
  }
  return frames;
}

TEST(DemoRace, LapTimes) {
  demoSource d;
  d.prepare();
  frameReader r(d.Mem());
  // The leader crosses first: other cars record their first lap.
  while (std::floor(d.cars()[0].dist / kDemoLap) < 7) d.step(kFrame);
  EXPECT_NEAR(r("CarIdxLastLapTime", 0), 98.214 * d.cars()[0].pace, 1.0);
  EXPECT_NE(r("CarIdxLastLapTime", 0), static_cast<float>(98.6 * d.cars()[0].pace));

  stepToCrossings(d, 1, kFrame);
  EXPECT_EQ(r("LapCompleted"), 7);
  EXPECT_EQ(r("LapLastLapTime"), 98.6f);  // the joined lap gives no time
  EXPECT_LT(r("LapCurrentLapTime"), 0.1);

  stepToCrossings(d, 1, kFrame);
  EXPECT_EQ(r("LapCompleted"), 8);
  const double last = r("LapLastLapTime");
  EXPECT_NE(last, 98.6f);
  EXPECT_NEAR(last, 98.6, 1.2);
  EXPECT_EQ(r("LapBestLapTime"), static_cast<float>(std::min(98.2, d.cars()[kDemoPlayer].last)));

  // The next lap takes about the same.
  stepToCrossings(d, 1, kFrame);
  EXPECT_NEAR(r("LapLastLapTime"), 98.6, 1.2);
}

TEST(DemoRace, RateScalesSimulatedTime) {
  demoSource d;
  d.prepare();
  const double rate = 2;
  stepToCrossings(d, 1, rate / 60);
  const int frames = stepToCrossings(d, 1, rate / 60);
  const double wallSeconds = frames / 60.0;  // the frame task runs 60 frames per second
  EXPECT_NEAR(wallSeconds, 98.6 / rate, 0.8);
}

TEST(DemoRace, FuelIsRefilledBeforeItRunsDry) {
  demoSource d;
  d.prepare();
  frameReader r(d.Mem());
  d.step(kFrame);
  double prev = r("FuelLevel");
  EXPECT_NEAR(prev, 29.6, 0.01);
  bool refilled = false;
  for (int i = 0; i < 200000 && !refilled; ++i) {
    d.step(kFrame);
    const double f = r("FuelLevel");
    ASSERT_GE(f, 2) << i;
    if (f > prev) {
      EXPECT_EQ(f, 40);
      EXPECT_LT(prev, 2 + 0.019797 * kFrame * 1.2 + 1e-6);  // the last frame before could not go on
      refilled = true;
    }
    prev = f;
  }
  EXPECT_TRUE(refilled);
}

TEST(DemoRace, OrderAndGapsOverALap) {
  // Positions follow the distance driven, and the gap between two cars next to each other in the
  // standings is the difference of their estimated times that the relative shows.
  demoSource d;
  d.prepare();
  frameReader r(d.Mem());
  for (int i = 0; i < 7000; ++i) {
    d.step(kFrame);
    const auto& cars = d.cars();
    std::array<int, kDemoCars> byPos{};
    for (int a = 0; a < kDemoCars; ++a) byPos[static_cast<int>(r("CarIdxPosition", a)) - 1] = a;
    for (int p = 1; p < kDemoCars; ++p) {
      const int ahead = byPos[p - 1], car = byPos[p];
      ASSERT_GE(cars[ahead].dist, cars[car].dist) << i;
      if (std::floor(cars[ahead].dist / kDemoLap) != std::floor(cars[car].dist / kDemoLap)) continue;
      const double interval = r("CarIdxF2Time", car) - r("CarIdxF2Time", ahead);
      const double relative = r("CarIdxEstTime", ahead) - r("CarIdxEstTime", car);
      ASSERT_NEAR(interval, relative, 0.01) << "frame " << i << ", P" << p + 1;
    }
  }
}

TEST(DemoRace, EndsAtItsLengthAndTheCarsStopInTheirStalls) {
  demoSource d;
  d.setRaceLaps(1);
  d.prepare();
  frameReader r(d.Mem());
  d.step(0.2);
  const int total = static_cast<int>(r("SessionLapsTotal"));
  EXPECT_EQ(yamlField(listItem(sessionText(d.Mem()), "SessionNum", "2"), "SessionLaps"), std::to_string(total));
  int maxLap = 0;
  int frames = 0;
  // At a frame of 0.2 s the race and every cool-down lap take a few thousand frames.
  for (; frames < 40000 && !(r("SessionState") == 6 && r("OnPitRoad") == 1 && r("Speed") == 0); ++frames) {
    d.step(0.2);
    maxLap = std::max(maxLap, static_cast<int>(r("Lap")));
    ASSERT_LE(r("LapCompleted"), total) << "the player drove on after the race";
  }
  ASSERT_LT(frames, 40000) << "the race never ended";
  EXPECT_EQ(maxLap, total + 1);  // the cool-down lap, and no more
  EXPECT_EQ(static_cast<int>(r("SessionFlags")) & 1, 1);
  EXPECT_EQ(r("Gear"), 0);
  EXPECT_EQ(r("PlayerTrackSurface"), 1);
  // The others stop in their stalls too, each on the lap after the one it finished.
  for (int k = 0; k < 20000; ++k) d.step(0.2);
  for (int i = 0; i < kDemoCars; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r("CarIdxOnPitRoad", i), 1);
    EXPECT_EQ(r("CarIdxLapCompleted", i), total);
    EXPECT_NEAR(r("CarIdxLapDistPct", i), 0.938, 1e-4);
  }
}

TEST(DemoSource, EachWaitOfAFrameOrMoreWritesOneFrame) {
  // The frames are written by Wait on the reader's thread: a wait of a frame's time or more returns with
  // exactly one new frame, never with none (a wake-up for nothing) nor two (a frame lost to the reader).
  auto src = newDemoSource();
  ASSERT_EQ(src->Open(), "");
  std::span<const uint8_t> m = src->Mem();
  auto tick = [&] { return slotTick(m, newestSlot(m)); };
  for (int i = 0; i < 20; ++i) {
    const int32_t before = tick();
    src->Wait(std::chrono::milliseconds(20));
    ASSERT_EQ(tick(), before + 1) << "wait " << i;
  }
  src->Close();
}

TEST(DemoSource, OpenRunsFramesAndCloseStopsThem) {
  auto src = newDemoSource();
  EXPECT_EQ(src->Name(), "demo");
  ASSERT_EQ(src->Open(), "");
  std::span<const uint8_t> m = src->Mem();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(status(m), 1);
  auto tick = [&] { return slotTick(m, newestSlot(m)); };
  for (int i = 0; i < 500 && tick() < 3; ++i) src->Wait(std::chrono::milliseconds(20));
  EXPECT_GE(tick(), 3);
  src->Close();
  const int32_t stopped = tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tick(), stopped);
  EXPECT_EQ(status(m), 1);  // the image stays readable and connected
  EXPECT_EQ(yamlField(sessionText(m), "TrackDisplayName"), "Vantor Demo Circuit");
}

}  // namespace
}  // namespace vt
