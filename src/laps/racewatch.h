#pragma once
// The race watcher: follows every race session the player takes part in, twice a second, and keeps what
// the race report needs (start and finish, every lap with its time, position, incidents, pit visit, cut
// flag and fuel, each incident with its place and kind, pit stops). When the race is over, or the player
// leaves it, the report is built and saved once.
//
// The watcher's state lives in `raceWatch`, driven one tick at a time by the live task or by tests; the
// clock and what happens to a finished race are hooks, so tests never sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "laps/report.h"
#include "live/queries.h"

namespace vt {

// One tick's values of the variables the watcher reads (a variable the source lacks is 0).
struct raceSample {
  double sessionNum = 0;     // SessionNum
  double sessionState = 0;   // SessionState
  double lapCompleted = 0;   // LapCompleted
  double position = 0;       // PlayerCarPosition
  double classPosition = 0;  // PlayerCarClassPosition
  double incidents = 0;      // PlayerCarMyIncidentCount
  double fuel = 0;           // FuelLevel
  double onPitRoad = 0;      // OnPitRoad
  double lastLapTime = 0;    // LapLastLapTime
  double isOnTrack = 0;      // IsOnTrack
  double lapDist = 0;        // LapDist
  double surface = 0;        // PlayerTrackSurface
  double carLeftRight = 0;   // CarLeftRight
  double lapClock = 0;       // LapCurrentLapTime
  double sessionTime = 0;    // SessionTime
};

const std::vector<std::string>& raceSampleVars();
// One telNums call; `buf` is reused between calls.
void readRaceSample(raceSample& s, std::vector<double>& buf);

using raceClock = std::chrono::steady_clock;

// The race being watched.
struct raceTrack {
  std::vector<incEvent> incs;
  double incPrev = 0;
  std::optional<raceClock::time_point> besideAt;
  std::string id;
  std::string kind;
  carTrack meta;
  bool started = false;
  int start = 0, startClass = 0;
  double inc0 = 0, fuel0 = 0;
  int lapSeen = 0;
  int lapAtChk = 0;
  double lapInc = 0, lapFuel = 0;
  bool lapPit = false;
  bool pitPrev = false;
  int pits = 0;
  int pending = 0;
  std::optional<raceClock::time_point> pendingAt, chkAt, doneAt;
  std::vector<raceLap> laps;
  int lastPos = 0, lastClass = 0;
  int lastInc = 0;
  double lastFuel = 0;
  int state = 0;
  bool saved = false;

  // The lap-end rule of the lap recorder: the pending lap's time is the first LapLastLapTime that
  // differs from `pendBase` (its value before the line) and fits the lap's own clock `pendOwn`; after
  // the wait the own clock stands in.
  double pendBase = 0;
  double pendOwn = 0;  // s; 0 when unknown
};

// The SessionType of the session item with that SessionNum; empty when none.
std::string sessionKind(std::string_view text, int sessionNum);

// The race identifier: "<subsession>-<session number>", or "t-<track>-<session number>" without one.
std::string raceID(const carTrack& meta, int sessionNum);

struct raceHooks {
  std::function<raceClock::time_point()> now;
  // A race to finish: builds and saves its report (the live hook: saveRace(buildReport(...))).
  std::function<void(std::string_view text, const raceTrack& race, bool dnf)> finish;
};
raceHooks liveRaceHooks();

class raceWatch {
 public:
  explicit raceWatch(raceHooks hooks = liveRaceHooks());

  // The gate is closed: the race is dropped (saved as a DNF when it has laps and no chequered flag).
  void gateClosed();

  bool wantsSessionText(uint64_t version) const { return !seenVersion_ || *seenVersion_ != version; }
  // One tick after the gate; `text` is read only when `version` differs from the previous tick's.
  void tick(const raceSample& sample, uint64_t version, std::string_view text);

  // On the way out: the lap still pending is recorded with what the last tick knew (its official time
  // when it has come, otherwise the lap's own clock), and the race held is finished as a drop would
  // (a DNF unless the chequered flag has been seen). The race stays held, saved.
  void finishNow();

  const std::optional<raceTrack>& race() const { return race_; }

 private:
  void drop();
  void finish(bool dnf);
  // Appends the pending lap as a race lap of time `time`, from the values of sample `s`.
  void recordPending(const raceSample& s, int sessionNum, double time);
  // The steps of a tick, in order. The sample with every value that is not a number read as 0, kept as
  // the last tick's.
  raceSample& takeSample(const raceSample& in);
  // The session text when its version changed, and the session's kind, car, track and race id.
  void readSession(uint64_t version, std::string_view text, int sessionNum);
  // What LapLastLapTime showed before the last line crossing, and the finished lap's own clock.
  void noteLineCrossing(const raceSample& s, int completed);
  // The race of this session: started, followed, or dropped when the session is no race.
  void followRace(const raceSample& s, int sessionNum, int completed, raceClock::time_point now);
  // The lap that ended: recorded once its time has come (or its wait is over).
  void notePendingLap(const raceSample& s, int sessionNum, int completed, raceClock::time_point now);
  // The chequered flag and the end of the player's race, after which the report is built.
  void noteRaceEnd(const raceSample& s, int state, int completed, raceClock::time_point now);

  raceHooks hooks_;
  std::optional<uint64_t> seenVersion_;
  std::string text_;
  int metaNum_ = -1;  // the session number kind_ and meta_ were read for
  std::string kind_;
  carTrack meta_;
  std::string id_;
  std::optional<raceTrack> race_;
  // The previous tick, for the lap's own clock.
  bool havePrev_ = false;
  int prevCompleted_ = 0;
  double prevClock_ = 0, prevTime_ = 0, prevLast_ = 0;
  // The last line crossing: LapLastLapTime before it and the finished lap's own clock (0: unknown).
  double crossBase_ = 0, crossOwn_ = 0;
  // The last tick's sample, for finishNow.
  bool haveLast_ = false;
  raceSample last_;
};

// One pass of the live task: the gate, one sample and `w.tick`. The buffers are the pass's own.
void racePass(raceWatch& w, raceSample& s, std::vector<double>& buf, std::string& text);

// Adds the race watcher to the frame passes: a pass every 500 ms.
void addRaceWatcher();

// On the way out: asks the race task to finish the race it holds (finishNow) and waits until it has
// done so; false when that took longer than `wait`.
bool finishRaceNow(std::chrono::milliseconds wait);

}  // namespace vt
