/*
 * Turns the shared memory block of Le Mans Ultimate into the iRacing-style image that a Source
 * offers. lmuSource::Open maps the block and starts a loop that calls look(), which passes over a
 * block whose clocks stand still, copies a moving one and hands the copy to lmuConverter::convert.
 * The converter reads telemetry ids, scoring entries, car places and class ranks in that order,
 * then writes the session text and the variables, so the later steps rely on cars_, shown_ and
 * classOf_ from the earlier ones. The plain numbers given to the read helpers are byte positions
 * in the block.
 */
#include "telemetry/lmu_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {

namespace {

constexpr double kPi = 3.14159265358979323846;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the car-number mark "#", blanks, one to three digits is: its start, its end, and the digits.
struct numberMark {
  // start stays at npos when there is no mark, and the callers test that before they use the rest;
  // end is one past the last digit.
  size_t start = std::string_view::npos, end = 0, digits = 0, count = 0;
};

numberMark findNumberMark(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '#') continue;
    size_t j = i + 1;
    while (j < s.size() && isBlank(s[j])) ++j;
    size_t k = j;
    while (k < s.size() && k - j < 3 && isDigit(s[k])) ++k;
    // "Car #92" gives start 4, end 7, digits 5 and count 2. A "#" without a digit after it is
    // passed over and the search goes on.
    if (k > j) return {i, k, j, k - j};
  }
  return {};
}

// A place inside the block's scoring entries or telemetry records.
size_t entryAt(int i) { return kLMUEntryOff + kLMUEntrySize * static_cast<size_t>(i); }
size_t telAt(int i) { return kLMUTelOff + kLMUTelSize * static_cast<size_t>(i); }

}  // namespace

// The digits are copied as text, so "#007" stays "007". A name without a mark gives an empty
// string.
std::string lmuCarNumber(std::string_view vehicle) {
  const numberMark m = findNumberMark(vehicle);
  return m.start == std::string_view::npos ? std::string() : std::string(vehicle.substr(m.digits, m.count));
}

void lmuModelNameInto(std::string& out, std::string_view vehicle) {
  const numberMark m = findNumberMark(vehicle);
  out.assign(vehicle);
  // The positions were found in `vehicle` and fit `out` because it is still an exact copy. "Car
  // #92" leaves "Car " here, and the trim takes the blank at the end.
  if (m.start != std::string_view::npos) out.erase(m.start, m.end - m.start);
  trimInPlace(out);
}

std::string lmuModelName(std::string_view vehicle) {
  std::string out;
  lmuModelNameInto(out, vehicle);
  return out;
}

namespace {

// Whether `text` holds `lower` (lower-case ASCII) in any case.
bool containsNoCase(std::string_view text, std::string_view lower) {
  // Folds ASCII letters of the text alone, so an upper-case letter in `lower` would never match.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Written as a sum because text.size() - lower.size() would wrap around for a text shorter than
  // the search word.
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower.size() && low(text[i + k]) == lower[k]) ++k;
    if (k == lower.size()) return true;
  }
  return false;
}

}  // namespace

// The first match decides, wherever in the name the word stands: "LMGT3" contains "gt3" and gets
// 0x2fb24a. A class with none of the words gets the last colour.
const char* lmuClassColor(std::string_view cls) {
  if (containsNoCase(cls, "hyper")) return "0xd81e1e";
  if (containsNoCase(cls, "lmp2")) return "0x1e6bd8";
  if (containsNoCase(cls, "lmp3")) return "0x8f3fd8";
  if (containsNoCase(cls, "gte")) return "0xf2a20c";
  if (containsNoCase(cls, "gt3")) return "0x2fb24a";
  return "0xffda59";
}

// Counts the cars beside the player and returns the CarLeftRight code: 1 for none, 2 for one on
// the left, 3 for one on the right, 4 for both sides, 5 and 6 for two or more on the left or
// right. `player` is a scoring slot in `cars`; the position and the matrix rows r1 to r3 come from
// the player's telemetry record.
int lmuSpotter(const lmuCar* cars, int n, int player, const lmuVec& pos, const lmuVec& r1, const lmuVec& r2,
               const lmuVec& r3) {
  int left = 0, right = 0;
  for (int i = 0; i < n; ++i) {
    // The player's own entry would otherwise be measured against itself, and a car in the pits can
    // be close in space without being alongside on the track.
    if (i == player || cars[i].inPits || cars[i].garage) continue;
    const double dx = cars[i].pos.x - pos.x, dy = cars[i].pos.y - pos.y, dz = cars[i].pos.z - pos.z;
    // Taking the matrix by columns turns the offset into the player's own axes: the x column gives
    // the sideways distance, positive to the left, and the z column the lengthwise one.
    const double across = dx * r1.x + dy * r2.x + dz * r3.x;
    const double along = dx * r1.z + dy * r2.z + dz * r3.z;
    // A car 3 to the side and 2 ahead counts, while one 3 to the side and 6 ahead does not. Below
    // 0.8 sideways a car is in line with the player rather than beside it.
    if (std::fabs(along) <= 5.5 && std::fabs(across) >= 0.8 && std::fabs(across) <= 7) {
      if (across > 0) {
        ++left;
      } else {
        ++right;
      }
    }
  }
  // Both sides are tested first, so two cars on the left and one on the right give 4, not 5.
  if (left > 0 && right > 0) return 4;
  if (left >= 2) return 5;
  if (right >= 2) return 6;
  if (left == 1) return 2;
  if (right == 1) return 3;
  return 1;
}

// ---- the converter ----

lmuConverter::lmuConverter() : img_(newIRImage(converterVars())) {
  // The image has to exist before this body runs, because the references belong to its variables.
  // Holding them in members spares each frame a lookup by name.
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
  tyres_ = findTyres(img_);
  // Room is set aside up front so that frames can reuse the strings' memory. The sizes for name,
  // vehicle and class equal the field lengths that readEntry passes.
  for (auto& c : cars_) {
    c.name.reserve(32);
    c.vehicle.reserve(64);
    c.cls.reserve(32);
    c.num.reserve(8);
  }
  keyBuf_.reserve(4096);
  track_.reserve(64);
  sessText_.reserve(4096 + 700 * kLMUMaxCars);
}

// Tells whether the block shows a usable session. The entry count bounds the loops over the field,
// and the lap length must be finite and positive because distances are divided by it.
bool lmuConverter::inSession(pageBytes b) {
  const int32_t entries = pi32(b, 1736);
  const double lapLen = pf64(b, 1720);
  return b.size() >= kLMUBlockSize && entries >= 1 && entries <= kLMUMaxRecords && lapLen > 0 && std::isfinite(lapLen);
}

// Tells whether the session time or a telemetry record's elapsed time has changed since the last
// call, and stores both for the next one. The first call has nothing to compare with and returns
// false.
bool lmuConverter::countersMoved(pageBytes b) {
  int t = 0;
  // Uses the player's record when the block marks one and its index is in range, otherwise record
  // 0.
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
  // Menus (no entries) and a block without a lap length give no frame.
  if (!inSession(b)) {
    img_.setConnected(false);
    return false;
  }
  const double lapLen = pf64(b, 1720);
  // The ids come first because readEntry looks its telemetry record up in them. The ranking in
  // turn needs the entries, and writeSession counts the classes from its result.
  int playerTel = readTelemetryIds(b);
  const int player = readEntries(b);
  // When the block names no usable record for the player, the one found through the vehicle id of
  // the player's entry takes its place.
  if (player >= 0 && playerTel == -1) playerTel = cars_[player].tel;
  // `player` is a scoring slot and `me` the same car's place in the image. cars_ is indexed by the
  // first, the CarIdx variables and the session text by the second.
  const int me = placeCars(player);
  rankInClasses();

  const int sessNum = pi32(b, 1696);
  lstrInto(track_, b, 1632, 64);
  // Has to run before the telemetry is written: a new session number resets the impact count that
  // countImpacts puts into this same frame.
  writeSession(b, me, playerTel, lapLen, sessNum);

  img_.begin();
  const double now = pf64(b, 1700);
  writeSessionState(b, now, sessNum, player);
  putVar(img_, playerIdx_, me >= 0 ? me : 0);
  const bool haveTel = playerTel >= 0 && pu8(b, 1747) != 0;  // a record, and the player drives the car
  putVar(img_, onTrack_, player >= 0 && haveTel && !cars_[player].garage);
  writeCars(b, lapLen);
  if (player >= 0) writePlayerLap(cars_[player], lapLen, now);
  if (haveTel) writePlayerTelemetry(b, telAt(playerTel), player);
  img_.commit();
  return true;
}

int lmuConverter::readTelemetryIds(pageBytes b) {
  // Sorted by identifier and then by record, each packed into one number, for the entries to look up.
  telCount_ = std::min<int>(pu8(b, kLMUTelCountOff), kLMUMaxRecords);
  for (int t = 0; t < telCount_; ++t) {
    const auto id = static_cast<uint32_t>(pi32(b, telAt(t)));
    // Id 7 in record 3 becomes 7 * 2^32 + 3. Ids are taken as unsigned here and in readEntry,
    // since the binary search needs both to follow the same order.
    telIds_[t] = static_cast<uint64_t>(id) << 32 | static_cast<uint32_t>(t);
  }
  std::sort(telIds_.begin(), telIds_.begin() + telCount_);
  // The player's record index is a byte from the game: only a record that the block holds and counts is
  // used.
  if (pu8(b, kLMUTelCountOff + 2) != 0) {
    const int t = pu8(b, kLMUTelCountOff + 1);
    if (t < telCount_) return t;
  }
  return -1;
}

// Fills `c` from scoring entry `i` and links it to its telemetry record. It needs telIds_ sorted
// from the same block; classPlace is left to rankInClasses.
void lmuConverter::readEntry(pageBytes b, int i, lmuCar& c) const {
  const size_t e = entryAt(i);
  c.slot = i;
  // Stays -1 for an entry that placeCars gives no place in the image.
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
    // Without a number in the vehicle name, the slot counted from 1 is used, so slot 0 becomes
    // "1".
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", i + 1);
    c.num.assign(digits);
  }
  // A vehicle with several records keeps the last, as a lookup table filled in order would.
  const uint64_t last = static_cast<uint64_t>(static_cast<uint32_t>(c.id)) << 32 | 0xffffffffu;
  // `last` is the largest key the id can have, so the element before the upper bound is the id's
  // highest record: records 2 and 5 for id 7 give 5. For an id without a record, that element
  // belongs to a smaller id or does not exist, and tel becomes -1.
  const auto after = std::upper_bound(telIds_.begin(), telIds_.begin() + telCount_, last);
  const bool found = after != telIds_.begin() && (after[-1] >> 32) == (last >> 32);
  c.tel = found ? static_cast<int>(after[-1] & 0xffffffffu) : -1;
}

int lmuConverter::readEntries(pageBytes b) {
  // Every entry the block holds (the player may be past the image's 64 places).
  all_ = pi32(b, 1736);
  int player = -1;  // the player's scoring slot
  for (int i = 0; i < all_; ++i) {
    readEntry(b, i, cars_[i]);
    if (cars_[i].player) player = i;
  }
  return player;
}

int lmuConverter::placeCars(int player) {
  // The image has 64 car places: the entries keep their slots as car indices (so a car's index stays the
  // same from frame to frame), except that with a larger field the player always takes the last place
  // when its own slot lies beyond it.
  n_ = std::min(all_, kLMUMaxCars);
  for (int k = 0; k < n_; ++k) shown_[k] = k;
  // With 70 entries and the player in slot 66, place 63 shows slot 66, and the entry in slot 63
  // keeps idx -1.
  if (player >= n_) shown_[n_ - 1] = player;
  for (int k = 0; k < n_; ++k) cars_[shown_[k]].idx = k;
  return player >= 0 ? cars_[player].idx : -1;
}

// Sets classPlace for the whole field, including entries without a place in the image. classOf_
// stays filled for writeWeekend.
void lmuConverter::rankInClasses() {
  // Each entry's class is named by the first slot that has it.
  int firsts[kLMUMaxRecords];
  int classes = 0;
  for (int i = 0; i < all_; ++i) {
    int k = 0;
    while (k < classes && cars_[firsts[k]].cls != cars_[i].cls) ++k;
    if (k == classes) firsts[classes++] = i;
    classOf_[i] = firsts[k];
  }
  // Class places: within each class, by place, lowest first, a tie by slot (over the whole field). The
  // entries sorted by class, place and slot at once, packed into one number each.
  uint32_t order[kLMUMaxRecords];
  for (int i = 0; i < all_; ++i) {
    // A class first seen in slot 2, place 5 and slot 7 pack to 0x020507, so sorting the plain
    // numbers orders by class, then place, then slot. The slot is read back from the low byte, so
    // slots have to stay below 256.
    order[i] = static_cast<uint32_t>(classOf_[i]) << 16 | static_cast<uint32_t>(cars_[i].place) << 8 |
               static_cast<uint32_t>(i);
  }
  std::sort(order, order + all_);
  int place = 0;
  for (int k = 0; k < all_; ++k) {
    // Starts again at 1 where the class changes: overall places 1, 2, 3, 4 in classes A, B, A, B
    // become class places 1, 1, 2, 2.
    place = k > 0 && (order[k] >> 16) == (order[k - 1] >> 16) ? place + 1 : 1;
    cars_[order[k] & 0xff].classPlace = place;
  }
}

namespace {

// The image's session state for the game's phase.
int lmuSessionState(int phase) {
  // The bounds rise, so each test covers what the ones above left over: phases 1 and 2 give 2, 3
  // and 4 give 3, 5 to 7 give 4. A phase above 9 gives 0.
  if (phase == 0) return 1;
  if (phase <= 2) return 2;
  if (phase <= 4) return 3;
  if (phase <= 7) return 4;
  if (phase == 8) return 5;
  if (phase == 9) return 4;
  return 0;
}

// The image's track wetness (1 dry to 7 flooded) for the game's fraction of wet track.
int lmuWetness(double wet) {
  // The upper bounds are exclusive: 0.05 gives 3, 0.5 gives 6 and 0.75 gives 7.
  return wet <= 0 ? 1 : wet < 0.05 ? 2 : wet < 0.15 ? 3 : wet < 0.3 ? 4 : wet < 0.5 ? 5 : wet < 0.75 ? 6 : 7;
}

}  // namespace

void lmuConverter::writeSessionState(pageBytes b, double now, int sessNum, int player) {
  irImage& im = img_;
  putVar(im, sessionTime_, now);
  putVar(im, sessionTick_, im.tick + 1);
  putVar(im, sessionNum_, sessNum);
  const int phase = pu8(b, 1740);
  putVar(im, sessionState_, lmuSessionState(phase));
  const double remain = pf32(b, 1972);
  // When the block gives no positive remaining time, it is worked out from the session's end and
  // held at 0 or above: an end of 3600 at time 3000 leaves 600.
  putVar(im, timeRemain_, remain > 0 ? remain : std::max(0.0, pf64(b, 1708) - now));
  const int32_t maxLaps = pi32(b, 1716);
  // A lap count outside 1 to 9999 is treated as no limit and shown as 32767. writeWeekend tests
  // the same range for "unlimited", and the two have to agree.
  if (maxLaps < 1 || maxLaps > 9999) {
    putVar(im, lapsTotal_, 32767);
    putVar(im, lapsRemain_, 32767);
  } else {
    // The laps left are counted from the car in first place: 20 laps with 5 completed by the
    // leader leave 15. If no entry holds place 1, the full number stands.
    int leaderLaps = 0;
    for (int i = 0; i < all_; ++i) {
      if (cars_[i].place == 1) {
        leaderLaps = cars_[i].laps;
        break;
      }
    }
    putVar(im, lapsTotal_, maxLaps);
    putVar(im, lapsRemain_, std::max(0, maxLaps - leaderLaps));
  }
  putVar(im, timeOfDay_, pf32(b, 1976));
  putVar(im, airTemp_, pf64(b, 1860));
  putVar(im, trackTemp_, pf64(b, 1868));
  putVar(im, precip_, pf64(b, 1852));
  putVar(im, wetness_, lmuWetness(pf64(b, 1964)));
  // The values are bits: 16392 is 16384 + 8, so phase 6 sets two of them at once.
  int flags = phase == 5 ? 4 : phase == 6 ? 16392 : phase == 7 ? 16 : phase == 8 ? 1 : 0;
  if (phase == 5 && (pi8(b, 1742) > 0 || pi8(b, 1743) > 0 || pi8(b, 1744) > 0)) flags += 8;
  if (player >= 0 && cars_[player].flag == 6) flags += 32;
  if (player >= 0 && cars_[player].yellow) flags += 8;
  putVar(im, sessionFlags_, flags);
}

void lmuConverter::writeCars(pageBytes b, double lapLen) {
  irImage& im = img_;
  for (int k = 0; k < kLMUMaxCars; ++k) {
    // Places beyond the field are marked with -1, because 0 would be a valid lap fraction and a
    // valid surface.
    if (k >= n_) {
      putVar(im, cLapPct_, -1, k);
      putVar(im, cSurface_, -1, k);
      continue;
    }
    const lmuCar& c = cars_[shown_[k]];
    // Keeps the fraction from 0 up to but not including 1: a distance of -20 gives 0, and 5010 on
    // a lap of 5000 gives 0.002.
    const double p = std::fmod(std::max(0.0, c.lapDist / lapLen), 1.0);
    putVar(im, cLap_, c.laps + 1, k);
    putVar(im, cLapDone_, c.laps, k);
    putVar(im, cLapPct_, p, k);
    putVar(im, cPos_, c.place, k);
    putVar(im, cClassPos_, c.classPlace, k);
    putVar(im, cEst_, c.est, k);
    putVar(im, cF2_, c.behind, k);
    // A time of 0 or less is passed on as -1, here and in writePlayerLap, so it cannot pass for a
    // lap time.
    putVar(im, cLast_, c.last > 0 ? c.last : -1, k);
    putVar(im, cBest_, c.best > 0 ? c.best : -1, k);
    putVar(im, cPit_, c.inPits ? 1 : 0, k);
    putVar(im, cSurface_, c.garage ? 1 : c.inPits ? 2 : 3, k);
    // Gear, revs and compound come from the telemetry record, so nothing is written for an entry
    // that has none.
    if (c.tel >= 0) {
      const size_t t = telAt(c.tel);
      putVar(im, cGear_, pi32(b, t + 352), k);
      putVar(im, cRPM_, pf64(b, t + 356), k);
      putVar(im, cCompound_, pu8(b, t + 606), k);
    }
  }
}

// Fills the player's lap variables from its scoring entry. No telemetry record is needed, so they
// are also written while the player is not driving.
void lmuConverter::writePlayerLap(const lmuCar& mine, double lapLen, double now) {
  irImage& im = img_;
  putVar(im, playerPos_, mine.place);
  putVar(im, playerClassPos_, mine.classPlace);
  putVar(im, onPitRoad_, mine.inPits);
  putVar(im, lap_, mine.laps + 1);
  putVar(im, lapCompleted_, mine.laps);
  const double d = std::max(0.0, mine.lapDist);
  putVar(im, lapDist_, d);
  putVar(im, lapDistPct_, std::fmod(d / lapLen, 1.0));
  // lapStart is on the same clock as the session time, so the difference is the running lap time;
  // the floor keeps it from going negative.
  putVar(im, lapCurrent_, std::max(0.0, now - mine.lapStart));
  putVar(im, lapLast_, mine.last > 0 ? mine.last : -1);
  putVar(im, lapBest_, mine.best > 0 ? mine.best : -1);
}

// `t` is the byte position of the player's record. `player` is the scoring slot and can be -1
// here, when the block names a record but no entry is marked as the player's.
void lmuConverter::writePlayerTelemetry(pageBytes b, size_t t, int player) {
  writeDriving(b, t, player);
  writeCarSettings(b, t);
  countImpacts(b, t);
  const int off = writeTyres(b, t);
  const bool garage = player >= 0 && cars_[player].garage;
  const bool pits = player >= 0 && cars_[player].inPits;
  // The garage outranks the pits, and both outrank the wheels. On the circuit, two or more wheels
  // that writeTyres counts as off give 0.
  putVar(img_, surface_, garage ? 1 : pits ? 2 : off < 2 ? 3 : 0);
  writePlace(b, t, player);
}

void lmuConverter::writeDriving(pageBytes b, size_t t, int player) {
  irImage& im = img_;
  const double vx = pf64(b, t + 184), vy = pf64(b, t + 192), vz = pf64(b, t + 200);
  putVar(im, speed_, std::sqrt(vx * vx + vy * vy + vz * vz));
  // The block's z axis points to the rear of the car and the image's x axis to the front, so the
  // sign is turned here and for LongAccel. The sideways values keep theirs.
  putVar(im, velX_, -vz);
  putVar(im, velY_, vx);
  putVar(im, longAccel_, -pf64(b, t + 224));
  putVar(im, latAccel_, pf64(b, t + 208));
  putVar(im, yawRate_, pf64(b, t + 312));
  const double rpm = pf64(b, t + 356), maxRpm = pf64(b, t + 532);
  putVar(im, rpm_, rpm);
  putVar(im, gear_, pi32(b, t + 352));
  putVar(im, throttle_, pf64(b, t + 420));
  putVar(im, brake_, pf64(b, t + 428));
  // Turned round: 0 in the block becomes 1 in the image.
  putVar(im, clutch_, 1 - pf64(b, t + 444));
  const double range = pf32(b, t + 692);
  // The input times half the wheel's full range, in radians and with the sign turned: 0.5 with a
  // range of 540 degrees gives -135 degrees, about -2.356. A range of 0 or less falls back to 540.
  putVar(im, steer_, -pf64(b, t + 404) * (range > 0 ? range : 540) * 0.5 * kPi / 180);
  const double fuel = pf64(b, t + 524), cap = pf64(b, t + 608);
  putVar(im, fuel_, fuel);
  // Left unwritten without a capacity, which would mean dividing by zero.
  if (cap > 0) putVar(im, fuelPct_, fuel / cap);
  putVar(im, waterTemp_, pf64(b, t + 364));
  putVar(im, oilTemp_, pf64(b, t + 372));
  putVar(im, delta_, pf64(b, t + 696));
  // The delta is marked usable once the player has a best lap to be compared with.
  putVar(im, deltaOK_, player >= 0 && cars_[player].best > 0);
  putVar(im, absActive_, pu8(b, t + 746) != 0);
  putVar(im, ers_, pf64(b, t + 704));
  putVar(im, compound_, pu8(b, t + 606));
  int warnings = 0;
  if (pu8(b, t + 541) != 0) warnings += 1;
  if (pu8(b, t + 604) != 0) warnings += 16;
  // With a maximum of 8000 this bit is set from 7960 upwards. Without a known maximum it stays
  // clear, where rpm >= 0 would otherwise set it at a standstill.
  if (maxRpm > 0 && rpm >= 0.995 * maxRpm) warnings += 32;
  putVar(im, engineWarnings_, warnings);
}

void lmuConverter::writeCarSettings(pageBytes b, size_t t) {
  irImage& im = img_;
  // Each aid with the number of its settings; a car without the aid gives 0 settings.
  if (pu8(b, t + 751) != 0) {
    putVar(im, tc_, pu8(b, t + 750));
    putVar(im, tcMax_, pu8(b, t + 751));
  }
  if (pu8(b, t + 757) != 0) {
    putVar(im, abs_, pu8(b, t + 756));
    putVar(im, absMax_, pu8(b, t + 757));
  }
  if (pu8(b, t + 759) != 0) {
    putVar(im, engineMap_, pu8(b, t + 758));
    putVar(im, engineMapMax_, pu8(b, t + 759));
  }
  const double rear = pf64(b, t + 664);
  // The block holds the rear share and the image the front one in percent, so 0.44 becomes 56. A
  // share outside the open range from 0 to 1 is not passed on.
  if (rear > 0 && rear < 1) putVar(im, brakeBias_, (1 - rear) * 100);
  const double ve = pf32(b, t + 776);
  if (ve > 0) putVar(im, virtualEnergy_, ve);
  const int drsState = pu8(b, t + 618);
  // The byte at 617 outranks the state and gives 3. Without it, states 1 and 2 pass through and
  // others become 0.
  putVar(im, drs_, pu8(b, t + 617) != 0 ? 3 : (drsState == 1 || drsState == 2) ? drsState : 0);
}

void lmuConverter::countImpacts(pageBytes b, size_t t) {
  // One per hit above 300 more than half a second after the one before. The time the first frame of a
  // session finds is from before it and only starts the count.
  const double impactT = pf64(b, t + 552), impactM = pf64(b, t + 560);
  if (!impactBase_) {
    impactBase_ = true;
    impactET_ = impactT;
  } else if (impactT > impactET_) {
    // The stored time moves on with weak and uncounted hits too, so each new hit restarts the half
    // second: strong hits at 10.0, 10.3 and 11.0 add two when nothing came shortly before the
    // first, as 10.3 is too close.
    if (impactT > impactET_ + 0.5 && impactM > 300) ++impacts_;
    impactET_ = impactT;
  }
  putVar(img_, myIncidents_, impacts_);
  putVar(img_, teamIncidents_, impacts_);
}

// Writes the four wheels, whose data lie 260 bytes apart, and returns how many stand on surfaces 2
// to 4. writePlayerTelemetry derives the track surface from that number.
int lmuConverter::writeTyres(pageBytes b, size_t t) {
  irImage& im = img_;
  int off = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t w = t + 260 * static_cast<size_t>(k);
    const tyreRefs& ty = tyres_[k];
    const double l = pf64(b, w + 976) - 273.15, m = pf64(b, w + 984) - 273.15, r = pf64(b, w + 992) - 273.15;
    // 353.15 kelvin gives 80. Results of 0 or less are not written, so a field left at 0 does not
    // appear as -273.15 degrees.
    if (l > 0) putVar(im, ty.tempCL, l);
    if (m > 0) putVar(im, ty.tempCM, m);
    if (r > 0) putVar(im, ty.tempCR, r);
    // The game gives the wear as a fraction of the maximum; the image shows the tread that is left.
    const double tread = 1 - std::clamp(pf64(b, w + 1000), 0.0, 1.0);
    // There is one wear value per wheel, so the three tread columns agree: a wear of 0.25 gives
    // 0.75 in each.
    putVar(im, ty.wearL, tread);
    putVar(im, ty.wearM, tread);
    putVar(im, ty.wearR, tread);
    const double kpa = pf64(b, w + 968);
    putVar(im, ty.pressure, kpa);
    putVar(im, ty.cold, kpa);
    // Brake temperatures come in Celsius (the tyres' in Kelvin); 0 is a wheel without one.
    const double bt = pf64(b, w + 872);
    if (bt != 0) putVar(im, ty.brakeTemp, bt);
    putVar(im, ty.line, pf64(b, w + 880));
    const int surf = pu8(b, w + 1024);
    if (surf >= 2 && surf <= 4) ++off;
  }
  return off;
}

void lmuConverter::writePlace(pageBytes b, size_t t, int player) {
  irImage& im = img_;
  const lmuVec pos{pf64(b, t + 160), pf64(b, t + 168), pf64(b, t + 176)};
  // Lays the track position on a flat map around latitude 45 and longitude 0, with 110540 metres
  // to a degree of latitude: z = 1105.4 gives 44.99. A degree of longitude is shorter there by the
  // cosine of 45 degrees.
  putVar(im, lat_, 45 - pos.z / 110540);
  putVar(im, lon_, pos.x / (111320 * std::cos(45 * kPi / 180)));
  const lmuVec r1{pf64(b, t + 232), pf64(b, t + 240), pf64(b, t + 248)};
  const lmuVec r2{pf64(b, t + 256), pf64(b, t + 264), pf64(b, t + 272)};
  const lmuVec r3{pf64(b, t + 280), pf64(b, t + 288), pf64(b, t + 296)};
  putVar(im, yaw_, std::atan2(r3.z, -r1.z));
  // Searches the field by scoring slot, so a car without a place in the image is still reported.
  if (player >= 0) putVar(im, carLeftRight_, lmuSpotter(cars_.data(), all_, player, pos, r1, r2, r3));
}

// Rebuilds the session text when something in its key has changed. `player` is a place in the
// image or -1, not a scoring slot.
void lmuConverter::writeSession(pageBytes b, int player, int playerTel, double lapLen, int sessNum) {
  char head[96];
  std::snprintf(head, sizeof head, "|%d|%d|%d", sessNum, player, playerTel);
  keyBuf_.assign(track_).append(head);
  for (int i = 0; i < n_; ++i) {
    const lmuCar& c = cars_[shown_[i]];
    keyBuf_.append(1, '|').append(c.name).append(c.vehicle).append(c.cls);
  }
  // Values outside the key, such as the temperatures and the remaining telemetry figures, do not
  // trigger a rebuild, so the text keeps them as they were when it was last built.
  if (keyBuf_ == sessKey_) return;
  sessKey_ = keyBuf_;
  // The session number is part of the key, so a change of it gets past the return above. Clearing
  // impactBase_ makes countImpacts take the next impact time it reads as the new starting point.
  if (!haveSessNum_ || sessNum != sessNum_) {
    haveSessNum_ = true;
    sessNum_ = sessNum;
    impactET_ = 0;
    impactBase_ = false;
    impacts_ = 0;
  }
  sessText_.clear();
  writeWeekend(b, lapLen, sessNum);
  writeDriverCar(b, player, playerTel);
  sessText_.line(" Drivers:");
  for (int i = 0; i < n_; ++i) writeDriver(b, i, player);
  sessText_.line("");
  img_.setSessionUTF8(sessText_.text());
}

namespace {

// The kind and name of a session by its number.
void lmuSessionKind(int sessNum, const char*& kind, const char*& name) {
  // The ranges are tested from the top: 10 and above is a race, 9 the warmup, 5 to 8 qualifying
  // and 1 to 4 practice. A number below 1 keeps these first values.
  kind = "Practice", name = "TEST DAY";
  if (sessNum >= 10) {
    kind = "Race", name = "RACE";
  } else if (sessNum == 9) {
    kind = "Warmup", name = "WARMUP";
  } else if (sessNum >= 5) {
    kind = "Qualify", name = "QUALIFY";
  } else if (sessNum >= 1) {
    name = "PRACTICE";
  }
}

}  // namespace

void lmuConverter::writeWeekend(pageBytes b, double lapLen, int sessNum) {
  sessionText& t = sessText_;
  const int32_t maxLaps = pi32(b, 1716);
  int classes = 0;
  for (int i = 0; i < all_; ++i) {
    // The first slot of a class points to itself in classOf_, so this counts the distinct classes
    // of the whole field.
    if (classOf_[i] == i) ++classes;
  }
  const char *kind, *name;
  lmuSessionKind(sessNum, kind, name);
  t.line("---");
  t.line("WeekendInfo:");
  t.line(" TrackName: ", pathText{track_});
  t.line(" TrackID: ", lmuHash(track_, 100000, 800000));
  // The lap length is in metres: 5793 is written as 5.79 km.
  t.line(" TrackLength: ", fixedText{lapLen / 1000, 2}, " km");
  t.line(" TrackDisplayName: ", yamlText{track_});
  t.line(" TrackDisplayShortName: ", yamlText{track_});
  t.line(" TrackConfigName: \"\"");
  t.line(" TrackCity: \"\"");
  t.line(" TrackCountry: \"\"");
  t.line(" TrackSurfaceTemp: ", fixedText{pf64(b, 1868), 2}, " C");
  t.line(" TrackAirTemp: ", fixedText{pf64(b, 1860), 2}, " C");
  t.line(" SeriesID: 0");
  t.line(" SeasonID: 0");
  t.line(" SessionID: 0");
  t.line(" SubSessionID: 0");
  t.line(" LeagueID: 0");
  t.line(" Official: 0");
  t.line(" EventType: ", kind);
  t.line(" Category: SportsCar");
  t.line(" SimMode: full");
  t.line(" Game: Le Mans Ultimate");
  t.line(" NumCarClasses: ", classes);
  t.line(" BuildVersion: LMU ", pi32(b, 64));
  t.line("");
  t.line("SessionInfo:");
  t.line(" CurrentSessionNum: ", sessNum);
  t.line(" Sessions:");
  t.line(" - SessionNum: ", sessNum);
  if (maxLaps >= 1 && maxLaps <= 9999) {
    t.line("   SessionLaps: ", maxLaps);
  } else {
    t.line("   SessionLaps: unlimited");
  }
  t.line("   SessionTime: ", fixedText{pf64(b, 1708), 4}, " sec");
  t.line("   SessionType: ", kind);
  t.line("   SessionName: ", name);
  t.line("");
}

void lmuConverter::writeDriverCar(pageBytes b, int player, int playerTel) {
  sessionText& t = sessText_;
  double maxRpm = 0, fuelCap = 0, estLap = 0;
  int gears = 0;
  // Without a telemetry record, the rev limit, fuel capacity and gear count stay at 0.
  if (playerTel >= 0) {
    const size_t tel = telAt(playerTel);
    maxRpm = pf64(b, tel + 532);
    fuelCap = pf64(b, tel + 608);
    gears = pu8(b, tel + 605);
  }
  // shown_ leads from the place in the image back to the scoring slot that cars_ is indexed by.
  if (player >= 0) estLap = cars_[shown_[player]].estLap;
  // With no player found, place 0 is named, the same value that convert gives PlayerCarIdx.
  const int me = player >= 0 ? player : 0;
  t.line("DriverInfo:");
  t.line(" DriverCarIdx: ", me);
  t.line(" DriverUserID: ", me + 1);
  t.line(" PaceCarIdx: -1");
  t.line(" DriverCarIdleRPM: 1000.000");
  t.line(" DriverCarRedLine: ", fixedText{maxRpm, 3});
  t.line(" DriverCarFuelMaxLtr: ", fixedText{fuelCap, 3});
  t.line(" DriverCarMaxFuelPct: 1.000");
  t.line(" DriverCarSLFirstRPM: ", fixedText{0.85 * maxRpm, 3});
  t.line(" DriverCarSLShiftRPM: ", fixedText{0.96 * maxRpm, 3});
  t.line(" DriverCarSLLastRPM: ", fixedText{0.94 * maxRpm, 3});
  t.line(" DriverCarSLBlinkRPM: ", fixedText{0.98 * maxRpm, 3});
  t.line(" DriverCarEstLapTime: ", fixedText{estLap, 4});
  t.line(" DriverCarGearNumForward: ", gears);
  t.line(" DriverIncidentCount: 0");
}

void lmuConverter::writeDriver(pageBytes b, int idx, int player) {
  sessionText& t = sessText_;
  const lmuCar& c = cars_[shown_[idx]];
  // The model: the telemetry record's name of the car, else the vehicle name without its number.
  if (c.tel >= 0) lstrInto(model_, b, telAt(c.tel) + 796, 30);
  // The vehicle name also steps in when the telemetry record leaves the model blank.
  if (c.tel < 0 || model_.empty()) lmuModelNameInto(model_, c.vehicle);
  yamlSafeInto(safeModel_, model_);
  yamlSafeInto(driver_, c.name);
  // The first character, whole even when it takes several bytes.
  size_t first = 1;
  while (first < driver_.size() && (static_cast<unsigned char>(driver_[first]) & 0xC0) == 0x80) ++first;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so a name that begins with the bytes C3
  // 89 gives 2 for `first`. An empty name gives empty initials, since substr from position 0 is
  // valid there.
  const std::string_view initials = std::string_view(driver_).substr(0, first);
  const double estLap = player >= 0 ? cars_[shown_[player]].estLap : 0;
  t.line(" - CarIdx: ", idx);
  t.line("   UserName: ", driver_);
  t.line("   AbbrevName: ", driver_);
  t.line("   Initials: ", initials);
  // One more than the car's place, so the player's line matches DriverUserID from writeDriverCar.
  t.line("   UserID: ", idx + 1);
  t.line("   TeamName: ", yamlText{c.vehicle});
  t.line("   CarNumber: \"", c.num, '"');
  t.line("   CarNumberRaw: ", c.num);
  t.line("   CarPath: ", pathText{safeModel_});
  t.line("   CarClassID: ", lmuHash(c.cls, 9000, 900));
  t.line("   CarID: ", lmuHash(model_, 10000, 90000));
  t.line("   CarScreenName: ", safeModel_);
  t.line("   CarScreenNameShort: ", safeModel_);
  t.line("   CarClassShortName: ", yamlText{c.cls});
  t.line("   CarClassColor: ", lmuClassColor(c.cls));
  t.line("   CarClassEstLapTime: ", fixedText{estLap, 4});
  // The lines every driver has as they are, in one piece.
  t.line("   IRating: 0\n"
         "   LicLevel: 0\n"
         "   LicSubLevel: 0\n"
         "   LicString: \"\"\n"
         "   LicColor: 0xffffff\n"
         "   IsSpectator: 0\n"
         "   CarIsPaceCar: 0");
  t.line("   CarIsAI: ", c.control == 1 ? 1 : 0);
  t.line("   CurDriverIncidentCount: 0");
}

// ---- the source ----

std::string lmuSource::Open() {
  // Calling it again while the loop runs counts as success and leaves the mapping and the loop as
  // they are.
  if (loop_.running()) return "";
  platform::shmResult r = view_.open(name_.empty() ? kLMUName : name_);
  // The second name is tried when no name was set and the first is missing. Other failures are not
  // retried and end in the mapping error below.
  if (r == platform::shmResult::missing && name_.empty()) r = view_.open(kLMULocalName);
  if (r == platform::shmResult::missing) return "Le Mans Ultimate is not running (or Enable Plugins is off)";
  if (r != platform::shmResult::ok) return "could not map Le Mans Ultimate memory";
  // The buffer has to have its full size before the loop starts, because look() copies a whole
  // block into it.
  snap_.assign(kLMUBlockSize, 0);
  mem_ = std::span<const uint8_t>(conv_.image().mem);
  loop_.start(name_.empty() ? kLMUName : name_, [this] { return look(); });
  return "";
}

// One pass of the loop; the result is true when a new frame was committed to the image.
bool lmuSource::look() {
  if (!view_.isOpen()) return false;
  // A block smaller than the record holds no frame; it is never read past its end.
  if (view_.size() < kLMUBlockSize) {
    conv_.image().setConnected(false);
    return false;
  }
  if (!loop_.stillReadable({&view_, 1})) {
    view_.close();
    conv_.image().setConnected(false);
    return false;
  }
  // Only a block the game wrote since the last look becomes a frame. A game that is paused, hung or gone
  // (or a bridge that stopped copying it) leaves its clocks standing: no frame then, so that the reader
  // counts the source as lost once the tick has stood still long enough, as it does for iRacing. A block
  // that no longer shows a session is reported at once.
  const pageBytes live = view_.bytes();
  // The first look just records the clocks, so a frame can come from the second look at the
  // earliest.
  if (!conv_.countersMoved(live)) {
    if (!lmuConverter::inSession(live)) conv_.image().setConnected(false);
    return false;
  }
  // The game writes without a lock: a copy is kept when the session time read before and after it agree
  // (the third is used in any case).
  for (int attempt = 0; attempt < 3; ++attempt) {
    const double before = pf64(live, 1700);
    std::memcpy(snap_.data(), live.data(), kLMUBlockSize);
    const double after = pf64(live, 1700);
    if (before == after) break;
  }
  // The conversion reads the copy, because the game may change the live block between two of its
  // many reads.
  return conv_.convert(snap_);
}

void lmuSource::Close() {
  // look() reads through the view, so the loop is stopped before the mapping goes.
  loop_.stop();
  view_.close();
}

std::unique_ptr<Source> newLMUSource() { return std::make_unique<lmuSource>(); }

}  // namespace vt
