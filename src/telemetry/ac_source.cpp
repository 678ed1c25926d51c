#include "telemetry/ac_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "telemetry/game.h"
#include "telemetry/session_text.h"
#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCellSize = 30;
constexpr double kNearest2 = 900;  // squared metres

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
  tyres_ = findTyres(img_);
  keyBuf_.reserve(256);
  sessText_.reserve(2048 + 512 * kACMaxCars);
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
  // Only a live or paused session gives frames.
  if (!inSession(ph, gr, st)) {
    img_.setConnected(false);
    return false;
  }
  if (!haveT0_) {
    haveT0_ = true;
    t0_ = now;
  }
  const lapFacts lap = readLap(gr);
  learnLapLength(st, lap);
  int player = 0;
  const int n = readCars(gr, player);
  learnPlace(cars_[player].x, cars_[player].z, lap.pct);
  writeSession(gr, st, n, player);

  img_.begin();
  putVar(img_, sessionTime_, now - t0_);
  writeSessionState(ph, gr, lap.laps);
  writePlayer(ph, gr, st, lap, player);
  if (acc_) writeAccFacts(ph, gr, lap, n, player);
  writeTyres(ph);
  writeCars(ph, lap, n, player);
  img_.commit();
  return true;
}

acConverter::lapFacts acConverter::readLap(pageBytes gr) const {
  lapFacts f;
  f.laps = pi32(gr, 132);
  f.position = pi32(gr, 136);
  f.pct = pf32(gr, 248);
  f.pctShown = std::max(0.0, std::isfinite(f.pct) ? f.pct : 0.0);
  f.dist = pf32(gr, 156);
  f.best = lapSeconds(pi32(gr, 148));
  f.last = lapSeconds(pi32(gr, 144));
  f.inPitBox = pi32(gr, 160) != 0;
  f.inPitLane = pi32(gr, acc_ ? 1236 : 276) != 0;
  return f;
}

void acConverter::learnLapLength(pageBytes st, const lapFacts& lap) {
  // The track's own length, else the first full lap driven, else an estimate from part of a lap.
  const double staticLen = pf32(st, 520);
  if (lap.laps != lastLaps_) {
    // A lap joined halfway (the first count seen) is no measure of the lap.
    if (staticLen <= 100 && lapStartSeen_ && lap.laps == static_cast<int64_t>(lastLaps_) + 1 &&
        lap.dist - lapDist0_ > 300 && (lapLen_ <= 0 || lapLenGuess_)) {
      lapLen_ = lap.dist - lapDist0_;
      lapLenGuess_ = false;
    }
    lapStartSeen_ = lastLaps_ != -1;
    lastLaps_ = lap.laps;
    lapDist0_ = lap.dist;
  }
  if (staticLen > 100) {
    lapLen_ = staticLen;
    lapLenGuess_ = false;
  } else if (lapLen_ <= 0 && lap.laps >= 0 && lap.pct > 0.3 && lap.dist > 0) {
    lapLen_ = lap.dist / (lap.laps + lap.pct);
    lapLenGuess_ = true;
  }
}

int acConverter::readCars(pageBytes gr, int& player) {
  // ACC's car list, or the player alone. An empty list still leaves the player as entry 0.
  player = 0;
  if (!acc_) {
    cars_[0] = {0, pf32(gr, 252), pf32(gr, 260)};
    return 1;
  }
  const int listed = std::clamp(pi32(gr, 252), 0, kACMaxCars);
  const int32_t me = pi32(gr, 1216);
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
  return std::max(listed, 1);
}

void acConverter::learnPlace(double px, double pz, double pct) {
  // The racing line, by tenth of a percent of the lap.
  if (pct >= 0 && pct < 1 && (px != 0 || pz != 0)) line_.set(static_cast<int>(std::floor(1000 * pct)), px, pz);
  // The heading, from the last move of more than half a metre.
  const double dx = px - prevX_, dz = pz - prevZ_;
  const double d = std::sqrt(dx * dx + dz * dz);
  if (d > 0.5 && std::isfinite(d)) {
    if (d < 20) fwdX_ = dx / d, fwdZ_ = dz / d;
    prevX_ = px, prevZ_ = pz;
  }
}

void acConverter::writeSessionState(pageBytes ph, pageBytes gr, int32_t laps) {
  irImage& im = img_;
  putVar(im, sessionTick_, im.tick + 1);
  putVar(im, sessionNum_, acc_ ? pi32(gr, 1320) : 0);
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
  putVar(im, sessionState_, state);
  putVar(im, sessionFlags_, flags);
  putVar(im, timeRemain_, std::max(0.0, pf32(gr, 152) / 1000.0));
  const int32_t sessLaps = pi32(gr, 172);
  if (sessLaps < 1) {
    putVar(im, lapsTotal_, 32767);
    putVar(im, lapsRemain_, 32767);
  } else {
    putVar(im, lapsTotal_, sessLaps);
    putVar(im, lapsRemain_, std::max<int64_t>(0, static_cast<int64_t>(sessLaps) - laps));
  }
  putVar(im, airTemp_, pf32(ph, 288));
  putVar(im, trackTemp_, pf32(ph, 292));
}

void acConverter::writePlayer(pageBytes ph, pageBytes gr, pageBytes st, const lapFacts& lap, int player) {
  irImage& im = img_;
  putVar(im, playerIdx_, player);
  putVar(im, playerPos_, lap.position);
  putVar(im, playerClassPos_, lap.position);
  putVar(im, onPitRoad_, lap.inPitBox || lap.inPitLane);
  putVar(im, lap_, static_cast<double>(lap.laps) + 1);
  putVar(im, lapCompleted_, lap.laps);
  putVar(im, lapDistPct_, lap.pctShown);
  putVar(im, lapDist_, (lapLen_ > 0 ? lapLen_ : 5000) * lap.pctShown);
  putVar(im, lapCurrent_, std::max(0.0, pi32(gr, 140) / 1000.0));
  putVar(im, lapLast_, lap.last);
  putVar(im, lapBest_, lap.best);
  putVar(im, speed_, pf32(ph, 28) / 3.6);
  const int32_t rpm = pi32(ph, 20);
  putVar(im, rpm_, rpm);
  putVar(im, gear_, static_cast<double>(pi32(ph, 16)) - 1);
  putVar(im, throttle_, pf32(ph, 4));
  putVar(im, brake_, pf32(ph, 8));
  putVar(im, clutch_, 1 - pf32(ph, 364));
  putVar(im, steer_, pf32(ph, 24) * -450 * kPi / 180);
  const double fuel = pf32(ph, 12), tank = pf32(st, 416);
  putVar(im, fuel_, fuel);
  if (tank > 0) putVar(im, fuelPct_, fuel / tank);
  putVar(im, longAccel_, pf32(ph, 52) * 9.81);
  putVar(im, latAccel_, pf32(ph, 44) * 9.81);
  putVar(im, yawRate_, pf32(ph, 300));
  putVar(im, velX_, pf32(ph, 576));
  putVar(im, velY_, -pf32(ph, 568));
  const int32_t accLimit = acc_ ? pi32(ph, 588) : 0;
  const double revLimit = accLimit > 0 ? accLimit : pi32(st, 412);
  int warnings = 0;
  if (revLimit > 0 && rpm >= 0.995 * revLimit) warnings += 32;
  if (pi32(ph, 248) != 0) warnings += 16;
  putVar(im, engineWarnings_, warnings);
  if (pi32(ph, 340) != 0) putVar(im, drs_, pi32(ph, 344) != 0 ? 3 : 2);
  const double battery = pf32(ph, 256);
  if (battery > 0) putVar(im, ers_, battery);
  const int32_t wheelsOut = pi32(ph, 244);
  putVar(im, surface_, lap.inPitBox ? 1 : lap.inPitLane ? 2 : wheelsOut < 3 ? 3 : 0);
  putVar(im, onTrack_, pi32(gr, 4) == 2 && !lap.inPitBox);
  const double px = cars_[player].x, pz = cars_[player].z;
  putVar(im, lat_, 45 - pz / 110540);
  putVar(im, lon_, px / (111320 * std::cos(45 * kPi / 180)));
  putVar(im, yaw_, std::atan2(-fwdZ_, fwdX_));
}

void acConverter::writeAccFacts(pageBytes ph, pageBytes gr, const lapFacts& lap, int n, int player) {
  irImage& im = img_;
  putVar(im, delta_, pi32(gr, 1360) / 1000.0);
  putVar(im, deltaOK_, lap.best > 0);
  putVar(im, lapValid_, pi32(gr, 1408) != 0);
  putVar(im, fuelPerLap_, pf32(gr, 1284));
  const int32_t ahead = pi32(gr, 1580), behind = pi32(gr, 1584);
  if (ahead >= 1 && ahead <= 3599999) putVar(im, gapAhead_, ahead / 1000.0);
  if (behind >= 1 && behind <= 3599999) putVar(im, gapBehind_, behind / 1000.0);
  putVar(im, tc_, pi32(gr, 1268));
  putVar(im, tc2_, pi32(gr, 1272));
  putVar(im, engineMap_, static_cast<double>(pi32(gr, 1276)) + 1);
  putVar(im, abs_, pi32(gr, 1280));
  const double bias = pf32(ph, 564);
  if (bias > 0 && bias < 1) putVar(im, brakeBias_, bias * 100);
  putVar(im, precip_, pi32(gr, 1560) / 5.0);
  const int grip = std::clamp(pi32(gr, 1556), 0, 7);
  putVar(im, wetness_, grip == 0 ? 1 : grip);
  putVar(im, timeOfDay_, pf32(gr, 1488));
  putVar(im, waterTemp_, pf32(ph, 712));
  putVar(im, absActive_, pi32(ph, 676) != 0);
  putVar(im, carLeftRight_, acSpotter(cars_.data(), n, player, fwdX_, fwdZ_));
}

void acConverter::writeTyres(pageBytes ph) {
  irImage& im = img_;
  // Inner and outer are the car's sides: on the left tyres the inner edge is the right one.
  for (int k = 0; k < 4; ++k) {
    const tyreRefs& t = tyres_[k];
    double in = pf32(ph, 368 + 4 * k), mid = pf32(ph, 384 + 4 * k), out = pf32(ph, 400 + 4 * k);
    if (in == 0 && mid == 0 && out == 0) in = mid = out = pf32(ph, 152 + 4 * k);
    const bool leftSide = k == 0 || k == 2;
    if (mid > 0) {
      putVar(im, t.tempCL, leftSide ? in : out);
      putVar(im, t.tempCM, mid);
      putVar(im, t.tempCR, leftSide ? out : in);
    }
    const double kpa = pf32(ph, 88 + 4 * k) * 6.89476;
    putVar(im, t.pressure, kpa);
    putVar(im, t.cold, kpa);
    const double brakeT = pf32(ph, 348 + 4 * k);
    if (brakeT > 0) putVar(im, t.brakeTemp, brakeT);
    if (!acc_) {
      const double wear = pf32(ph, 120 + 4 * k);
      if (wear > 0) {
        putVar(im, t.wearL, wear / 100);
        putVar(im, t.wearM, wear / 100);
        putVar(im, t.wearR, wear / 100);
      }
    }
  }
}

void acConverter::writeCars(pageBytes ph, const lapFacts& lap, int n, int player) {
  irImage& im = img_;
  const int slots = cLapPct_ ? cLapPct_->count : 64;
  for (int k = 0; k < slots; ++k) {
    if (k >= n) {
      putVar(im, cLapPct_, -1, k);
      putVar(im, cSurface_, -1, k);
      continue;
    }
    // The player's place from the game; the others' from the racing line learnt so far.
    const double pct = k == player ? lap.pctShown : line_.pctAt(cars_[k].x, cars_[k].z);
    putVar(im, cLapPct_, pct, k);
    if (pct >= 0) {
      putVar(im, cEst_, pct * (lap.best > 0 ? lap.best : 120), k);
      putVar(im, cSurface_, 3, k);
    } else {
      putVar(im, cSurface_, -1, k);
    }
    if (k == player) {
      putVar(im, cPos_, lap.position, k);
      putVar(im, cClassPos_, lap.position, k);
      putVar(im, cLap_, static_cast<double>(lap.laps) + 1, k);
      putVar(im, cLapDone_, lap.laps, k);
      putVar(im, cLast_, lap.last, k);
      putVar(im, cBest_, lap.best, k);
      putVar(im, cPit_, lap.inPitBox || lap.inPitLane ? 1 : 0, k);
      putVar(im, cGear_, static_cast<double>(pi32(ph, 16)) - 1, k);
      putVar(im, cRPM_, pi32(ph, 20), k);
    }
  }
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

  const std::string_view game = gameDisplayName(acc_ ? "acc" : "ac");
  // The player's name as the text shows it.
  if (first_.empty()) {
    me_ = "You";
  } else {
    yamlSafeInto(me_, first_);
  }
  const uint32_t carId = lmuHash(car_, 20000, 80000);
  sessionText& t = sessText_;
  t.clear();
  t.line("---");
  t.line("WeekendInfo:");
  t.line(" TrackName: ", yamlText{track_});
  keyBuf_.assign(track_).append(1, '|').append(config_);
  t.line(" TrackID: ", lmuHash(keyBuf_, 1000000, 800000));
  t.line(" TrackLength: ", fixedText{lapLen_ / 1000, 2}, " km");
  pretty_ = acPretty(track_);
  t.line(" TrackDisplayName: ", yamlText{pretty_});
  t.line(" TrackDisplayShortName: ", yamlText{pretty_});
  if (config_.empty()) {
    t.line(" TrackConfigName: \"\"");
  } else {
    pretty_ = acPretty(config_);
    t.line(" TrackConfigName: \"", yamlText{pretty_}, '"');
  }
  t.line(" TrackCity: \"\"");
  t.line(" TrackCountry: \"\"");
  t.line(" SeriesID: 0");
  t.line(" SeasonID: 0");
  t.line(" SessionID: 0");
  t.line(" SubSessionID: 0");
  t.line(" Official: 0");
  t.line(" EventType: Race");
  t.line(" Category: SportsCar");
  t.line(" SimMode: full");
  t.line(" Game: ", game);
  t.line(" NumCarClasses: 1");
  t.line("");
  t.line("SessionInfo:");
  t.line(" CurrentSessionNum: 0");
  t.line(" Sessions:");
  t.line(" - SessionNum: 0");
  t.line("   SessionLaps: unlimited");
  t.line("   SessionTime: unlimited");
  t.line("   SessionType: Race");
  t.line("   SessionName: SESSION");
  t.line("");
  t.line("DriverInfo:");
  t.line(" DriverCarIdx: ", player);
  t.line(" DriverUserID: ", player + 1);
  t.line(" PaceCarIdx: -1");
  t.line(" DriverCarRedLine: ", pi32(st, 412), ".000");
  t.line(" DriverCarFuelMaxLtr: ", fixedText{static_cast<double>(pf32(st, 416)), 3});
  t.line(" DriverCarMaxFuelPct: 1.000");
  t.line(" DriverIncidentCount: 0");
  t.line(" Drivers:");
  pretty_ = acPretty(car_);
  for (int i = 0; i < entries; ++i) {
    char other[24];
    std::snprintf(other, sizeof other, "Car %d", i + 1);
    const std::string_view name = i == player ? std::string_view(me_) : std::string_view(other);
    // The first character, whole even when it takes several bytes.
    size_t first = 1;
    while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80) ++first;
    t.line(" - CarIdx: ", i);
    t.line("   UserName: ", name);
    t.line("   AbbrevName: ", name);
    t.line("   Initials: ", name.substr(0, first));
    t.line("   UserID: ", i + 1);
    t.line("   TeamName: -");
    t.line("   CarNumber: \"", i + 1, '"');
    t.line("   CarNumberRaw: ", i + 1);
    t.line("   CarPath: ", yamlText{car_});
    t.line("   CarClassID: 1");
    t.line("   CarID: ", carId);
    t.line("   CarScreenName: ", yamlText{pretty_});
    t.line("   CarScreenNameShort: ", yamlText{pretty_});
    t.line("   CarClassShortName: ", game);
    t.line("   CarClassColor: 0xffda59");
    t.line("   IRating: 0");
    t.line("   LicString: \"\"");
    t.line("   IsSpectator: 0");
    t.line("   CarIsPaceCar: 0");
    t.line("   CarIsAI: 0");
    t.line("   CurDriverIncidentCount: 0");
  }
  t.line("");
  img_.setSessionUTF8(t.text());
}

// ---- the source ----

std::string acSource::Open() {
  if (loop_.running()) return "";
  const std::string* names[3] = {&names_.physics, &names_.graphics, &names_.statics};
  for (int i = 0; i < 3; ++i) {
    const platform::shmResult r = views_[i].open(*names[i]);
    if (r != platform::shmResult::ok) {
      unmap();
      return r == platform::shmResult::missing ? "Assetto Corsa is not running" : "could not map Assetto Corsa memory";
    }
    snaps_[i].assign(views_[i].size(), 0);
  }
  mem_ = std::span<const uint8_t>(conv_.image().mem);
  // The bridge that republishes a game running under Wine sends its wake-ups for the physics page.
  loop_.start(names_.physics, [this] { return look(); });
  return "";
}

void acSource::unmap() {
  for (auto& v : views_) v.close();
}

bool acSource::look() {
  if (!views_[0].isOpen() || !views_[1].isOpen() || !views_[2].isOpen()) return false;
  if (!loop_.stillReadable(views_)) {
    unmap();
    conv_.image().setConnected(false);
    return false;
  }
  // Only what the game wrote since the last look becomes a frame. A game that is paused, hung or gone (or
  // a bridge that stopped copying it) leaves its packet numbers standing: no frame then, so that the reader
  // counts the source as lost once the tick has stood still long enough, as it does for iRacing. Pages
  // that no longer show a session are reported at once.
  const pageBytes ph = views_[0].bytes(), gr = views_[1].bytes(), st = views_[2].bytes();
  if (!conv_.countersMoved(ph, gr)) {
    if (!conv_.inSession(ph, gr, st)) conv_.image().setConnected(false);
    return false;
  }
  for (int i = 0; i < 3; ++i) std::memcpy(snaps_[i].data(), views_[i].data(), views_[i].size());
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return conv_.convert(snaps_[0], snaps_[1], snaps_[2], t);
}

void acSource::Close() {
  loop_.stop();
  unmap();
}

std::unique_ptr<Source> newACSource(bool acc) { return std::make_unique<acSource>(acc); }

}  // namespace vt
