#include "telemetry/ac_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "telemetry/game.h"
#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCellSize = 30;
constexpr double kNearest2 = 900;  // squared metres

void put(irImage& im, const demoVar* v, double x, int k = 0) {
  if (v) im.setAt(*v, k, x);
}

// A lap time in milliseconds as seconds, or -1 when the game has none.
double lapSeconds(int32_t ms) { return ms >= 1 && ms <= 2147483646 ? ms / 1000.0 : -1; }

}  // namespace

// ---- the learnt racing line ----

racingLine::racingLine() { clear(); }

void racingLine::clear() {
  ok_.fill(false);
  next_.fill(-1);
  where_.fill(-1);
  head_.fill(-1);
}

int racingLine::cellOf(double v) { return static_cast<int>(std::floor(std::clamp(v / kCellSize, -1e6, 1e6))); }

int racingLine::bucket(int cx, int cz) {
  const uint32_t h = static_cast<uint32_t>(cx) * 73856093u ^ static_cast<uint32_t>(cz) * 19349663u;
  return static_cast<int>(h % kBuckets);
}

void racingLine::set(int i, double x, double z) {
  if (i < 0 || i >= kACPathPoints || !std::isfinite(x) || !std::isfinite(z)) return;
  const int b = bucket(cellOf(x), cellOf(z));
  if (ok_[i] && where_[i] != b) {
    // Unlink from its old bucket.
    int* link = &head_[where_[i]];
    while (*link != -1 && *link != i) link = &next_[*link];
    if (*link == i) *link = next_[i];
    next_[i] = -1;
  }
  if (!ok_[i] || where_[i] != b) {
    next_[i] = head_[b];
    head_[b] = i;
    where_[i] = b;
  }
  x_[i] = x;
  z_[i] = z;
  ok_[i] = true;
}

double racingLine::pctAt(double x, double z) const {
  if (!std::isfinite(x) || !std::isfinite(z)) return -1;
  const int cx = cellOf(x), cz = cellOf(z);
  int best = -1;
  double bestD = 0;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dz = -1; dz <= 1; ++dz) {
      for (int i = head_[bucket(cx + dx, cz + dz)]; i != -1; i = next_[i]) {
        const double ex = x_[i] - x, ez = z_[i] - z;
        const double d = ex * ex + ez * ez;
        if (best == -1 || d < bestD || (d == bestD && i < best)) best = i, bestD = d;
      }
    }
  }
  if (best == -1 || bestD > kNearest2) return -1;
  return (best + 0.5) / kACPathPoints;
}

double racingLine::pctAtSlow(double x, double z) const {
  int best = -1;
  double bestD = 0;
  for (int i = 0; i < kACPathPoints; ++i) {
    if (!ok_[i]) continue;
    const double ex = x_[i] - x, ez = z_[i] - z;
    const double d = ex * ex + ez * ez;
    if (best == -1 || d < bestD) best = i, bestD = d;
  }
  if (best == -1 || !(bestD <= kNearest2)) return -1;
  return (best + 0.5) / kACPathPoints;
}

int acSpotter(const acCar* cars, int n, int player, double fx, double fz) {
  int left = 0, right = 0;
  for (int i = 0; i < n; ++i) {
    if (i == player) continue;
    const double dx = cars[i].x - cars[player].x, dz = cars[i].z - cars[player].z;
    const double along = dz * fz + dx * fx;
    const double across = dz * fx - dx * fz;
    if (std::fabs(along) < 5.5 && std::fabs(across) > 0.8 && std::fabs(across) < 7) {
      if (across > 0) {
        ++left;
      } else {
        ++right;
      }
    }
  }
  if (left > 0 && right > 0) return 4;
  if (left >= 2) return 5;
  if (right >= 2) return 6;
  if (left == 1) return 2;
  if (right == 1) return 3;
  return 1;
}

// ---- the converter ----

const demoVar* acConverter::ref(const char* name) const { return img_.find(name); }

acConverter::acConverter(bool acc) : acc_(acc), img_(newIRImage(acVars())) {
  sessionTime_ = ref("SessionTime"), sessionTick_ = ref("SessionTick"), sessionNum_ = ref("SessionNum");
  sessionState_ = ref("SessionState"), sessionFlags_ = ref("SessionFlags"), timeRemain_ = ref("SessionTimeRemain");
  lapsTotal_ = ref("SessionLapsTotal"), lapsRemain_ = ref("SessionLapsRemainEx"), airTemp_ = ref("AirTemp");
  trackTemp_ = ref("TrackTempCrew"), playerIdx_ = ref("PlayerCarIdx"), playerPos_ = ref("PlayerCarPosition");
  playerClassPos_ = ref("PlayerCarClassPosition"), onPitRoad_ = ref("OnPitRoad"), lap_ = ref("Lap");
  lapCompleted_ = ref("LapCompleted"), lapDistPct_ = ref("LapDistPct"), lapDist_ = ref("LapDist");
  lapCurrent_ = ref("LapCurrentLapTime"), lapLast_ = ref("LapLastLapTime"), lapBest_ = ref("LapBestLapTime");
  speed_ = ref("Speed"), rpm_ = ref("RPM"), gear_ = ref("Gear"), throttle_ = ref("Throttle"), brake_ = ref("Brake");
  clutch_ = ref("Clutch"), steer_ = ref("SteeringWheelAngle"), fuel_ = ref("FuelLevel"), fuelPct_ = ref("FuelLevelPct");
  longAccel_ = ref("LongAccel"), latAccel_ = ref("LatAccel"), yawRate_ = ref("YawRate"), velX_ = ref("VelocityX");
  velY_ = ref("VelocityY"), engineWarnings_ = ref("EngineWarnings"), drs_ = ref("DRS_Status");
  ers_ = ref("EnergyERSBatteryPct"), surface_ = ref("PlayerTrackSurface"), onTrack_ = ref("IsOnTrack");
  lat_ = ref("Lat"), lon_ = ref("Lon"), yaw_ = ref("Yaw"), delta_ = ref("LapDeltaToBestLap");
  deltaOK_ = ref("LapDeltaToBestLap_OK"), lapValid_ = ref("LapValid"), fuelPerLap_ = ref("FuelUsePerLap");
  gapAhead_ = ref("GapAhead"), gapBehind_ = ref("GapBehind"), tc_ = ref("dcTractionControl");
  tc2_ = ref("dcTractionControl2"), abs_ = ref("dcABS"), engineMap_ = ref("dcEngineMap");
  brakeBias_ = ref("dcBrakeBias"), precip_ = ref("Precipitation"), wetness_ = ref("TrackWetness");
  timeOfDay_ = ref("SessionTimeOfDay"), waterTemp_ = ref("WaterTemp"), absActive_ = ref("BrakeABSactive");
  carLeftRight_ = ref("CarLeftRight");
  cLapPct_ = ref("CarIdxLapDistPct"), cEst_ = ref("CarIdxEstTime"), cSurface_ = ref("CarIdxTrackSurface");
  cPos_ = ref("CarIdxPosition"), cClassPos_ = ref("CarIdxClassPosition"), cLap_ = ref("CarIdxLap");
  cLapDone_ = ref("CarIdxLapCompleted"), cLast_ = ref("CarIdxLastLapTime"), cBest_ = ref("CarIdxBestLapTime");
  cPit_ = ref("CarIdxOnPitRoad"), cGear_ = ref("CarIdxGear"), cRPM_ = ref("CarIdxRPM");
  static const char* kPos[4] = {"LF", "RF", "LR", "RR"};
  for (int k = 0; k < 4; ++k) {
    auto r = [&](const char* suffix) { return img_.find(std::string(kPos[k]) + suffix); };
    tyres_[k] = {r("tempCL"), r("tempCM"), r("tempCR"), r("wearL"), r("wearM"), r("wearR"),
                 r("coldPressure"), r("brakeLinePress"), r("pressure"), r("brakeTemp")};
  }
  keyBuf_.reserve(256);
}

bool acConverter::inSession(pageBytes ph, pageBytes gr, pageBytes st) const {
  if (ph.size() < acPhysicsMin(acc_) || gr.size() < acGraphicsMin(acc_) || st.size() < kACStaticMin) return false;
  const int32_t status = pi32(gr, 4);
  return status == 2 || status == 3;
}

bool acConverter::countersMoved(pageBytes ph, pageBytes gr) {
  const int32_t physics = pi32(ph, 0), graphics = pi32(gr, 0);
  const bool moved = haveCounters_ && (physics != physicsPacket_ || graphics != graphicsPacket_);
  haveCounters_ = true;
  physicsPacket_ = physics;
  graphicsPacket_ = graphics;
  return moved;
}

bool acConverter::convert(pageBytes ph, pageBytes gr, pageBytes st, double now) {
  // 1. Only a live or paused session gives frames.
  if (!inSession(ph, gr, st)) {
    img_.setConnected(false);
    return false;
  }
  const int32_t status = pi32(gr, 4);
  if (!haveT0_) {
    haveT0_ = true;
    t0_ = now;
  }

  const int32_t laps = pi32(gr, 132);
  const int32_t position = pi32(gr, 136);
  const double p = pf32(gr, 248);
  const double pc = std::max(0.0, std::isfinite(p) ? p : 0.0);
  const double dist = pf32(gr, 156);
  const double best = lapSeconds(pi32(gr, 148));
  const double last = lapSeconds(pi32(gr, 144));
  const bool inPitBox = pi32(gr, 160) != 0;
  const bool inPitLane = pi32(gr, acc_ ? 1236 : 276) != 0;
  const int32_t rpm = pi32(ph, 20);
  const int32_t gear = pi32(ph, 16);

  // 2. Lap length: the track's own, else the first full lap driven, else an estimate from part of a lap.
  const double staticLen = pf32(st, 520);
  if (laps != lastLaps_) {
    // A lap joined halfway (the first count seen) is no measure of the lap.
    if (staticLen <= 100 && lapStartSeen_ && laps == static_cast<int64_t>(lastLaps_) + 1 && dist - lapDist0_ > 300 &&
        (lapLen_ <= 0 || lapLenGuess_)) {
      lapLen_ = dist - lapDist0_;
      lapLenGuess_ = false;
    }
    lapStartSeen_ = lastLaps_ != -1;
    lastLaps_ = laps;
    lapDist0_ = dist;
  }
  if (staticLen > 100) {
    lapLen_ = staticLen;
    lapLenGuess_ = false;
  } else if (lapLen_ <= 0 && laps >= 0 && p > 0.3 && dist > 0) {
    lapLen_ = dist / (laps + p);
    lapLenGuess_ = true;
  }

  // 3. Cars: ACC's car list, or the player alone. An empty list still leaves the player as entry 0.
  int n = 1, player = 0;
  if (acc_) {
    const int listed = std::clamp(pi32(gr, 252), 0, kACMaxCars);
    const int32_t me = pi32(gr, 1216);
    n = std::max(listed, 1);
    cars_[0] = acCar{};
    for (int j = 0; j < listed; ++j) {
      cars_[j] = {pi32(gr, 976 + 4 * j), pf32(gr, 256 + 12 * j), pf32(gr, 264 + 12 * j)};
    }
    for (int j = 0; j < listed; ++j) {
      if (cars_[j].id == me) {
        player = j;
        break;
      }
    }
  } else {
    cars_[0] = {0, pf32(gr, 252), pf32(gr, 260)};
  }
  const double px = cars_[player].x, pz = cars_[player].z;

  // 4. Racing line, by tenth of a percent of the lap.
  if (p >= 0 && p < 1 && (px != 0 || pz != 0)) line_.set(static_cast<int>(std::floor(1000 * p)), px, pz);

  // 5. Heading from the last move of more than half a metre.
  {
    const double dx = px - prevX_, dz = pz - prevZ_;
    const double d = std::sqrt(dx * dx + dz * dz);
    if (d > 0.5 && std::isfinite(d)) {
      if (d < 20) fwdX_ = dx / d, fwdZ_ = dz / d;
      prevX_ = px, prevZ_ = pz;
    }
  }

  // 6. Session text when something it shows changed.
  writeSession(gr, st, n, player);

  // 7. The frame.
  irImage& im = img_;
  im.begin();
  put(im, sessionTime_, now - t0_);
  put(im, sessionTick_, im.tick + 1);
  put(im, sessionNum_, acc_ ? pi32(gr, 1320) : 0);
  int state = 4, flags = 4;
  switch (pi32(gr, acc_ ? 1224 : 268)) {
    case 1: flags = 36; break;
    case 2: flags = 12; break;
    case 3:
    case 6: flags = 65540; break;
    case 4: flags = 6; break;
    case 5: state = 5, flags = 5; break;
    default: break;
  }
  put(im, sessionState_, state);
  put(im, sessionFlags_, flags);
  put(im, timeRemain_, std::max(0.0, pf32(gr, 152) / 1000.0));
  const int32_t sessLaps = pi32(gr, 172);
  if (sessLaps < 1) {
    put(im, lapsTotal_, 32767);
    put(im, lapsRemain_, 32767);
  } else {
    put(im, lapsTotal_, sessLaps);
    put(im, lapsRemain_, std::max<int64_t>(0, static_cast<int64_t>(sessLaps) - laps));
  }
  put(im, airTemp_, pf32(ph, 288));
  put(im, trackTemp_, pf32(ph, 292));
  put(im, playerIdx_, player);
  put(im, playerPos_, position);
  put(im, playerClassPos_, position);
  put(im, onPitRoad_, inPitBox || inPitLane);
  put(im, lap_, static_cast<double>(laps) + 1);
  put(im, lapCompleted_, laps);
  put(im, lapDistPct_, pc);
  put(im, lapDist_, (lapLen_ > 0 ? lapLen_ : 5000) * pc);
  put(im, lapCurrent_, std::max(0.0, pi32(gr, 140) / 1000.0));
  put(im, lapLast_, last);
  put(im, lapBest_, best);
  put(im, speed_, pf32(ph, 28) / 3.6);
  put(im, rpm_, rpm);
  put(im, gear_, static_cast<double>(gear) - 1);
  put(im, throttle_, pf32(ph, 4));
  put(im, brake_, pf32(ph, 8));
  put(im, clutch_, 1 - pf32(ph, 364));
  put(im, steer_, pf32(ph, 24) * -450 * kPi / 180);
  const double fuel = pf32(ph, 12), tank = pf32(st, 416);
  put(im, fuel_, fuel);
  if (tank > 0) put(im, fuelPct_, fuel / tank);
  put(im, longAccel_, pf32(ph, 52) * 9.81);
  put(im, latAccel_, pf32(ph, 44) * 9.81);
  put(im, yawRate_, pf32(ph, 300));
  put(im, velX_, pf32(ph, 576));
  put(im, velY_, -pf32(ph, 568));
  const int32_t accLimit = acc_ ? pi32(ph, 588) : 0;
  const double revLimit = accLimit > 0 ? accLimit : pi32(st, 412);
  int warnings = 0;
  if (revLimit > 0 && rpm >= 0.995 * revLimit) warnings += 32;
  if (pi32(ph, 248) != 0) warnings += 16;
  put(im, engineWarnings_, warnings);
  if (pi32(ph, 340) != 0) put(im, drs_, pi32(ph, 344) != 0 ? 3 : 2);
  const double battery = pf32(ph, 256);
  if (battery > 0) put(im, ers_, battery);
  const int32_t wheelsOut = pi32(ph, 244);
  put(im, surface_, inPitBox ? 1 : inPitLane ? 2 : wheelsOut < 3 ? 3 : 0);
  put(im, onTrack_, status == 2 && !inPitBox);
  put(im, lat_, 45 - pz / 110540);
  put(im, lon_, px / (111320 * std::cos(45 * kPi / 180)));
  put(im, yaw_, std::atan2(-fwdZ_, fwdX_));

  if (acc_) {
    put(im, delta_, pi32(gr, 1360) / 1000.0);
    put(im, deltaOK_, best > 0);
    put(im, lapValid_, pi32(gr, 1408) != 0);
    put(im, fuelPerLap_, pf32(gr, 1284));
    const int32_t ahead = pi32(gr, 1580), behind = pi32(gr, 1584);
    if (ahead >= 1 && ahead <= 3599999) put(im, gapAhead_, ahead / 1000.0);
    if (behind >= 1 && behind <= 3599999) put(im, gapBehind_, behind / 1000.0);
    put(im, tc_, pi32(gr, 1268));
    put(im, tc2_, pi32(gr, 1272));
    put(im, engineMap_, static_cast<double>(pi32(gr, 1276)) + 1);
    put(im, abs_, pi32(gr, 1280));
    const double bias = pf32(ph, 564);
    if (bias > 0 && bias < 1) put(im, brakeBias_, bias * 100);
    put(im, precip_, pi32(gr, 1560) / 5.0);
    const int grip = std::clamp(pi32(gr, 1556), 0, 7);
    put(im, wetness_, grip == 0 ? 1 : grip);
    put(im, timeOfDay_, pf32(gr, 1488));
    put(im, waterTemp_, pf32(ph, 712));
    put(im, absActive_, pi32(ph, 676) != 0);
    put(im, carLeftRight_, acSpotter(cars_.data(), n, player, fwdX_, fwdZ_));
  }

  // Tyres. Inner and outer are the car's sides: on the left tyres the inner edge is the right one.
  for (int k = 0; k < 4; ++k) {
    const tyreRefs& t = tyres_[k];
    double in = pf32(ph, 368 + 4 * k), mid = pf32(ph, 384 + 4 * k), out = pf32(ph, 400 + 4 * k);
    if (in == 0 && mid == 0 && out == 0) in = mid = out = pf32(ph, 152 + 4 * k);
    const bool leftSide = k == 0 || k == 2;
    if (mid > 0) {
      put(im, t.tempCL, leftSide ? in : out);
      put(im, t.tempCM, mid);
      put(im, t.tempCR, leftSide ? out : in);
    }
    const double kpa = pf32(ph, 88 + 4 * k) * 6.89476;
    put(im, t.pressure, kpa);
    put(im, t.cold, kpa);
    const double brakeT = pf32(ph, 348 + 4 * k);
    if (brakeT > 0) put(im, t.brakeTemp, brakeT);
    if (!acc_) {
      const double wear = pf32(ph, 120 + 4 * k);
      if (wear > 0) {
        put(im, t.wearL, wear / 100);
        put(im, t.wearM, wear / 100);
        put(im, t.wearR, wear / 100);
      }
    }
  }

  // Per car index.
  const int slots = cLapPct_ ? cLapPct_->count : 64;
  for (int k = 0; k < slots; ++k) {
    if (k >= n) {
      put(im, cLapPct_, -1, k);
      put(im, cSurface_, -1, k);
      continue;
    }
    const double pct = k == player ? pc : line_.pctAt(cars_[k].x, cars_[k].z);
    put(im, cLapPct_, pct, k);
    if (pct >= 0) {
      put(im, cEst_, pct * (best > 0 ? best : 120), k);
      put(im, cSurface_, 3, k);
    } else {
      put(im, cSurface_, -1, k);
    }
    if (k == player) {
      put(im, cPos_, position, k);
      put(im, cClassPos_, position, k);
      put(im, cLap_, static_cast<double>(laps) + 1, k);
      put(im, cLapDone_, laps, k);
      put(im, cLast_, last, k);
      put(im, cBest_, best, k);
      put(im, cPit_, inPitBox || inPitLane ? 1 : 0, k);
      put(im, cGear_, static_cast<double>(gear) - 1, k);
      put(im, cRPM_, rpm, k);
    }
  }
  im.commit();
  return true;
}

void acConverter::writeSession(pageBytes gr, pageBytes st, int entries, int player) {
  (void)gr;
  awstrInto(track_, st, 134, 33);
  awstrInto(config_, st, 524, 33);
  awstrInto(car_, st, 68, 33);
  awstrInto(first_, st, 200, 33);
  awstrInto(last_, st, 266, 33);
  // The player's name, "first last" trimmed, kept in first_.
  if (!last_.empty()) {
    if (!first_.empty()) first_ += ' ';
    first_ += last_;
  }
  trimInPlace(first_);

  char nums[64];
  std::snprintf(nums, sizeof nums, "|%d|%d|%.0f", entries, player, lapLen_);
  keyBuf_.clear();
  keyBuf_.append(track_).append(1, '|').append(config_).append(1, '|').append(car_).append(1, '|').append(first_);
  keyBuf_.append(nums);
  if (keyBuf_ == sessKey_) return;
  sessKey_ = keyBuf_;

  const std::string game(gameDisplayName(acc_ ? "acc" : "ac"));
  const std::string trackPretty = yamlSafe(acPretty(track_));
  const std::string configPretty = config_.empty() ? std::string() : yamlSafe(acPretty(config_));
  const std::string carPath = yamlSafe(car_);
  const std::string carPretty = yamlSafe(acPretty(car_));
  const std::string me = first_.empty() ? "You" : yamlSafe(first_);

  std::string s;
  s.reserve(2048 + 512 * static_cast<size_t>(entries));
  auto line = [&s](const std::string& l) {
    s += l;
    s += '\n';
  };
  line("---");
  line("WeekendInfo:");
  line(" TrackName: " + yamlSafe(track_));
  line(strf(" TrackID: %u", lmuHash(track_ + "|" + config_, 1000000, 800000)));
  line(std::string(" TrackLength: ") + fixedNum(lapLen_ / 1000, 2) + " km");
  line(" TrackDisplayName: " + trackPretty);
  line(" TrackDisplayShortName: " + trackPretty);
  line(" TrackConfigName: \"" + configPretty + "\"");
  line(" TrackCity: \"\"");
  line(" TrackCountry: \"\"");
  line(" SeriesID: 0");
  line(" SeasonID: 0");
  line(" SessionID: 0");
  line(" SubSessionID: 0");
  line(" Official: 0");
  line(" EventType: Race");
  line(" Category: SportsCar");
  line(" SimMode: full");
  line(" Game: " + game);
  line(" NumCarClasses: 1");
  line("");
  line("SessionInfo:");
  line(" CurrentSessionNum: 0");
  line(" Sessions:");
  line(" - SessionNum: 0");
  line("   SessionLaps: unlimited");
  line("   SessionTime: unlimited");
  line("   SessionType: Race");
  line("   SessionName: SESSION");
  line("");
  line("DriverInfo:");
  line(strf(" DriverCarIdx: %d", player));
  line(strf(" DriverUserID: %d", player + 1));
  line(" PaceCarIdx: -1");
  line(strf(" DriverCarRedLine: %d.000", pi32(st, 412)));
  line(std::string(" DriverCarFuelMaxLtr: ") + fixedNum(static_cast<double>(pf32(st, 416)), 3));
  line(" DriverCarMaxFuelPct: 1.000");
  line(" DriverIncidentCount: 0");
  line(" Drivers:");
  const uint32_t carId = lmuHash(car_, 20000, 80000);
  for (int i = 0; i < entries; ++i) {
    const std::string name = i == player ? me : strf("Car %d", i + 1);
    // The first character, whole even when it takes several bytes.
    size_t first = 1;
    while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80) ++first;
    line(strf(" - CarIdx: %d", i));
    line("   UserName: " + name);
    line("   AbbrevName: " + name);
    line("   Initials: " + name.substr(0, first));
    line(strf("   UserID: %d", i + 1));
    line("   TeamName: -");
    line(strf("   CarNumber: \"%d\"", i + 1));
    line(strf("   CarNumberRaw: %d", i + 1));
    line("   CarPath: " + carPath);
    line("   CarClassID: 1");
    line(strf("   CarID: %u", carId));
    line("   CarScreenName: " + carPretty);
    line("   CarScreenNameShort: " + carPretty);
    line("   CarClassShortName: " + game);
    line("   CarClassColor: 0xffda59");
    line("   IRating: 0");
    line("   LicString: \"\"");
    line("   IsSpectator: 0");
    line("   CarIsPaceCar: 0");
    line("   CarIsAI: 0");
    line("   CurDriverIncidentCount: 0");
  }
  line("");
  img_.setSessionUTF8(s);
}

// ---- the source ----

acSource::~acSource() { Close(); }

std::string acSource::Open() {
  if (task_.joinable()) return "";
  const std::string* names[3] = {&names_.physics, &names_.graphics, &names_.statics};
  for (int i = 0; i < 3; ++i) {
    const platform::shmResult r = platform::openSharedView(*names[i], views_[i]);
    if (r != platform::shmResult::ok) {
      for (int j = 0; j < i; ++j) platform::closeSharedView(views_[j]);
      return r == platform::shmResult::missing ? "Assetto Corsa is not running" : "could not map Assetto Corsa memory";
    }
    snaps_[i].assign(views_[i].size, 0);
  }
  // The bridge that republishes a game running under Wine adds a byte per update here.
  platform::openWakeFifo(names_.physics, wake_);
  mem_ = std::span<const uint8_t>(conv_.image().mem);
  lastCheck_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    stop_ = false;
  }
  update();
  task_ = std::thread([this] { run(); });
  return "";
}

void acSource::unmapLocked() {
  for (auto& v : views_) platform::closeSharedView(v);
}

void acSource::update() {
  std::lock_guard lk(mu_);
  if (!views_[0].data || !views_[1].data || !views_[2].data) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCheck_ > std::chrono::milliseconds(250)) {
    // A page that was removed, replaced or shrunk (the game or its bridge went away) is let go: reading a
    // shrunk object would fault, and a removed one never changes again.
    lastCheck_ = now;
    const std::string* names[3] = {&names_.physics, &names_.graphics, &names_.statics};
    for (int i = 0; i < 3; ++i) {
      if (platform::sharedViewStale(*names[i], views_[i])) {
        unmapLocked();
        conv_.image().setConnected(false);
        return;
      }
    }
  }
  // The size is checked on every update as well: copying from an object that shrank would fault.
  for (int i = 0; i < 3; ++i) {
    if (!platform::stillSized(views_[i])) {
      unmapLocked();
      conv_.image().setConnected(false);
      return;
    }
  }
  // Only what the game wrote since the last look becomes a frame. A game that is paused, hung or gone (or
  // a bridge that stopped copying it) leaves its packet numbers standing: no frame then, so that the reader
  // counts the source as lost once the tick has stood still long enough, as it does for iRacing. Pages
  // that no longer show a session are reported at once.
  const pageBytes ph(views_[0].data, views_[0].size), gr(views_[1].data, views_[1].size),
      st(views_[2].data, views_[2].size);
  if (!conv_.countersMoved(ph, gr)) {
    if (!conv_.inSession(ph, gr, st)) conv_.image().setConnected(false);
    return;
  }
  for (int i = 0; i < 3; ++i) std::memcpy(snaps_[i].data(), views_[i].data, views_[i].size);
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (conv_.convert(snaps_[0], snaps_[1], snaps_[2], t)) ++frames_;
  cv_.notify_all();
}

void acSource::run() {
  for (;;) {
    // About 60 copies a second; with the bridge's wake-ups, right after each update.
    if (!platform::waitWakeFifo(wake_, 16) && wake_.fd < 0) {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, std::chrono::milliseconds(16), [this] { return stop_; })) return;
    }
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    update();
  }
}

void acSource::Wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Counted from the last return rather than from this call, so that a frame published while the reader
  // was busy with the one before is not waited past (and lost to the next).
  cv_.wait_for(lk, d / 2, [&] { return stop_ || frames_ != waited_; });
  waited_ = frames_;
}

void acSource::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  std::lock_guard lk(mu_);
  unmapLocked();
  platform::closeWakeFifo(wake_);
}

std::unique_ptr<Source> newACSource(bool acc) { return std::make_unique<acSource>(acc); }

}  // namespace vt
