#include "laps/fieldwatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <shared_mutex>
#include <thread>

#include "core/log.h"
#include "live/telemetry.h"
#include "core/frames.h"
#include "laps/recorder.h"
#include "laps/telarrays.h"
#include "laps/trace.h"
#include "live/queries.h"

namespace vt {

namespace {

std::mutex gFieldMu;
fieldTable gField;

constexpr double kMinTrack = 500;   // m: shorter tracks are not profiled
constexpr double kPiece = 10;       // m per profile piece
constexpr double kCoverage = 0.85;  // share of measured pieces a lap needs to become a candidate
constexpr double kTimeWait = 2;     // s of session time before the finished lap's time is read
constexpr double kMaxGap = 0.5;     // s: samples further apart are not used
constexpr double kMaxStep = 0.05;   // lap fraction: larger jumps are not used
constexpr double kMaxSpeed = 120;   // m/s

int pieces(double length) { return static_cast<int>(length / kPiece) + 1; }

double at(const std::vector<double>& list, size_t i) { return i < list.size() ? list[i] : 0; }

}  // namespace

const std::vector<std::string>& fieldVars() {
  static const std::vector<std::string> names = {"CarIdxLapDistPct", "CarIdxLap", "CarIdxLastLapTime",
                                                 "CarIdxOnPitRoad"};
  return names;
}

std::mutex& fieldMu() { return gFieldMu; }
fieldTable& fieldLocked() { return gField; }

double trackLength(std::string_view text) {
  const std::string v = yamlField(text, "TrackLength");
  if (v.empty()) return 0;
  const double x = atof(v);
  const size_t blank = v.find(' ');
  std::string_view unit;
  if (blank != std::string::npos) {
    unit = std::string_view(v).substr(blank + 1);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    if (size_t b = unit.find(' '); b != std::string_view::npos) unit = unit.substr(0, b);
  }
  const double m = unit == "mi" ? x * 1609.34 : x * 1000;
  return std::isfinite(m) && m > 0 ? m : 0;
}

void fieldTick(fieldTable& t, const fieldTag& tag, double length, const std::vector<std::vector<double>>& arrays,
               double now) {
  static const std::vector<double> none;
  const std::vector<double>& pct = arrays.size() > 0 ? arrays[0] : none;
  const std::vector<double>& laps = arrays.size() > 1 ? arrays[1] : none;
  const std::vector<double>& last = arrays.size() > 2 ? arrays[2] : none;
  const std::vector<double>& pit = arrays.size() > 3 ? arrays[3] : none;
  if (pct.empty() || laps.empty()) return;

  if (!t.tagged || !(t.tag == tag)) {
    t.tagged = true;
    t.tag = tag;
    t.cars.clear();
    t.length = std::isfinite(length) ? length : 0;
  }
  if (t.length < kMinTrack || !std::isfinite(now)) return;
  const int n = pieces(t.length);

  // Every list is checked for every index: a car needs its lap fraction and lap number; the last lap
  // time and the pit flag read 0 when their lists are shorter.
  const size_t cars = std::min(pct.size(), laps.size());
  if (t.cars.size() < cars) t.cars.resize(cars);
  for (size_t i = 0; i < cars; ++i) {
    const double p = pct[i];
    if (!(p >= 0) || !std::isfinite(laps[i])) continue;
    carLapProf& c = t.cars[i];
    if (!c.present) {
      c = carLapProf{};
      c.present = true;
    }
    const bool inPit = at(pit, i) > 0;
    const int lap = static_cast<int>(std::clamp(laps[i], -1e9, 1e9));

    // A new lap: the one just finished waits for its time when it was valid and measured well enough.
    if (lap != c.lap) {
      if (c.lap >= 0 && c.valid && static_cast<int>(c.v.size()) == n) {
        const auto measured = std::count_if(c.v.begin(), c.v.end(), [](float x) { return x > 0; });
        if (static_cast<double>(measured) > kCoverage * n) {
          std::swap(c.v, c.pendV);
          c.hasPend = true;
          c.pendAt = now;
        }
      }
      c.v.assign(static_cast<size_t>(n), 0.0f);
      c.lap = lap;
      c.valid = !inPit;
    }
    if (inPit) c.valid = false;

    // The finished lap's time: the best lap keeps its profile.
    if (c.hasPend && now - c.pendAt > kTimeWait) {
      const double time = at(last, i);
      if (time > 0 && std::isfinite(time) && (c.best == 0 || time < c.best)) {
        c.best = time;
        std::swap(c.bestV, c.pendV);
        c.hasBest = true;
      }
      c.hasPend = false;
    }

    // Speed from the distance covered since the previous sample.
    if (c.lastT > 0 && now > c.lastT && now - c.lastT < kMaxGap) {
      double dp = p - c.lastPct;
      if (dp < -0.5) dp += 1;
      if (dp >= 0 && dp < kMaxStep) {
        const int k = static_cast<int>(t.length * p / kPiece);
        if (k >= 0 && k < static_cast<int>(c.v.size())) {
          const double speed = dp * t.length / (now - c.lastT);
          if (speed < kMaxSpeed) {
            float& slot = c.v[static_cast<size_t>(k)];
            const float s = static_cast<float>(speed);
            slot = slot == 0.0f ? s : (slot + s) / 2.0f;
          }
        }
      }
    }
    c.lastPct = p;
    c.lastT = now;
  }
}

std::pair<std::vector<double>, std::vector<double>> brakePoints(const std::vector<float>& v) {
  std::pair<std::vector<double>, std::vector<double>> out;
  const int n = static_cast<int>(v.size());
  if (n < 20) return out;

  // Gaps between two measured pieces are filled in a straight line.
  std::vector<double> s(v.begin(), v.end());
  int prev = -1;
  for (int i = 0; i < n; ++i) {
    if (!(s[i] > 0)) continue;
    if (prev >= 0 && i - prev > 1) {
      for (int k = prev + 1; k < i; ++k) s[k] = s[prev] + (s[i] - s[prev]) * (k - prev) / (i - prev);
    }
    prev = i;
  }

  // Smoothed over three pieces (measured values only).
  std::vector<double> m(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    int cnt = 0;
    for (int k = i - 1; k <= i + 1; ++k) {
      if (k >= 0 && k < n && s[k] > 0) {
        sum += s[k];
        ++cnt;
      }
    }
    m[i] = cnt ? sum / cnt : 0;
  }

  for (int j = 1; j < n - 6;) {
    // A braking zone: the speed falls by 4 m/s or more within the next 60 m.
    if (!(m[j] > 0 && m[j] >= m[j - 1] && m[j + 6] > 0 && m[j] - m[j + 6] >= 4)) {
      ++j;
      continue;
    }
    // The braking point: where the speed starts to fall by more than 0.3 m/s per piece.
    while (j < n - 7 && m[j + 1] >= m[j] - 0.3) ++j;
    // The slowest point of the fall that follows.
    int k = j;
    double lo = m[j];
    while (k < n - 1 && m[k + 1] > 0 && m[k + 1] <= m[k] + 0.3) {
      ++k;
      lo = std::min(lo, m[k]);
    }
    out.first.push_back(round(10.0 * j, 0));
    out.second.push_back(round(lo, 1));
    j = k + 1;
  }
  return out;
}

std::vector<carBrakes> fieldBrakesIn(const fieldTable& t, std::string_view text, const std::vector<raceResult>& results) {
  std::vector<carBrakes> out;
  const std::string meText = yamlField(text, "DriverCarIdx");
  const int me = meText.empty() ? -1 : atoi(meText);

  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < t.cars.size(); ++i) {
    if (!t.cars[i].present) continue;
    const std::string block = driverBlock(text, static_cast<int>(i));
    if (block.empty()) continue;
    byName.emplace(yamlField(block, "UserName"), i);
  }

  auto add = [&](size_t idx, const std::string& name, int place) {
    const carLapProf& c = t.cars[idx];
    if (!c.hasBest) return;
    for (const carBrakes& b : out) {
      if (b.name == name) return;
    }
    carBrakes b;
    b.name = name;
    b.pos = place;
    b.best = round(c.best, 3);
    b.me = static_cast<int>(idx) == me;
    auto [d, vmin] = brakePoints(c.bestV);
    b.d = std::move(d);
    b.vmin = std::move(vmin);
    out.push_back(std::move(b));
  };

  int q = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].me) {
      q = static_cast<int>(i);
      break;
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const int ii = static_cast<int>(i);
    if (!(ii < 5 || results[i].me || (ii >= q - 1 && ii <= q + 1))) continue;
    auto it = byName.find(results[i].name);
    if (it != byName.end()) add(it->second, results[i].name, ii + 1);
  }
  if (results.empty() && me >= 0 && static_cast<size_t>(me) < t.cars.size() && t.cars[me].present) {
    const std::string block = driverBlock(text, me);
    if (!block.empty()) add(static_cast<size_t>(me), yamlField(block, "UserName"), 0);
  }
  return out;
}

std::vector<carBrakes> fieldBrakes(std::string_view text, const std::vector<raceResult>& results) {
  std::lock_guard lock(gFieldMu);
  return fieldBrakesIn(gField, text, results);
}

void fieldPass(fieldBuffers& b) {
  if (!lapGateOpen()) return;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    if (!b.version || *b.version != t.sessionVersion) {
      b.version = t.sessionVersion;
      b.text = t.sessionText;
      b.subsession = yamlField(b.text, "SubSessionID");
      b.trackId = yamlField(b.text, "TrackID");
      b.length = trackLength(b.text);
    }
  }
  static const std::vector<std::string> nums = {"SessionNum", "SessionTime"};
  // Resolved once per layout, not looked up at every pass.
  thread_local varSlots numSlots(nums);
  thread_local varSlots arraySlots(fieldVars());
  telNums(numSlots, b.nums);
  telArrays(arraySlots, b.arrays);
  // The tag is compared in place; it is only copied when it changed.
  std::lock_guard lock(gFieldMu);
  fieldTable& t = gField;
  const int num = std::isfinite(b.nums[0]) ? static_cast<int>(std::clamp(b.nums[0], -1e9, 1e9)) : 0;
  if (t.tagged && t.tag.subsession == b.subsession && t.tag.sessionNum == num && t.tag.trackId == b.trackId) {
    fieldTick(t, t.tag, b.length, b.arrays, b.nums[1]);
  } else {
    fieldTick(t, fieldTag{b.subsession, num, b.trackId}, b.length, b.arrays, b.nums[1]);
  }
}

void addFieldWatcher() {
  auto b = std::make_shared<fieldBuffers>();
  addFramePass({"Field watcher", std::chrono::milliseconds(50), [b] { fieldPass(*b); }, {}, lapGateOpen});
}

}  // namespace vt
