#pragma once
// The lap recorder: samples the player's telemetry thirty times a second into lap traces, and when a
// lap ends hands it to a short task that waits for the official lap time, completes the trace and
// passes the finished lap on (track book first, then every lap consumer).
//
// The recorder's state lives in `recorder`, which is driven one tick at a time: by the live task
// (`lapRecorder`, through `recorderPass`) or directly by tests with sample tables. Clocks and the
// start of lap-end tasks are hooks, so tests never sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "live/telemetry.h"
#include "laps/trace.h"
#include "live/queries.h"

namespace vt {

// One tick's values of the telemetry variables the recorder reads (a variable the source lacks is 0).
struct lapSample {
  double lap = 0;           // Lap
  double lapDist = 0;       // LapDist
  double lapDistPct = 0;    // LapDistPct
  double speed = 0;         // Speed
  double throttle = 0;      // Throttle
  double brake = 0;         // Brake
  double gear = 0;          // Gear
  double steer = 0;         // SteeringWheelAngle
  double lastLapTime = 0;   // LapLastLapTime
  double fuel = 0;          // FuelLevel
  double onPitRoad = 0;     // OnPitRoad
  double incidents = 0;     // PlayerCarMyIncidentCount
  double isOnTrack = 0;     // IsOnTrack
  double sessionNum = 0;    // SessionNum
  double sessionTime = 0;   // SessionTime
  double airTemp = 0;       // AirTemp
  double trackTemp = 0;     // TrackTempCrew
  double lapClock = 0;      // LapCurrentLapTime
  double surface = 0;       // PlayerTrackSurface
  double yaw = 0;           // Yaw
  double velX = 0;          // VelocityX
  double velY = 0;          // VelocityY
  double carLeftRight = 0;  // CarLeftRight
  bool hasPath = false;     // both Yaw and VelocityX exist
  bool hasSurface = false;  // PlayerTrackSurface exists
};

// The variable names of a `lapSample`, in field order.
const std::vector<std::string>& lapSampleVars();

// Reads one sample from the shared telemetry record (one telNums call; `buf` is reused between calls).
void readLapSample(lapSample& s, std::vector<double>& buf);

// SubSessionID|TrackID|TrackConfigName|the player's CarScreenName, from the session text.
std::string sessionKey(std::string_view sessionText);

// A lap that has ended, on its way to the lap-end task.
struct lapEnd {
  lapRec lap;
  cloudSession session;  // copy of the session record the lap was driven in
  carTrack where;        // car and track facts of that session
  double fuelNow = 0;    // FuelLevel at the first sample of the next lap
  double official = 0;   // LapLastLapTime seen at the lap's last sample
};

// A finished lap as the track book and the lap consumers receive it.
struct finishedLap {
  cloudLap lap;
  cloudSession session;
  carTrack where;
  bool clean = false;  // valid, not in the pits, no gap longer than 40 m
};

// Lap consumers: called for every finished lap, after the track book, in the order they were added,
// each on the lap-end task (a consumer that does network work starts its own task).
using lapConsumer = std::function<void(const finishedLap&)>;
void addLapConsumer(lapConsumer c);

// How the lap-end wait reads LapLastLapTime and passes the time between tries.
struct lastLapReader {
  std::function<double()> read;
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once the wait is to end with what is known (the program is on its way out); none: never.
  std::function<bool()> hurry = nullptr;
};
// Reads the shared telemetry record and sleeps until the next try or until finishWaitingLaps.
lastLapReader liveLastLap();

// The lap-end rule, shared by every task that times a lap: a LapLastLapTime value `v` is the time of the
// lap that just ended only when it is a time, differs from `before` (the value seen before the line:
// until the simulation publishes the new time it still shows the previous lap's, which may be close to
// this lap's own clock) and, when the lap's own clock `own` is known (above 0), lies within 1.5 s of it.
bool lastLapFits(double v, double before, double own);
// How long a lap's official time is waited for before the lap's own clock stands in.
inline constexpr std::chrono::milliseconds kLastLapWait{6000};

// The lap time to use for `lap`, or -1: waits up to 30 tries of 200 ms (kLastLapWait) for LapLastLapTime
// to fit the lap-end rule against `official` (the value seen at the lap's last sample). When the reader
// says to hurry, the try after that is the last one.
double waitLastLap(const lapRec& lap, double official, const lastLapReader& reader = liveLastLap());

// Completes the trace into a finished lap; nothing when the time is 0 or below, the lap has fewer than
// 40 bins or no bin was written. The lap's bins move into the trace.
std::optional<finishedLap> buildLap(lapRec&& lap, double fuelNow, double time, const cloudSession& session,
                                    const carTrack& where);

// buildLap, then the hand-offs: the track book, then every lap consumer.
void finishLap(lapRec&& lap, double fuelNow, double time, const cloudSession& session, const carTrack& where);

// The whole lap-end task: waitLastLap, then finishLap.
void runLapEnd(lapEnd&& e, const lastLapReader& reader = liveLastLap());

// On the way out: every lap-end task still waiting for its lap's official time reads it once more and
// finishes with what is known (the lap's own clock when the time has not come); laps that end from now
// on do not wait either. The recorder task makes one more pass first (a line crossed just before the
// quit still ends its lap). Returns once every lap-end task has handed its lap on, or false after `wait`.
bool finishWaitingLaps(std::chrono::milliseconds wait);

// The lap-cut table: (session number, lap number) → whether the lap went off track for too long.
void setLapCut(int sessionNum, int lapNum, bool cut);
bool lapCut(int sessionNum, int lapNum);

struct recorderHooks {
  std::function<std::chrono::steady_clock::time_point()> now;      // for "a car was alongside"
  std::function<std::chrono::system_clock::time_point()> wallNow;  // start time of session records
  std::function<void(lapEnd&&)> lapEnded;                          // starts the lap-end task
  // The source is a recording played in a loop: each of its laps (session, session number, lap number)
  // is passed on once, the first time it ends, and not again on later rounds.
  bool recording = false;
};

// Real clocks; each ended lap runs `runLapEnd` on a task of its own; `recording` when the program plays
// a recorded file instead of the games.
recorderHooks liveRecorderHooks();

class recorder {
 public:
  explicit recorder(recorderHooks hooks = liveRecorderHooks());

  // The gate is closed (no connection, no source, or the demo without cloud-demo): forgets the session
  // and drops the lap in progress.
  void gateClosed();

  // Whether the next tick needs the session text (its version differs from the one last seen).
  bool wantsSessionText(uint64_t sessionVersion) const { return !seenVersion_ || *seenVersion_ != sessionVersion; }

  // One tick after the gate: session tracking, lap changes and sampling. `sessionText` is read only when
  // `sessionVersion` differs from the version of the previous tick.
  void tick(const lapSample& sample, uint64_t sessionVersion, std::string_view sessionText);

  // For tests and the benchmark.
  const std::optional<lapRec>& current() const { return lap_; }
  const cloudSession& session() const { return session_; }
  int sessionNum() const { return sessionNum_; }

 private:
  void startLap(const lapSample& s);

  recorderHooks hooks_;
  std::optional<std::string> key_;       // session key, once one was seen
  std::optional<uint64_t> seenVersion_;  // session version of the previous tick
  std::string text_;                     // the session text of that version
  int sessionNum_ = -1;
  cloudSession session_;
  carTrack where_;
  std::optional<lapRec> lap_;
  double lastOfficial_ = 0;  // LapLastLapTime at the previous tick
  int expectBins_ = 1024;    // bins to reserve for a new lap (the last finished lap's count, once known)
  std::set<std::string> ended_;  // with `recording`: the laps already passed on in this run
};

// The gate of the lap tasks: a source is connected, and it is not the demo unless the option cloud-demo
// is set.
bool lapGateOpen();

// One pass of a lap task: with the gate closed `w.gateClosed()`; otherwise one sample through `read`,
// the session text copied into `text` only when `w` wants that session version, and `w.tick`.
template <class Watch, class Sample, class Read>
void gatedPass(Watch& w, Sample& s, std::vector<double>& buf, std::string& text, Read&& read) {
  if (!lapGateOpen()) {
    w.gateClosed();
    return;
  }
  read(s, buf);
  uint64_t version = 0;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    version = t.sessionVersion;
    if (w.wantsSessionText(version)) text = t.sessionText;
  }
  w.tick(s, version, text);
}

// One pass of the live task: the gate, one sample of the shared record, and `rec.tick`. `buf` and
// `text` are the pass's reusable buffers.
void recorderPass(recorder& rec, lapSample& s, std::vector<double>& buf, std::string& text);

// Adds the recorder to the frame passes: 30 passes a second while frames come.
void addLapRecorder();

}  // namespace vt
