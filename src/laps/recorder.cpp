#include "laps/recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/options.h"
#include "core/profiles.h"
#include "live/choice.h"
#include "live/telemetry.h"
#include "core/text.h"
#include "core/frames.h"
#include "laps/book.h"

namespace vt {

namespace {

using namespace std::chrono_literals;

double finiteOr0(double x) { return std::isfinite(x) ? x : 0; }

// ---- lap consumers ----

std::mutex gConsumersMu;
std::vector<lapConsumer>& consumers() {
  static std::vector<lapConsumer> list;
  return list;
}

// ---- lap-end tasks ----

// The running lap-end tasks, and whether the program is on its way out (then no task waits any more).
std::mutex gEndsMu;
std::condition_variable gEndsCv;
int gEndsRunning = 0;
bool gEndsHurry = false;
// Passes of the recorder task asked for by the way out, and served (guarded by gEndsMu when written).
std::atomic<uint64_t> gPassAsked{0};
uint64_t gPassServed = 0;

// ---- lap-cut table ----

std::mutex gCutMu;
std::map<std::pair<int, int>, bool>& cutTable() {
  static std::map<std::pair<int, int>, bool> table;
  return table;
}

}  // namespace

const std::vector<std::string>& lapSampleVars() {
  static const std::vector<std::string> names = {
      "Lap",       "LapDist",    "LapDistPct",     "Speed",         "Throttle",
      "Brake",     "Gear",       "SteeringWheelAngle", "LapLastLapTime", "FuelLevel",
      "OnPitRoad", "PlayerCarMyIncidentCount", "IsOnTrack", "SessionNum", "SessionTime",
      "AirTemp",   "TrackTempCrew", "LapCurrentLapTime", "PlayerTrackSurface", "Yaw",
      "VelocityX", "VelocityY",  "CarLeftRight"};
  return names;
}

void readLapSample(lapSample& s, std::vector<double>& buf) {
  // Resolved once per layout (for each thread that reads samples), not looked up at every pass.
  thread_local varSlots slots(lapSampleVars());
  telNums(slots, buf);
  double* f[] = {&s.lap,       &s.lapDist,    &s.lapDistPct,  &s.speed,       &s.throttle, &s.brake,
                 &s.gear,      &s.steer,      &s.lastLapTime, &s.fuel,        &s.onPitRoad, &s.incidents,
                 &s.isOnTrack, &s.sessionNum, &s.sessionTime, &s.airTemp,     &s.trackTemp, &s.lapClock,
                 &s.surface,   &s.yaw,        &s.velX,        &s.velY,        &s.carLeftRight};
  for (size_t i = 0; i < std::size(f) && i < buf.size(); ++i) *f[i] = buf[i];
  s.hasPath = slots.has(19) && slots.has(20);  // Yaw, VelocityX
  s.hasSurface = slots.has(18);                // PlayerTrackSurface
}

std::string sessionKey(std::string_view text) {
  std::string car;
  std::string idx = yamlField(text, "DriverCarIdx");
  if (!idx.empty()) {
    std::string block = driverBlock(text, idx);
    if (!block.empty()) car = yamlField(block, "CarScreenName");
  }
  return yamlField(text, "SubSessionID") + "|" + yamlField(text, "TrackID") + "|" +
         yamlField(text, "TrackConfigName") + "|" + car;
}

void addLapConsumer(lapConsumer c) {
  if (!c) return;
  std::lock_guard lock(gConsumersMu);
  consumers().push_back(std::move(c));
}

// ---- lap end ----

lastLapReader liveLastLap() {
  lastLapReader r;
  r.read = [] { return telNums({"LapLastLapTime"})[0]; };
  r.sleep = [](std::chrono::milliseconds d) {
    std::unique_lock lock(gEndsMu);
    gEndsCv.wait_for(lock, d, [] { return gEndsHurry; });
  };
  r.hurry = [] {
    std::lock_guard lock(gEndsMu);
    return gEndsHurry;
  };
  return r;
}

bool finishWaitingLaps(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(gEndsMu);
  gEndsHurry = true;
  gEndsCv.notify_all();
  // One more pass of the recorder first, so that a lap whose line was crossed just before is ended too.
  const uint64_t ticket = ++gPassAsked;
  hurryFramePasses();
  gEndsCv.wait_until(lock, until, [&] { return gPassServed >= ticket; });
  return gEndsCv.wait_until(lock, until, [] { return gEndsRunning == 0; });
}

bool lastLapFits(double v, double before, double own) {
  if (!(v > 0) || !std::isfinite(v)) return false;
  if (v == before) return false;
  return !(own > 0) || std::fabs(v - own) < 1.5;
}

double waitLastLap(const lapRec& lap, double official, const lastLapReader& reader) {
  const double c = std::isfinite(lap.lastT) ? lap.lastT : 0;
  constexpr auto step = 200ms;
  for (int i = 0; i < kLastLapWait / step; ++i) {
    reader.sleep(step);
    const double v = reader.read();
    if (lastLapFits(v, official, c)) return v;
    if (reader.hurry && reader.hurry()) break;
  }
  return c > 0 ? c : -1;
}

std::optional<finishedLap> buildLap(lapRec&& lap, double fuelNow, double time, const cloudSession& session,
                                    const carTrack& where) {
  if (!std::isfinite(time) || time <= 0 || lap.bins.size() < 40) return std::nullopt;
  const int gap = lap.longestGap();
  if (!lap.fillGaps()) return std::nullopt;

  finishedLap out;
  out.session = session;
  out.where = where;
  cloudLap& c = out.lap;
  c.id = strf("%s-%d", session.id.c_str(), lap.n);
  c.n = lap.n;
  c.time = round(time, 3);
  c.valid = !lap.bad;
  c.pit = lap.pit;
  const double fuel = round(lap.fuel0 - fuelNow, 3);
  c.fuel = fuel > 0 && std::isfinite(fuel) ? fuel : 0;
  c.vmax = std::isfinite(lap.vmax) ? round(lap.vmax, 2) : 0;

  // The path needs the bins' count, so it comes before the bins move into the trace.
  auto path = lap.shape(gap);
  lapTrace& tr = c.trace.emplace();
  tr.bin = kBinLen;
  tr.d = std::move(lap.bins);
  if (path) {
    tr.x = std::move(path->first);
    tr.y = std::move(path->second);
  }
  if (!lap.incAt.empty()) {
    // Clamped so that absurd counts cannot overflow the sum.
    long long sum = 0;
    for (size_t i = 1; i < lap.incAt.size(); i += 2) sum += static_cast<long long>(std::clamp(lap.incAt[i], 0.0, 1e6));
    tr.inc = std::move(lap.incAt);
    tr.incK = std::move(lap.incK);
    c.inc = static_cast<int>(sum);
  }
  const size_t n = tr.d.size();
  const double a = tr.d[n / 3][5], b = tr.d[2 * n / 3][5];
  if (a > 0 && a < b && time > b) c.sectors = std::array<double, 3>{round(a, 3), round(b - a, 3), round(time - b, 3)};
  out.clean = c.valid && !c.pit && gap * kBinLen <= 40;
  return out;
}

void finishLap(lapRec&& lap, double fuelNow, double time, const cloudSession& session, const carTrack& where) {
  const uint64_t profile = lap.profileGen;
  std::optional<finishedLap> f = buildLap(std::move(lap), fuelNow, time, session, where);
  if (!f) return;
  std::vector<lapConsumer> list;
  {
    std::lock_guard lock(gConsumersMu);
    list = consumers();
  }
  // A lap that began before a switch of the active profile belongs to no store of the new one.
  whileProfileIs(profile, [&] {
    recordBookLap(f->where, f->session.game, f->clean, f->lap.time, f->lap.fuel);
    for (const auto& c : list) {
      try {
        c(*f);
      } catch (const std::exception& e) {
        logf("Could not pass on lap %d: %s", f->lap.n, e.what());
      }
    }
  });
}

void runLapEnd(lapEnd&& e, const lastLapReader& reader) {
  try {
    const double time = waitLastLap(e.lap, e.official, reader);
    finishLap(std::move(e.lap), e.fuelNow, time, e.session, e.where);
  } catch (const std::exception& ex) {
    logf("Could not finish lap %d: %s", e.lap.n, ex.what());
  }
}

// ---- lap-cut table ----

void setLapCut(int sessionNum, int lapNum, bool cut) {
  std::lock_guard lock(gCutMu);
  auto& t = cutTable();
  if (t.size() > 2000) t.clear();
  t[{sessionNum, lapNum}] = cut;
}

bool lapCut(int sessionNum, int lapNum) {
  std::lock_guard lock(gCutMu);
  auto& t = cutTable();
  auto it = t.find({sessionNum, lapNum});
  return it != t.end() && it->second;
}

// ---- the recorder ----

recorderHooks liveRecorderHooks() {
  recorderHooks h;
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.wallNow = [] { return std::chrono::system_clock::now(); };
  h.lapEnded = [](lapEnd&& e) {
    const int n = e.lap.n;
    // Counted from before the task starts, so that the way out waits for it too.
    auto done = [] {
      std::lock_guard lock(gEndsMu);
      --gEndsRunning;
      gEndsCv.notify_all();
    };
    {
      std::lock_guard lock(gEndsMu);
      ++gEndsRunning;
    }
    try {
      std::thread([job = std::move(e), done]() mutable {
        runLapEnd(std::move(job));
        done();
      }).detach();
    } catch (const std::system_error& ex) {
      done();
      logf("Could not finish lap %d: %s", n, ex.what());
    }
  };
  h.recording = !replayFile().empty();
  return h;
}

recorder::recorder(recorderHooks hooks) : hooks_(std::move(hooks)) {
  // Only the functions missing are taken from the live hooks; `recording` stays as given.
  recorderHooks live;
  if (!hooks_.now || !hooks_.wallNow || !hooks_.lapEnded) live = liveRecorderHooks();
  if (!hooks_.now) hooks_.now = live.now;
  if (!hooks_.wallNow) hooks_.wallNow = live.wallNow;
  if (!hooks_.lapEnded) hooks_.lapEnded = live.lapEnded;
}

void recorder::gateClosed() {
  key_.reset();
  seenVersion_.reset();
  sessionNum_ = -1;
  lap_.reset();
}

void recorder::startLap(const lapSample& s) {
  lapRec& l = lap_.emplace();
  l.n = clampToInt(s.lap);
  l.fuel0 = s.fuel;
  l.incPrev = s.incidents;
  l.profileGen = profileGeneration();
  l.reserve(expectBins_);
}

void recorder::tick(const lapSample& in, uint64_t sessionVersion, std::string_view sessionText) {
  // A value that is not a number reads as 0, as a missing variable does.
  lapSample s = in;
  for (double* p : {&s.lap, &s.lapDist, &s.lapDistPct, &s.speed, &s.throttle, &s.brake, &s.gear, &s.steer,
                    &s.lastLapTime, &s.fuel, &s.onPitRoad, &s.incidents, &s.isOnTrack, &s.sessionNum,
                    &s.sessionTime, &s.airTemp, &s.trackTemp, &s.lapClock, &s.surface, &s.yaw, &s.velX, &s.velY,
                    &s.carLeftRight})
    *p = finiteOr0(*p);

  // Session tracking.
  if (wantsSessionText(sessionVersion)) {
    seenVersion_ = sessionVersion;
    text_.assign(sessionText);
    std::string key = sessionKey(text_);
    if (!key_ || *key_ != key) {
      const bool had = key_.has_value();
      key_ = std::move(key);
      if (had) sessionNum_ = -1;
    }
    // Same key: the same car and track, but facts such as the tank size may have arrived since.
    where_ = currentCarTrack(text_);
  }
  const int sessionNum = clampToInt(s.sessionNum);
  if (sessionNum != sessionNum_) {
    session_ = sessionMeta(text_, sessionNum, hooks_.wallNow(), currentGame());
    session_.airTemp = s.airTemp;
    session_.trackTemp = s.trackTemp;
    where_ = currentCarTrack(text_);
    lap_.reset();
    sessionNum_ = sessionNum;
  }

  if (s.isOnTrack <= 0) {
    lap_.reset();
    lastOfficial_ = s.lastLapTime;
    return;
  }

  // Lap changes.
  const int lapNum = clampToInt(s.lap);
  if (!lap_ || lapNum != lap_->n) {
    if (lap_ && lapNum == lap_->n + 1) {
      setLapCut(sessionNum, lap_->n, lap_->off > 9);
      expectBins_ = std::min(kMaxBin + 1, static_cast<int>(lap_->bins.size()) + 16);
      // A recording played round again repeats laps already passed on in this run.
      const bool repeat = hooks_.recording && !ended_.insert(strf("%s|%d|%d", key_ ? key_->c_str() : "", sessionNum, lap_->n)).second;
      if (!repeat) {
        lapEnd e{std::move(*lap_), session_, where_, s.fuel, lastOfficial_};
        hooks_.lapEnded(std::move(e));
      }
      lap_.reset();
    }
    startLap(s);
  }
  lastOfficial_ = s.lastLapTime;

  if (s.lapDistPct < 0 || s.lapDist < 0) return;
  lapRec& l = *lap_;
  if (s.hasPath) l.move(s.sessionTime, s.yaw, s.velX, s.velY);
  if (s.carLeftRight > 1) l.besideAt = hooks_.now();

  // Incidents.
  if (s.incidents > l.incPrev && l.incAt.size() < 2 * static_cast<size_t>(kMaxIncidents)) {
    const double points = s.incidents - l.incPrev;
    const char* kind = "off";
    if (points >= 4) {
      kind = "contact";
    } else if (points == 2) {
      bool alongside = false;
      if (l.besideAt) {
        const auto age = hooks_.now() - *l.besideAt;
        alongside = age >= 0s && age < 2s;
      }
      kind = alongside ? "light" : "loss";
    }
    l.incAt.push_back(std::max(0.0, round(s.lapDist, 0)));
    l.incAt.push_back(points);
    l.incK.emplace_back(kind);
  }
  l.incPrev = s.incidents;

  l.add(s.lapDist, s.lapClock, s.speed, s.throttle, s.brake, s.gear, s.steer);
  l.vmax = std::max(l.vmax, s.speed);
  if (s.onPitRoad > 0) l.pit = true;
  if (s.hasSurface && s.surface == 0) {
    ++l.off;
    if (l.off > 9) l.bad = true;
  }
}

bool lapGateOpen() {
  const statusMsg st = currentStatus();
  return st.connected && !st.source.empty() && (!(st.demo || st.source == "demo") || cloudDemo());
}

void recorderPass(recorder& rec, lapSample& s, std::vector<double>& buf, std::string& text) {
  gatedPass(rec, s, buf, text, readLapSample);
}

void addLapRecorder() {
  struct state {
    recorder rec;
    lapSample s;
    std::vector<double> buf;
    std::string text;
  };
  auto st = std::make_shared<state>();
  addFramePass({"Lap recorder", std::chrono::nanoseconds(33333333),
                [st] {
                  const uint64_t asked = gPassAsked.load();
                  recorderPass(st->rec, st->s, st->buf, st->text);
                  if (asked == gPassServed) return;
                  std::lock_guard lock(gEndsMu);
                  gPassServed = asked;
                  gEndsCv.notify_all();
                },
                [st] { st->rec.gateClosed(); }, lapGateOpen});
}

}  // namespace vt
