#include "laps/mylap.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/log.h"
#include "live/telemetry.h"
#include "core/text.h"
#include "core/frames.h"
#include "laps/recorder.h"
#include "laps/telarrays.h"
#include "laps/trace.h"
#include "live/queries.h"

namespace vt {

namespace {

// The my-lap table: the session tag and lap number → statistics.
std::mutex gTableMu;
std::string gTag;
std::map<int, lapStat> gTable;

void liveArrays(std::vector<double>& positions, std::vector<double>& f2) {
  static const std::vector<std::string> names = {"CarIdxPosition", "CarIdxF2Time"};
  std::vector<std::vector<double>> lists;
  telArrays(names, lists);
  positions = std::move(lists[0]);
  f2 = std::move(lists[1]);
}

}  // namespace

void to_json(nlohmann::json& j, const lapStat& s) {
  j = nlohmann::json{{"full", s.full}, {"brk", s.brk}, {"coast", s.coast}, {"vmax", s.vmax}, {"shifts", s.shifts}};
  if (s.s) j["s"] = *s.s;
  if (s.gapA != 0) j["gapA"] = s.gapA;
  if (s.gapB != 0) j["gapB"] = s.gapB;
  if (s.pitT != 0) j["pitT"] = s.pitT;
  if (s.track != 0) j["track"] = s.track;
  if (s.wet != 0) j["wet"] = s.wet;
}

void fromJSON(const nlohmann::json& j, lapStat& s) {
  if (!j.is_object()) return;
  jget(j, "full", s.full);
  jget(j, "brk", s.brk);
  jget(j, "coast", s.coast);
  jget(j, "vmax", s.vmax);
  jget(j, "shifts", s.shifts);
  if (auto it = j.find("s"); it != j.end() && it->is_array() && it->size() == 3 && (*it)[0].is_number() &&
                             (*it)[1].is_number() && (*it)[2].is_number()) {
    s.s = std::array<double, 3>{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>()};
  }
  jget(j, "gapA", s.gapA);
  jget(j, "gapB", s.gapB);
  jget(j, "pitT", s.pitT);
  jget(j, "track", s.track);
  jget(j, "wet", s.wet);
}

const std::vector<std::string>& myLapVars() {
  static const std::vector<std::string> names = {"Lap",         "LapDistPct", "Throttle",  "Brake",
                                                 "Speed",       "Gear",       "SessionTime", "OnPitRoad",
                                                 "IsOnTrack",   "SessionNum", "PlayerCarIdx", "TrackTempCrew",
                                                 "TrackWetness"};
  return names;
}

void readMyLapSample(myLapSample& s, std::vector<double>& buf) {
  thread_local varSlots slots(myLapVars());  // resolved once per layout
  telNums(slots, buf);
  double* f[] = {&s.lap,       &s.lapDistPct, &s.throttle,     &s.brake,     &s.speed,
                 &s.gear,      &s.sessionTime, &s.onPitRoad,   &s.isOnTrack, &s.sessionNum,
                 &s.playerCarIdx, &s.trackTemp, &s.trackWetness};
  for (size_t i = 0; i < std::size(f) && i < buf.size(); ++i) *f[i] = buf[i];
}

std::pair<double, double> lapGaps(const std::vector<double>& positions, const std::vector<double>& f2, int player) {
  double a = 0, b = 0;
  if (positions.empty() || f2.empty() || player < 0 || static_cast<size_t>(player) >= positions.size() ||
      static_cast<size_t>(player) >= f2.size())
    return {a, b};
  const double p = positions[static_cast<size_t>(player)];
  if (!(p > 0)) return {a, b};
  const size_t n = std::min(positions.size(), f2.size());
  for (size_t j = 0; j < n; ++j) {
    if (j == static_cast<size_t>(player) || !(positions[j] > 0)) continue;
    if (positions[j] == p - 1) a = round(f2[static_cast<size_t>(player)] - f2[j], 3);
    if (positions[j] == p + 1) b = round(f2[j] - f2[static_cast<size_t>(player)], 3);
  }
  if (!std::isfinite(a)) a = 0;
  if (!std::isfinite(b)) b = 0;
  return {a, b};
}

std::pair<lapStat, bool> myLapStat(int lap) {
  std::lock_guard lock(gTableMu);
  auto it = gTable.find(lap);
  if (it == gTable.end()) return {lapStat{}, false};
  return {it->second, true};
}

myLapWatch::myLapWatch(arraysFn arrays) : arrays_(arrays ? std::move(arrays) : arraysFn(liveArrays)) {}

void myLapWatch::tick(const myLapSample& in, std::string_view subSession) {
  myLapSample s = in;
  for (double* p : {&s.lap, &s.lapDistPct, &s.throttle, &s.brake, &s.speed, &s.gear, &s.sessionTime, &s.onPitRoad,
                    &s.isOnTrack, &s.sessionNum, &s.playerCarIdx, &s.trackTemp, &s.trackWetness})
    if (!std::isfinite(*p)) *p = 0;

  if (s.isOnTrack == 0) return;  // samples off the car are not counted

  // Session tag: the table starts afresh for every subsession and session number.
  const int num = clampToInt(s.sessionNum);
  if (!tagged_ || num != num_ || subSession != sub_) {
    tagged_ = true;
    sub_.assign(subSession);
    num_ = num;
    std::string tag = sub_ + "-" + std::to_string(num);
    std::lock_guard lock(gTableMu);
    if (tag != gTag) {
      gTag = std::move(tag);
      gTable.clear();
      lap_ = -1;
    }
  }

  const int lap = clampToInt(s.lap);
  if (lap != lap_) {
    if (lap_ > 0 && count_ > 30) {
      lapStat st;
      const double n = count_;
      st.full = round(full_ / n, 3);
      st.brk = round(braking_ / n, 3);
      st.coast = round(coasting_ / n, 3);
      st.vmax = round(vmax_, 1);
      st.shifts = shifts_;
      st.pitT = round(pitT_, 1);
      st.track = round(s.trackTemp, 1);
      st.wet = clampToInt(s.trackWetness);
      if (t0_ > 0 && t0_ < t1_ && t1_ < t2_)
        st.s = std::array<double, 3>{round(t1_ - t0_, 3), round(t2_ - t1_, 3), round(s.sessionTime - t2_, 3)};
      arrays_(pos_, f2_);
      std::tie(st.gapA, st.gapB) = lapGaps(pos_, f2_, clampToInt(s.playerCarIdx));
      std::lock_guard lock(gTableMu);
      gTable[lap_] = st;
    }
    count_ = full_ = braking_ = coasting_ = shifts_ = 0;
    vmax_ = pitT_ = 0;
    t0_ = s.sessionTime;
    t1_ = t2_ = 0;
  }

  vmax_ = std::max(vmax_, s.speed);
  if (s.gear != prevGear_ && s.gear > 0 && prevGear_ > 0) ++shifts_;
  if (s.onPitRoad > 0 && prevT_ > 0 && prevT_ < s.sessionTime) pitT_ += s.sessionTime - prevT_;
  if (prevPct_ < 1.0 / 3 && s.lapDistPct >= 1.0 / 3) t1_ = s.sessionTime;
  if (prevPct_ < 2.0 / 3 && s.lapDistPct >= 2.0 / 3) t2_ = s.sessionTime;
  ++count_;
  if (s.throttle > 0.98) ++full_;
  if (s.brake > 0.05) ++braking_;
  if (s.throttle < 0.05 && s.brake < 0.05) ++coasting_;
  prevGear_ = s.gear;
  prevT_ = s.sessionTime;
  prevPct_ = s.lapDistPct;
  lap_ = lap;
}

void myLapPass(myLapWatch& w, myLapSample& s, myLapBuffers& b) {
  if (!lapGateOpen()) return;
  readMyLapSample(s, b.nums);
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    if (!b.version || *b.version != t.sessionVersion) {
      b.version = t.sessionVersion;
      b.sub = yamlField(t.sessionText, "SubSessionID");
    }
  }
  w.tick(s, b.sub);
}

void addMyLapWatcher() {
  struct state {
    myLapWatch w;
    myLapSample s;
    myLapBuffers b;
  };
  auto st = std::make_shared<state>();
  addFramePass({"Lap statistics", std::chrono::nanoseconds(33333333), [st] { myLapPass(st->w, st->s, st->b); }, {},
                lapGateOpen});
}

}  // namespace vt
