#include "telemetry/lmu_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/http.h"
#include "core/log.h"
#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {

namespace {

constexpr double kPi = 3.14159265358979323846;

void put(irImage& im, const demoVar* v, double x, int k = 0) {
  if (v) im.setAt(*v, k, x);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the car-number mark "#", blanks, one to three digits is: its start, its end, and the digits.
struct numberMark {
  size_t start = std::string_view::npos, end = 0, digits = 0, count = 0;
};

numberMark findNumberMark(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '#') continue;
    size_t j = i + 1;
    while (j < s.size() && isBlank(s[j])) ++j;
    size_t k = j;
    while (k < s.size() && k - j < 3 && isDigit(s[k])) ++k;
    if (k > j) return {i, k, j, k - j};
  }
  return {};
}

// A place inside the block's scoring entries or telemetry records.
size_t entryAt(int i) { return kLMUEntryOff + kLMUEntrySize * static_cast<size_t>(i); }
size_t telAt(int i) { return kLMUTelOff + kLMUTelSize * static_cast<size_t>(i); }

}  // namespace

std::string lmuCarNumber(std::string_view vehicle) {
  const numberMark m = findNumberMark(vehicle);
  return m.start == std::string_view::npos ? std::string() : std::string(vehicle.substr(m.digits, m.count));
}

std::string lmuModelName(std::string_view vehicle) {
  const numberMark m = findNumberMark(vehicle);
  std::string out(vehicle);
  if (m.start != std::string_view::npos) out.erase(m.start, m.end - m.start);
  trimInPlace(out);
  return out;
}

const char* lmuClassColor(std::string_view cls) {
  const std::string c = toLower(cls);
  if (c.find("hyper") != std::string::npos) return "0xd81e1e";
  if (c.find("lmp2") != std::string::npos) return "0x1e6bd8";
  if (c.find("lmp3") != std::string::npos) return "0x8f3fd8";
  if (c.find("gte") != std::string::npos) return "0xf2a20c";
  if (c.find("gt3") != std::string::npos) return "0x2fb24a";
  return "0xffda59";
}

int lmuSpotter(const lmuCar* cars, int n, int player, const lmuVec& pos, const lmuVec& r1, const lmuVec& r2,
               const lmuVec& r3) {
  int left = 0, right = 0;
  for (int i = 0; i < n; ++i) {
    if (i == player || cars[i].inPits || cars[i].garage) continue;
    const double dx = cars[i].pos.x - pos.x, dy = cars[i].pos.y - pos.y, dz = cars[i].pos.z - pos.z;
    const double across = dx * r1.x + dy * r2.x + dz * r3.x;
    const double along = dx * r1.z + dy * r2.z + dz * r3.z;
    if (std::fabs(along) <= 5.5 && std::fabs(across) >= 0.8 && std::fabs(across) <= 7) {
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

lmuConverter::lmuConverter() : img_(newIRImage(converterVars())) {
  sessionTime_ = ref("SessionTime"), sessionTick_ = ref("SessionTick"), sessionNum_ = ref("SessionNum");
  sessionState_ = ref("SessionState"), timeRemain_ = ref("SessionTimeRemain"), lapsTotal_ = ref("SessionLapsTotal");
  lapsRemain_ = ref("SessionLapsRemainEx"), timeOfDay_ = ref("SessionTimeOfDay"), airTemp_ = ref("AirTemp");
  trackTemp_ = ref("TrackTempCrew"), precip_ = ref("Precipitation"), wetness_ = ref("TrackWetness");
  sessionFlags_ = ref("SessionFlags"), playerIdx_ = ref("PlayerCarIdx"), onTrack_ = ref("IsOnTrack");
  playerPos_ = ref("PlayerCarPosition"), playerClassPos_ = ref("PlayerCarClassPosition");
  onPitRoad_ = ref("OnPitRoad"), lap_ = ref("Lap"), lapCompleted_ = ref("LapCompleted"), lapDist_ = ref("LapDist");
  lapDistPct_ = ref("LapDistPct"), lapCurrent_ = ref("LapCurrentLapTime"), lapLast_ = ref("LapLastLapTime");
  lapBest_ = ref("LapBestLapTime"), speed_ = ref("Speed"), velX_ = ref("VelocityX"), velY_ = ref("VelocityY");
  longAccel_ = ref("LongAccel"), latAccel_ = ref("LatAccel"), yawRate_ = ref("YawRate"), rpm_ = ref("RPM");
  gear_ = ref("Gear"), throttle_ = ref("Throttle"), brake_ = ref("Brake"), clutch_ = ref("Clutch");
  steer_ = ref("SteeringWheelAngle"), fuel_ = ref("FuelLevel"), fuelPct_ = ref("FuelLevelPct");
  waterTemp_ = ref("WaterTemp"), oilTemp_ = ref("OilTemp"), delta_ = ref("LapDeltaToBestLap");
  deltaOK_ = ref("LapDeltaToBestLap_OK"), absActive_ = ref("BrakeABSactive"), ers_ = ref("EnergyERSBatteryPct");
  compound_ = ref("PlayerTireCompound"), tc_ = ref("dcTractionControl"), tcMax_ = ref("dcTractionControlMax");
  abs_ = ref("dcABS"), absMax_ = ref("dcABSMax"), engineMap_ = ref("dcEngineMap");
  engineMapMax_ = ref("dcEngineMapMax"), brakeBias_ = ref("dcBrakeBias"), virtualEnergy_ = ref("VirtualEnergyPct");
  engineWarnings_ = ref("EngineWarnings"), drs_ = ref("DRS_Status"), myIncidents_ = ref("PlayerCarMyIncidentCount");
  teamIncidents_ = ref("PlayerCarDriverIncidentCount"), surface_ = ref("PlayerTrackSurface"), lat_ = ref("Lat");
  lon_ = ref("Lon"), yaw_ = ref("Yaw"), carLeftRight_ = ref("CarLeftRight");
  cLap_ = ref("CarIdxLap"), cLapDone_ = ref("CarIdxLapCompleted"), cLapPct_ = ref("CarIdxLapDistPct");
  cPos_ = ref("CarIdxPosition"), cClassPos_ = ref("CarIdxClassPosition"), cEst_ = ref("CarIdxEstTime");
  cF2_ = ref("CarIdxF2Time"), cLast_ = ref("CarIdxLastLapTime"), cBest_ = ref("CarIdxBestLapTime");
  cPit_ = ref("CarIdxOnPitRoad"), cSurface_ = ref("CarIdxTrackSurface"), cGear_ = ref("CarIdxGear");
  cRPM_ = ref("CarIdxRPM"), cCompound_ = ref("CarIdxTireCompound");
  static const char* kPos[4] = {"LF", "RF", "LR", "RR"};
  for (int k = 0; k < 4; ++k) {
    auto r = [&](const char* suffix) { return img_.find(std::string(kPos[k]) + suffix); };
    tyres_[k] = {r("tempCL"), r("tempCM"), r("tempCR"), r("wearL"), r("wearM"), r("wearR"),
                 r("coldPressure"), r("brakeLinePress"), r("pressure"), r("brakeTemp")};
  }
  for (auto& c : cars_) {
    c.name.reserve(32);
    c.vehicle.reserve(64);
    c.cls.reserve(32);
    c.num.reserve(8);
  }
  keyBuf_.reserve(4096);
  track_.reserve(64);
}

bool lmuConverter::inSession(pageBytes b) {
  const int32_t entries = pi32(b, 1736);
  const double lapLen = pf64(b, 1720);
  return b.size() >= kLMUBlockSize && entries >= 1 && entries <= kLMUMaxRecords && lapLen > 0 && std::isfinite(lapLen);
}

bool lmuConverter::countersMoved(pageBytes b) {
  int t = 0;
  if (pu8(b, kLMUTelCountOff + 2) != 0 && pu8(b, kLMUTelCountOff + 1) < kLMUMaxRecords) t = pu8(b, kLMUTelCountOff + 1);
  // Compared as bits: a clock the game left at NaN still counts as standing.
  const uint64_t session = pageRead<uint64_t>(b, 1700), elapsed = pageRead<uint64_t>(b, telAt(t) + 12);
  const bool moved = haveCounters_ && (session != sessionET_ || elapsed != elapsed_);
  haveCounters_ = true;
  sessionET_ = session;
  elapsed_ = elapsed;
  return moved;
}

bool lmuConverter::convert(pageBytes b) {
  // 1. Menus (no entries) and a block without a lap length give no frame.
  const int32_t entries = pi32(b, 1736);
  const double lapLen = pf64(b, 1720);
  if (!inSession(b)) {
    img_.setConnected(false);
    return false;
  }

  // 2. Telemetry records by vehicle identifier. The player's record index is a byte from the game: only a
  // record that the block holds and counts is used.
  const int telCount = std::min<int>(pu8(b, kLMUTelCountOff), kLMUMaxRecords);
  int playerTel = -1;
  if (pu8(b, kLMUTelCountOff + 2) != 0) {
    const int t = pu8(b, kLMUTelCountOff + 1);
    if (t < telCount) playerTel = t;
  }

  int32_t telIds[kLMUMaxRecords];
  for (int t = 0; t < telCount; ++t) telIds[t] = pi32(b, telAt(t));

  // 3. Entries: every one the block holds (the player may be past the image's 64 places).
  all_ = entries;
  int player = -1;  // the player's scoring slot
  char numBuf[16];
  for (int i = 0; i < all_; ++i) {
    lmuCar& c = cars_[i];
    const size_t e = entryAt(i);
    c.slot = i;
    c.idx = -1;
    c.id = pi32(b, e);
    lstrInto(c.name, b, e + 4, 32);
    lstrInto(c.vehicle, b, e + 36, 64);
    c.laps = pi16(b, e + 100);
    c.lapDist = pf64(b, e + 104);
    c.best = pf64(b, e + 144);
    c.last = pf64(b, e + 168);
    c.player = pu8(b, e + 196) != 0;
    c.control = pu8(b, e + 197);
    c.inPits = pu8(b, e + 198) != 0;
    c.place = pu8(b, e + 199);
    lstrInto(c.cls, b, e + 200, 32);
    c.behind = pf64(b, e + 244);
    c.lapStart = pf64(b, e + 256);
    c.pos = {pf64(b, e + 264), pf64(b, e + 272), pf64(b, e + 280)};
    c.est = pf64(b, e + 464);
    c.estLap = pf64(b, e + 472);
    c.flag = pu8(b, e + 504);
    c.yellow = pu8(b, e + 505) != 0;
    c.garage = pu8(b, e + 507) != 0;
    const numberMark m = findNumberMark(c.vehicle);
    if (m.start != std::string_view::npos) {
      c.num.assign(c.vehicle, m.digits, m.count);
    } else {
      std::snprintf(numBuf, sizeof numBuf, "%d", i + 1);
      c.num.assign(numBuf);
    }
    // A vehicle with several records keeps the last, as a lookup table filled in order would.
    c.tel = -1;
    for (int t = 0; t < telCount; ++t) {
      if (telIds[t] == c.id) c.tel = t;
    }
    if (c.player) player = i;
  }
  if (player >= 0 && playerTel == -1) playerTel = cars_[player].tel;

  // The image has 64 car places: the entries keep their slots as car indices (so a car's index stays the
  // same from frame to frame), except that with a larger field the player always takes the last place
  // when its own slot lies beyond it.
  n_ = std::min(all_, kLMUMaxCars);
  for (int k = 0; k < n_; ++k) shown_[k] = k;
  if (player >= n_) shown_[n_ - 1] = player;
  for (int k = 0; k < n_; ++k) cars_[shown_[k]].idx = k;
  const int me = player >= 0 ? cars_[player].idx : -1;  // the player's car index

  // 4. Class places: within each class, by place, lowest first (over the whole field).
  for (int i = 0; i < all_; ++i) {
    classOf_[i] = i;
    for (int j = 0; j < i; ++j) {
      if (cars_[j].cls == cars_[i].cls) {
        classOf_[i] = classOf_[j];
        break;
      }
    }
  }
  for (int i = 0; i < all_; ++i) {
    int ahead = 0;
    for (int j = 0; j < all_; ++j) {
      if (j == i || classOf_[j] != classOf_[i]) continue;
      if (cars_[j].place < cars_[i].place || (cars_[j].place == cars_[i].place && j < i)) ++ahead;
    }
    cars_[i].classPlace = ahead + 1;
  }

  // 5. Session text.
  const int sessNum = pi32(b, 1696);
  lstrInto(track_, b, 1632, 64);
  writeSession(b, me, playerTel, lapLen, sessNum);

  // 6. The frame.
  irImage& im = img_;
  im.begin();
  const double now = pf64(b, 1700);
  put(im, sessionTime_, now);
  put(im, sessionTick_, im.tick + 1);
  put(im, sessionNum_, sessNum);
  const int phase = pu8(b, 1740);
  int state = 0;
  if (phase == 0) {
    state = 1;
  } else if (phase <= 2) {
    state = 2;
  } else if (phase <= 4) {
    state = 3;
  } else if (phase <= 7) {
    state = 4;
  } else if (phase == 8) {
    state = 5;
  } else if (phase == 9) {
    state = 4;
  }
  put(im, sessionState_, state);
  const double remain = pf32(b, 1972);
  put(im, timeRemain_, remain > 0 ? remain : std::max(0.0, pf64(b, 1708) - now));
  const int32_t maxLaps = pi32(b, 1716);
  if (maxLaps < 1 || maxLaps > 9999) {
    put(im, lapsTotal_, 32767);
    put(im, lapsRemain_, 32767);
  } else {
    int leaderLaps = 0;
    for (int i = 0; i < all_; ++i) {
      if (cars_[i].place == 1) {
        leaderLaps = cars_[i].laps;
        break;
      }
    }
    put(im, lapsTotal_, maxLaps);
    put(im, lapsRemain_, std::max(0, maxLaps - leaderLaps));
  }
  put(im, timeOfDay_, pf32(b, 1976));
  put(im, airTemp_, pf64(b, 1860));
  put(im, trackTemp_, pf64(b, 1868));
  put(im, precip_, pf64(b, 1852));
  const double wet = pf64(b, 1964);
  put(im, wetness_, wet <= 0 ? 1 : wet < 0.05 ? 2 : wet < 0.15 ? 3 : wet < 0.3 ? 4 : wet < 0.5 ? 5 : wet < 0.75 ? 6 : 7);
  int flags = phase == 5 ? 4 : phase == 6 ? 16392 : phase == 7 ? 16 : phase == 8 ? 1 : 0;
  if (phase == 5 && (pi8(b, 1742) > 0 || pi8(b, 1743) > 0 || pi8(b, 1744) > 0)) flags += 8;
  if (player >= 0 && cars_[player].flag == 6) flags += 32;
  if (player >= 0 && cars_[player].yellow) flags += 8;
  put(im, sessionFlags_, flags);
  put(im, playerIdx_, me >= 0 ? me : 0);
  const bool liveCar = pu8(b, 1747) != 0;
  const bool haveTel = playerTel >= 0 && liveCar;
  put(im, onTrack_, player >= 0 && haveTel && !cars_[player].garage);

  for (int k = 0; k < kLMUMaxCars; ++k) {
    if (k >= n_) {
      put(im, cLapPct_, -1, k);
      put(im, cSurface_, -1, k);
      continue;
    }
    const lmuCar& c = cars_[shown_[k]];
    const double p = std::fmod(std::max(0.0, c.lapDist / lapLen), 1.0);
    put(im, cLap_, c.laps + 1, k);
    put(im, cLapDone_, c.laps, k);
    put(im, cLapPct_, p, k);
    put(im, cPos_, c.place, k);
    put(im, cClassPos_, c.classPlace, k);
    put(im, cEst_, c.est, k);
    put(im, cF2_, c.behind, k);
    put(im, cLast_, c.last > 0 ? c.last : -1, k);
    put(im, cBest_, c.best > 0 ? c.best : -1, k);
    put(im, cPit_, c.inPits ? 1 : 0, k);
    put(im, cSurface_, c.garage ? 1 : c.inPits ? 2 : 3, k);
    if (c.tel >= 0) {
      const size_t t = telAt(c.tel);
      put(im, cGear_, pi32(b, t + 352), k);
      put(im, cRPM_, pf64(b, t + 356), k);
      put(im, cCompound_, pu8(b, t + 606), k);
    }
  }

  if (player >= 0) {
    const lmuCar& mine = cars_[player];
    put(im, playerPos_, mine.place);
    put(im, playerClassPos_, mine.classPlace);
    put(im, onPitRoad_, mine.inPits);
    put(im, lap_, mine.laps + 1);
    put(im, lapCompleted_, mine.laps);
    const double d = std::max(0.0, mine.lapDist);
    put(im, lapDist_, d);
    put(im, lapDistPct_, std::fmod(d / lapLen, 1.0));
    put(im, lapCurrent_, std::max(0.0, now - mine.lapStart));
    put(im, lapLast_, mine.last > 0 ? mine.last : -1);
    put(im, lapBest_, mine.best > 0 ? mine.best : -1);
  }

  if (haveTel) {
    const size_t t = telAt(playerTel);
    const double vx = pf64(b, t + 184), vy = pf64(b, t + 192), vz = pf64(b, t + 200);
    put(im, speed_, std::sqrt(vx * vx + vy * vy + vz * vz));
    put(im, velX_, -vz);
    put(im, velY_, vx);
    put(im, longAccel_, -pf64(b, t + 224));
    put(im, latAccel_, pf64(b, t + 208));
    put(im, yawRate_, pf64(b, t + 312));
    const double rpm = pf64(b, t + 356), maxRpm = pf64(b, t + 532);
    put(im, rpm_, rpm);
    put(im, gear_, pi32(b, t + 352));
    put(im, throttle_, pf64(b, t + 420));
    put(im, brake_, pf64(b, t + 428));
    put(im, clutch_, 1 - pf64(b, t + 444));
    const double range = pf32(b, t + 692);
    put(im, steer_, -pf64(b, t + 404) * (range > 0 ? range : 540) * 0.5 * kPi / 180);
    const double fuel = pf64(b, t + 524), cap = pf64(b, t + 608);
    put(im, fuel_, fuel);
    if (cap > 0) put(im, fuelPct_, fuel / cap);
    put(im, waterTemp_, pf64(b, t + 364));
    put(im, oilTemp_, pf64(b, t + 372));
    put(im, delta_, pf64(b, t + 696));
    put(im, deltaOK_, player >= 0 && cars_[player].best > 0);
    put(im, absActive_, pu8(b, t + 746) != 0);
    put(im, ers_, pf64(b, t + 704));
    put(im, compound_, pu8(b, t + 606));
    if (pu8(b, t + 751) != 0) {
      put(im, tc_, pu8(b, t + 750));
      put(im, tcMax_, pu8(b, t + 751));
    }
    if (pu8(b, t + 757) != 0) {
      put(im, abs_, pu8(b, t + 756));
      put(im, absMax_, pu8(b, t + 757));
    }
    if (pu8(b, t + 759) != 0) {
      put(im, engineMap_, pu8(b, t + 758));
      put(im, engineMapMax_, pu8(b, t + 759));
    }
    const double rear = pf64(b, t + 664);
    if (rear > 0 && rear < 1) put(im, brakeBias_, (1 - rear) * 100);
    const double ve = pf32(b, t + 776);
    if (ve > 0) put(im, virtualEnergy_, ve);
    int warnings = 0;
    if (pu8(b, t + 541) != 0) warnings += 1;
    if (pu8(b, t + 604) != 0) warnings += 16;
    if (maxRpm > 0 && rpm >= 0.995 * maxRpm) warnings += 32;
    put(im, engineWarnings_, warnings);
    const int drsState = pu8(b, t + 618);
    put(im, drs_, pu8(b, t + 617) != 0 ? 3 : (drsState == 1 || drsState == 2) ? drsState : 0);

    // Impacts: one per hit above 300 more than half a second after the one before. The time the first
    // frame of a session finds is from before it and only starts the count.
    const double impactT = pf64(b, t + 552), impactM = pf64(b, t + 560);
    if (!impactBase_) {
      impactBase_ = true;
      impactET_ = impactT;
    } else if (impactT > impactET_) {
      if (impactT > impactET_ + 0.5 && impactM > 300) ++impacts_;
      impactET_ = impactT;
    }
    put(im, myIncidents_, impacts_);
    put(im, teamIncidents_, impacts_);

    int off = 0;
    for (int k = 0; k < 4; ++k) {
      const size_t w = t + 260 * static_cast<size_t>(k);
      const tyreRefs& ty = tyres_[k];
      const double l = pf64(b, w + 976) - 273.15, m = pf64(b, w + 984) - 273.15, r = pf64(b, w + 992) - 273.15;
      if (l > 0) put(im, ty.tempCL, l);
      if (m > 0) put(im, ty.tempCM, m);
      if (r > 0) put(im, ty.tempCR, r);
      // The game gives the wear as a fraction of the maximum; the image shows the tread that is left.
      const double tread = 1 - std::clamp(pf64(b, w + 1000), 0.0, 1.0);
      put(im, ty.wearL, tread);
      put(im, ty.wearM, tread);
      put(im, ty.wearR, tread);
      const double kpa = pf64(b, w + 968);
      put(im, ty.pressure, kpa);
      put(im, ty.cold, kpa);
      // Brake temperatures come in Celsius (the tyres' in Kelvin); 0 is a wheel without one.
      const double bt = pf64(b, w + 872);
      if (bt != 0) put(im, ty.brakeTemp, bt);
      put(im, ty.line, pf64(b, w + 880));
      const int surf = pu8(b, w + 1024);
      if (surf >= 2 && surf <= 4) ++off;
    }
    const bool garage = player >= 0 && cars_[player].garage;
    const bool pits = player >= 0 && cars_[player].inPits;
    put(im, surface_, garage ? 1 : pits ? 2 : off < 2 ? 3 : 0);
    const lmuVec pos{pf64(b, t + 160), pf64(b, t + 168), pf64(b, t + 176)};
    put(im, lat_, 45 - pos.z / 110540);
    put(im, lon_, pos.x / (111320 * std::cos(45 * kPi / 180)));
    const lmuVec r1{pf64(b, t + 232), pf64(b, t + 240), pf64(b, t + 248)};
    const lmuVec r2{pf64(b, t + 256), pf64(b, t + 264), pf64(b, t + 272)};
    const lmuVec r3{pf64(b, t + 280), pf64(b, t + 288), pf64(b, t + 296)};
    put(im, yaw_, std::atan2(r3.z, -r1.z));
    if (player >= 0) put(im, carLeftRight_, lmuSpotter(cars_.data(), all_, player, pos, r1, r2, r3));
  }
  im.commit();
  return true;
}

void lmuConverter::writeSession(pageBytes b, int player, int playerTel, double lapLen, int sessNum) {
  char head[96];
  std::snprintf(head, sizeof head, "|%d|%d|%d", sessNum, player, playerTel);
  keyBuf_.assign(track_).append(head);
  for (int i = 0; i < n_; ++i) {
    const lmuCar& c = cars_[shown_[i]];
    keyBuf_.append(1, '|').append(c.name).append(c.vehicle).append(c.cls);
  }
  if (keyBuf_ == sessKey_) return;
  sessKey_ = keyBuf_;
  if (!haveSessNum_ || sessNum != sessNum_) {
    haveSessNum_ = true;
    sessNum_ = sessNum;
    impactET_ = 0;
    impactBase_ = false;
    impacts_ = 0;
  }

  const int32_t maxLaps = pi32(b, 1716);
  const std::string lapsText = maxLaps >= 1 && maxLaps <= 9999 ? std::to_string(maxLaps) : "unlimited";
  int classes = 0;
  for (int i = 0; i < all_; ++i) {
    if (classOf_[i] == i) ++classes;
  }
  double maxRpm = 0, fuelCap = 0, estLap = 0;
  int gears = 0;
  if (playerTel >= 0) {
    const size_t t = telAt(playerTel);
    maxRpm = pf64(b, t + 532);
    fuelCap = pf64(b, t + 608);
    gears = pu8(b, t + 605);
  }
  if (player >= 0) estLap = cars_[shown_[player]].estLap;
  const char *kind = "Practice", *name = "TEST DAY";
  if (sessNum >= 10) {
    kind = "Race", name = "RACE";
  } else if (sessNum == 9) {
    kind = "Warmup", name = "WARMUP";
  } else if (sessNum >= 5) {
    kind = "Qualify", name = "QUALIFY";
  } else if (sessNum >= 1) {
    name = "PRACTICE";
  }
  auto pathName = [](const std::string& s) {
    std::string out = toLower(yamlSafe(s));
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
  };

  std::string s;
  s.reserve(4096 + 700 * static_cast<size_t>(n_));
  auto line = [&s](const std::string& l) {
    s += l;
    s += '\n';
  };
  line("---");
  line("WeekendInfo:");
  line(" TrackName: " + pathName(track_));
  line(strf(" TrackID: %u", lmuHash(track_, 100000, 800000)));
  line(std::string(" TrackLength: ") + fixedNum(lapLen / 1000, 2) + " km");
  line(" TrackDisplayName: " + yamlSafe(track_));
  line(" TrackDisplayShortName: " + yamlSafe(track_));
  line(" TrackConfigName: \"\"");
  line(" TrackCity: \"\"");
  line(" TrackCountry: \"\"");
  line(std::string(" TrackSurfaceTemp: ") + fixedNum(pf64(b, 1868), 2) + " C");
  line(std::string(" TrackAirTemp: ") + fixedNum(pf64(b, 1860), 2) + " C");
  line(" SeriesID: 0");
  line(" SeasonID: 0");
  line(" SessionID: 0");
  line(" SubSessionID: 0");
  line(" LeagueID: 0");
  line(" Official: 0");
  line(std::string(" EventType: ") + kind);
  line(" Category: SportsCar");
  line(" SimMode: full");
  line(" Game: Le Mans Ultimate");
  line(strf(" NumCarClasses: %d", classes));
  line(strf(" BuildVersion: LMU %d", pi32(b, 64)));
  line("");
  line("SessionInfo:");
  line(strf(" CurrentSessionNum: %d", sessNum));
  line(" Sessions:");
  line(strf(" - SessionNum: %d", sessNum));
  line("   SessionLaps: " + lapsText);
  line(std::string("   SessionTime: ") + fixedNum(pf64(b, 1708), 4) + " sec");
  line(std::string("   SessionType: ") + kind);
  line(std::string("   SessionName: ") + name);
  line("");
  line("DriverInfo:");
  const int me = player >= 0 ? player : 0;
  line(strf(" DriverCarIdx: %d", me));
  line(strf(" DriverUserID: %d", me + 1));
  line(" PaceCarIdx: -1");
  line(" DriverCarIdleRPM: 1000.000");
  line(std::string(" DriverCarRedLine: ") + fixedNum(maxRpm, 3));
  line(std::string(" DriverCarFuelMaxLtr: ") + fixedNum(fuelCap, 3));
  line(" DriverCarMaxFuelPct: 1.000");
  line(std::string(" DriverCarSLFirstRPM: ") + fixedNum(0.85 * maxRpm, 3));
  line(std::string(" DriverCarSLShiftRPM: ") + fixedNum(0.96 * maxRpm, 3));
  line(std::string(" DriverCarSLLastRPM: ") + fixedNum(0.94 * maxRpm, 3));
  line(std::string(" DriverCarSLBlinkRPM: ") + fixedNum(0.98 * maxRpm, 3));
  line(std::string(" DriverCarEstLapTime: ") + fixedNum(estLap, 4));
  line(strf(" DriverCarGearNumForward: %d", gears));
  line(" DriverIncidentCount: 0");
  line(" Drivers:");
  for (int i = 0; i < n_; ++i) {
    const lmuCar& c = cars_[shown_[i]];
    std::string model = lmuModelName(c.vehicle);
    if (c.tel >= 0) {
      std::string telModel = lstr(b, telAt(c.tel) + 796, 30);
      if (!telModel.empty()) model = std::move(telModel);
    }
    const std::string driver = yamlSafe(c.name);
    size_t first = 1;
    while (first < driver.size() && (static_cast<unsigned char>(driver[first]) & 0xC0) == 0x80) ++first;
    line(strf(" - CarIdx: %d", i));
    line("   UserName: " + driver);
    line("   AbbrevName: " + driver);
    line("   Initials: " + driver.substr(0, first));
    line(strf("   UserID: %d", i + 1));
    line("   TeamName: " + yamlSafe(c.vehicle));
    line("   CarNumber: \"" + c.num + "\"");
    line("   CarNumberRaw: " + c.num);
    line("   CarPath: " + pathName(model));
    line(strf("   CarClassID: %u", lmuHash(c.cls, 9000, 900)));
    line(strf("   CarID: %u", lmuHash(model, 10000, 90000)));
    line("   CarScreenName: " + yamlSafe(model));
    line("   CarScreenNameShort: " + yamlSafe(model));
    line("   CarClassShortName: " + yamlSafe(c.cls));
    line(std::string("   CarClassColor: ") + lmuClassColor(c.cls));
    line(std::string("   CarClassEstLapTime: ") + fixedNum(estLap, 4));
    line("   IRating: 0");
    line("   LicLevel: 0");
    line("   LicSubLevel: 0");
    line("   LicString: \"\"");
    line("   LicColor: 0xffffff");
    line("   IsSpectator: 0");
    line("   CarIsPaceCar: 0");
    line(strf("   CarIsAI: %d", c.control == 1 ? 1 : 0));
    line("   CurDriverIncidentCount: 0");
  }
  line("");
  img_.setSessionUTF8(s);
}

// ---- the source ----

lmuSource::~lmuSource() { Close(); }

std::string lmuSource::Open() {
  if (task_.joinable()) return "";
  viewName_ = name_.empty() ? kLMUName : name_;
  platform::shmResult r = platform::openSharedView(viewName_, view_);
  if (r == platform::shmResult::missing && name_.empty()) {
    r = platform::openSharedView(kLMULocalName, view_);
    viewName_ = kLMULocalName;
  }
  if (r == platform::shmResult::missing) return "Le Mans Ultimate is not running (or Enable Plugins is off)";
  if (r != platform::shmResult::ok) return "could not map Le Mans Ultimate memory";
  snap_.assign(kLMUBlockSize, 0);
  platform::openWakeFifo(name_.empty() ? kLMUName : name_, wake_);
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

void lmuSource::update() {
  std::lock_guard lk(mu_);
  if (!view_.data) return;
  // A block smaller than the record holds no frame; it is never read past its end.
  if (view_.size < kLMUBlockSize) {
    conv_.image().setConnected(false);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCheck_ > std::chrono::milliseconds(250)) {
    lastCheck_ = now;
    if (platform::sharedViewStale(viewName_, view_)) {
      platform::closeSharedView(view_);
      conv_.image().setConnected(false);
      return;
    }
  }
  // The size is checked on every update as well: copying from an object that shrank would fault.
  if (!platform::stillSized(view_)) {
    platform::closeSharedView(view_);
    conv_.image().setConnected(false);
    return;
  }
  // Only a block the game wrote since the last look becomes a frame. A game that is paused, hung or gone
  // (or a bridge that stopped copying it) leaves its clocks standing: no frame then, so that the reader
  // counts the source as lost once the tick has stood still long enough, as it does for iRacing. A block
  // that no longer shows a session is reported at once.
  const pageBytes live(view_.data, view_.size);
  if (!conv_.countersMoved(live)) {
    if (!lmuConverter::inSession(live)) conv_.image().setConnected(false);
    return;
  }
  // The game writes without a lock: a copy is kept when the session time read before and after it agree
  // (the third is used in any case).
  for (int attempt = 0; attempt < 3; ++attempt) {
    const double before = pf64(pageBytes(view_.data, view_.size), 1700);
    std::memcpy(snap_.data(), view_.data, kLMUBlockSize);
    const double after = pf64(pageBytes(view_.data, view_.size), 1700);
    if (before == after) break;
  }
  if (conv_.convert(snap_)) ++frames_;
  cv_.notify_all();
}

void lmuSource::run() {
  for (;;) {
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

void lmuSource::Wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Counted from the last return rather than from this call, so that a frame published while the reader
  // was busy with the one before is not waited past (and lost to the next).
  cv_.wait_for(lk, d / 2, [&] { return stop_ || frames_ != waited_; });
  waited_ = frames_;
}

void lmuSource::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  std::lock_guard lk(mu_);
  platform::closeSharedView(view_);
  platform::closeWakeFifo(wake_);
}

std::unique_ptr<Source> newLMUSource() { return std::make_unique<lmuSource>(); }

}  // namespace vt
