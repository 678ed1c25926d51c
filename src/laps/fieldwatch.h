#pragma once
// The field watcher: twenty times a second it samples every car's lap, lap fraction, last lap time and
// pit-road flag, builds a speed profile of each car's lap in 10 m pieces, and keeps the profile of each
// car's fastest valid lap. When a race report is built, the braking-point finder runs over the best-lap
// profiles of the leading cars, the player and the player's neighbours in the results.
//
// The table is driven one tick at a time (`fieldTick`) by the live task or by tests and the benchmark.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "laps/report.h"

namespace vt {

// One car's profiles.
struct carLapProf {
  int lap = -1;               // the car's lap being profiled (-1: none yet)
  std::vector<float> v;       // speed per 10 m piece of the current lap, 0 where not measured
  bool valid = false;         // the current lap has not touched pit road
  double lastPct = 0, lastT = 0;
  std::vector<float> pendV;   // the lap just finished, waiting for its lap time (when hasPend)
  bool hasPend = false;
  double pendAt = 0;
  double best = 0;            // best lap time seen (0: none)
  std::vector<float> bestV;   // the profile of that lap (when hasBest)
  bool hasBest = false;
  bool present = false;       // the car is in the table
};

// The arrays one tick reads, in the order of `fieldVars()`.
const std::vector<std::string>& fieldVars();  // CarIdxLapDistPct, CarIdxLap, CarIdxLastLapTime, CarIdxOnPitRoad

// What identifies the session the table belongs to.
struct fieldTag {
  std::string subsession;  // SubSessionID
  int sessionNum = 0;      // SessionNum
  std::string trackId;     // TrackID
  bool operator==(const fieldTag&) const = default;
};

// The field table: the session's tag, the track length and the cars' profiles, by car index.
struct fieldTable {
  bool tagged = false;
  fieldTag tag;
  double length = 0;  // m
  std::vector<carLapProf> cars;
};

// The field lock and the one table of the process.
std::mutex& fieldMu();
fieldTable& fieldLocked();

// One tick over a table (the caller holds its lock when it is the shared one). `arrays` holds the four
// lists of fieldVars (any may be shorter than the others or empty); `now` is SessionTime; `length` is
// read only when the tag changes.
void fieldTick(fieldTable& t, const fieldTag& tag, double length, const std::vector<std::vector<double>>& arrays,
               double now);

// Metres from the session text's TrackLength ("3.60 km", "2.50 mi"); 0 when empty.
double trackLength(std::string_view text);

// The braking points of one lap's profile: (lap distances in whole metres, minimum speeds to 0.1 m/s).
std::pair<std::vector<double>, std::vector<double>> brakePoints(const std::vector<float>& v);

// The braking points of the cars worth showing for a results list (the top five, the player and the
// player's neighbours), from the shared table under its lock.
std::vector<carBrakes> fieldBrakes(std::string_view text, const std::vector<raceResult>& results);
// The same over a given table (the caller holds its lock when it is the shared one).
std::vector<carBrakes> fieldBrakesIn(const fieldTable& t, std::string_view text, const std::vector<raceResult>& results);

// Reusable buffers of one live pass.
struct fieldBuffers {
  std::vector<std::vector<double>> arrays;
  std::vector<double> nums;
  std::optional<uint64_t> version;
  std::string text;
  std::string subsession, trackId;
  double length = 0;
};
// One pass of the live task: the gate, the arrays and the tick under the field lock.
void fieldPass(fieldBuffers& b);

// Adds the field table to the frame passes: a pass every 50 ms.
void addFieldWatcher();

}  // namespace vt
