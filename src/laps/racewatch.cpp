#include "laps/racewatch.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/http.h"
#include "core/log.h"
#include "live/telemetry.h"
#include "core/frames.h"
#include "laps/racejournal.h"
#include "laps/recorder.h"
#include "laps/trace.h"

namespace vt {

namespace {

using namespace std::chrono_literals;

// A telemetry value as a whole number; NaN and absurd values give 0 or the nearest bound.
int toInt(double x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<int>(std::clamp(x, -1e9, 1e9));
}

constexpr auto kPositionWait = 1500ms;  // positions settle this long after the line
constexpr auto kDoneWait = 6s;          // after the race is done, before the report is built
constexpr auto kBesideWindow = 2s;      // a 2-point incident this soon after a car alongside was contact
constexpr size_t kMaxRaceIncidents = 100;

// Requests of the way out to the race task: asked and served counts.
std::mutex gNowMu;
std::condition_variable gNowCv;
uint64_t gNowAsked = 0, gNowServed = 0;

}  // namespace

const std::vector<std::string>& raceSampleVars() {
  static const std::vector<std::string> names = {
      "SessionNum",     "SessionState", "LapCompleted", "PlayerCarPosition", "PlayerCarClassPosition",
      "PlayerCarMyIncidentCount", "FuelLevel", "OnPitRoad", "LapLastLapTime", "IsOnTrack",
      "LapDist",        "PlayerTrackSurface", "CarLeftRight", "LapCurrentLapTime", "SessionTime"};
  return names;
}

void readRaceSample(raceSample& s, std::vector<double>& buf) {
  thread_local varSlots slots(raceSampleVars());  // resolved once per layout
  telNums(slots, buf);
  double* f[] = {&s.sessionNum, &s.sessionState, &s.lapCompleted, &s.position,  &s.classPosition,
                 &s.incidents,  &s.fuel,         &s.onPitRoad,    &s.lastLapTime, &s.isOnTrack,
                 &s.lapDist,    &s.surface,      &s.carLeftRight, &s.lapClock,  &s.sessionTime};
  for (size_t i = 0; i < std::size(f) && i < buf.size(); ++i) *f[i] = buf[i];
}

std::string sessionKind(std::string_view text, int sessionNum) {
  const std::string item = listItem(text, "SessionNum", std::to_string(sessionNum));
  return item.empty() ? std::string() : yamlField(item, "SessionType");
}

std::string raceID(const carTrack& meta, int sessionNum) {
  if (meta.subsession != 0) return strf("%d-%d", meta.subsession, sessionNum);
  return strf("t-%s-%d", meta.track.c_str(), sessionNum);
}

raceHooks liveRaceHooks() {
  raceHooks h;
  h.now = [] { return raceClock::now(); };
  h.finish = [](std::string_view text, const raceTrack& race, bool dnf) { saveRace(buildReport(text, race, dnf)); };
  return h;
}

raceWatch::raceWatch(raceHooks hooks) : hooks_(std::move(hooks)) {
  raceHooks live;
  if (!hooks_.now || !hooks_.finish) live = liveRaceHooks();
  if (!hooks_.now) hooks_.now = live.now;
  if (!hooks_.finish) hooks_.finish = live.finish;
}

void raceWatch::finish(bool dnf) {
  if (!race_ || !race_->started || race_->saved || race_->laps.empty()) return;
  race_->saved = true;
  try {
    hooks_.finish(text_, *race_, dnf);
  } catch (const std::exception& e) {
    logf("Could not save the race report: %s", e.what());
  }
}

void raceWatch::drop() {
  if (!race_) return;
  finish(race_->state < 5);
  race_.reset();
}

void raceWatch::recordPending(const raceSample& s, int sessionNum, double time) {
  raceTrack& r = *race_;
  raceLap l;
  l.n = r.pending;
  l.time = round(time, 3);
  l.pos = toInt(s.position);
  l.inc = toInt(s.incidents - r.lapInc);
  l.pit = r.lapPit;
  l.cut = lapCut(sessionNum, r.pending);
  l.fuel = round(std::max(0.0, r.lapFuel - s.fuel), 2);
  if (auto [stat, found] = myLapStat(r.pending); found) l.stat = stat;
  r.laps.push_back(std::move(l));
  r.lapSeen = r.pending;
  r.pending = 0;
  r.pendingAt.reset();
  r.lapInc = s.incidents;
  r.lapFuel = s.fuel;
  r.lapPit = s.onPitRoad > 0;
}

void raceWatch::finishNow() {
  if (!race_) return;
  raceTrack& r = *race_;
  if (r.started && !r.saved && r.pending != 0 && haveLast_) {
    const bool fits = lastLapFits(last_.lastLapTime, r.pendBase, r.pendOwn);
    recordPending(last_, toInt(last_.sessionNum), fits ? last_.lastLapTime : r.pendOwn);
  }
  finish(r.state < 5);
}

void raceWatch::gateClosed() {
  drop();
  seenVersion_.reset();
  metaNum_ = -1;
  havePrev_ = false;
}

namespace {

// The race's start: the positions, incidents and fuel it is measured from.
void noteStart(raceTrack& r, const raceSample& s, int position, int completed) {
  r.started = true;
  r.start = position;
  r.startClass = toInt(s.classPosition);
  r.inc0 = r.lapInc = r.incPrev = s.incidents;
  r.fuel0 = r.lapFuel = s.fuel;
  r.lapSeen = completed;
}

// What the report shows if the race ended now, and when a car was last alongside.
void noteStanding(raceTrack& r, const raceSample& s, int position, raceClock::time_point now) {
  if (position > 0) {
    r.lastPos = position;
    r.lastClass = toInt(s.classPosition);
  }
  r.lastInc = toInt(s.incidents - r.inc0);
  r.lastFuel = s.fuel;
  if (s.carLeftRight > 1) r.besideAt = now;
}

// A rise of the incident count: one incident with its place and its kind.
void noteIncident(raceTrack& r, const raceSample& s, int completed, raceClock::time_point now) {
  if (s.incidents <= r.incPrev) return;
  if (r.incs.size() < kMaxRaceIncidents) {
    incEvent e;
    e.lap = completed + 1;
    e.d = round(std::max(0.0, s.lapDist), 0);
    e.pts = toInt(s.incidents - r.incPrev);
    if (e.pts >= 4) {
      e.kind = "contact";
    } else if (e.pts == 2) {
      const bool alongside = r.besideAt && now - *r.besideAt >= 0s && now - *r.besideAt < kBesideWindow;
      e.kind = alongside ? "light" : "loss";
    } else if (e.pts == 1 || s.surface == 0) {
      e.kind = "off";
    }
    r.incs.push_back(std::move(e));
  }
  r.incPrev = s.incidents;
}

// Entering pit road: one more pit visit, and the lap is marked as a pit lap.
void notePitRoad(raceTrack& r, const raceSample& s) {
  const bool inPit = s.onPitRoad > 0;
  if (inPit && !r.pitPrev) {
    ++r.pits;
    r.lapPit = true;
  }
  r.pitPrev = inPit;
}

}  // namespace

raceSample& raceWatch::takeSample(const raceSample& in) {
  // A value that is not a number reads as 0, as a missing variable does.
  raceSample& s = last_;
  s = in;
  haveLast_ = true;
  for (double* p : {&s.sessionNum, &s.sessionState, &s.lapCompleted, &s.position, &s.classPosition, &s.incidents,
                    &s.fuel, &s.onPitRoad, &s.lastLapTime, &s.isOnTrack, &s.lapDist, &s.surface, &s.carLeftRight,
                    &s.lapClock, &s.sessionTime})
    if (!std::isfinite(*p)) *p = 0;
  return s;
}

void raceWatch::readSession(uint64_t version, std::string_view text, int num) {
  if (wantsSessionText(version)) {
    seenVersion_ = version;
    text_.assign(text);
    metaNum_ = -1;
  }
  // The session's kind, car and track are read again only when the text or the session number changes.
  if (num != metaNum_) {
    metaNum_ = num;
    kind_ = sessionKind(text_, num);
    meta_ = currentCarTrack(text_);
    id_ = raceID(meta_, num);
  }
}

void raceWatch::noteLineCrossing(const raceSample& s, int completed) {
  // A crossed line: what LapLastLapTime showed before it (the lap's official time must differ from
  // that) and the lap's own clock, known when exactly one line was crossed since the previous tick (the
  // clock then read the lap's time up to that tick, plus the time since, minus the new lap's clock).
  if (!havePrev_) {
    crossBase_ = s.lastLapTime;
    crossOwn_ = 0;
  } else if (completed != prevCompleted_) {
    crossBase_ = prevLast_;
    crossOwn_ = 0;
    const double dt = s.sessionTime - prevTime_;
    if (completed - prevCompleted_ == 1 && prevClock_ > 0 && dt > 0 && dt < 5 && s.lapClock >= 0) {
      const double own = prevClock_ + dt - s.lapClock;
      if (own > 0) crossOwn_ = own;
    }
  }
}

void raceWatch::notePendingLap(const raceSample& s, int num, int completed, raceClock::time_point now) {
  raceTrack& r = *race_;
  // A new lap: its time follows the lap-end rule of the lap recorder, against the value and the own
  // clock noted when the line was crossed.
  if (r.lapSeen < completed && r.pending == 0) {
    r.pending = completed;
    r.pendingAt = now;
    r.pendBase = crossBase_;
    r.pendOwn = crossOwn_;
  }
  if (r.pending != 0 && now - *r.pendingAt > kPositionWait) {
    const bool fits = lastLapFits(s.lastLapTime, r.pendBase, r.pendOwn);
    if (fits || now - *r.pendingAt >= kLastLapWait) recordPending(s, num, fits ? s.lastLapTime : r.pendOwn);
  }
}

void raceWatch::noteRaceEnd(const raceSample& s, int state, int completed, raceClock::time_point now) {
  raceTrack& r = *race_;
  if (state < 5) return;
  // The chequered flag, then the end of the player's race.
  if (!r.chkAt) {
    r.chkAt = now;
    r.lapAtChk = completed;
  }
  if (!r.doneAt && (completed > r.lapAtChk || s.isOnTrack <= 0 || state >= 6)) r.doneAt = now;
  if (r.doneAt && now - *r.doneAt > kDoneWait && r.pending == 0) finish(false);
}

void raceWatch::followRace(const raceSample& s, int num, int completed, raceClock::time_point now) {
  if (!equalsFold(kind_, "race")) {
    drop();
    return;
  }
  if (!race_ || race_->id != id_) {
    drop();
    raceTrack& r = race_.emplace();
    r.id = id_;
    r.kind = kind_;
    r.meta = meta_;
  }
  raceTrack& r = *race_;
  const int state = toInt(s.sessionState);
  const int position = toInt(s.position);
  if (!r.started && state == 4 && position > 0) noteStart(r, s, position, completed);
  r.state = state;
  if (!r.started) return;
  noteStanding(r, s, position, now);
  noteIncident(r, s, completed, now);
  notePitRoad(r, s);
  notePendingLap(s, num, completed, now);
  noteRaceEnd(s, state, completed, now);
}

void raceWatch::tick(const raceSample& in, uint64_t version, std::string_view text) {
  const raceSample& s = takeSample(in);
  const auto now = hooks_.now();
  const int num = toInt(s.sessionNum);
  const int completed = toInt(s.lapCompleted);
  readSession(version, text, num);

  // Whatever happens below, this tick is the previous one of the next.
  struct remember {
    raceWatch& w;
    const raceSample& s;
    int completed;
    ~remember() {
      w.havePrev_ = true;
      w.prevCompleted_ = completed;
      w.prevClock_ = s.lapClock;
      w.prevTime_ = s.sessionTime;
      w.prevLast_ = s.lastLapTime;
    }
  } keep{*this, s, completed};

  noteLineCrossing(s, completed);
  followRace(s, num, completed, now);
}

void racePass(raceWatch& w, raceSample& s, std::vector<double>& buf, std::string& text) {
  gatedPass(w, s, buf, text, readRaceSample);
}

bool finishRaceNow(std::chrono::milliseconds wait) {
  std::unique_lock lock(gNowMu);
  const uint64_t ticket = ++gNowAsked;
  hurryFramePasses();
  return gNowCv.wait_for(lock, wait, [&] { return gNowServed >= ticket; });
}

void addRaceWatcher() {
  struct state {
    raceWatch w;
    raceSample s;
    std::vector<double> buf;
    std::string text;
  };
  auto st = std::make_shared<state>();
  addFramePass({"Race watcher", 500ms, [st] {
    raceWatch& w = st->w;
    raceSample& s = st->s;
    std::vector<double>& buf = st->buf;
    std::string& text = st->text;
    uint64_t asked = 0;
    {
      std::lock_guard lock(gNowMu);
      asked = gNowAsked;
    }
    if (asked == gNowServed) return racePass(w, s, buf, text);
    // The way out: this tick's values first, then the race is finished, whatever the pass met.
    try {
      racePass(w, s, buf, text);
    } catch (const std::exception& e) {
      logf("Race watcher: %s", e.what());
    }
    w.finishNow();
    std::lock_guard lock(gNowMu);
    gNowServed = asked;
    gNowCv.notify_all();
  }, {}, lapGateOpen});
}

}  // namespace vt
