#pragma once
// The my-lap watcher: per-lap driving statistics of the player in the current session (share of full
// throttle, braking and coasting, top speed, gear shifts, sector times, gaps to the cars around, time in
// the pits, track temperature and wetness), kept in a table that the race watcher reads.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

struct lapStat {
  double full = 0;   // share of samples with throttle above 0.98
  double brk = 0;    // share of samples with brake above 0.05
  double coast = 0;  // share of samples with throttle and brake both below 0.05
  double vmax = 0;   // m/s
  int shifts = 0;    // changes between two forward gears
  std::optional<std::array<double, 3>> s;  // sector times from the 1/3 and 2/3 points
  double gapA = 0;   // seconds to the car one position ahead at lap end
  double gapB = 0;   // seconds to the car one position behind
  double pitT = 0;   // seconds on pit road
  double track = 0;  // track temperature at lap end
  int wet = 0;       // track wetness level at lap end
};

void to_json(nlohmann::json& j, const lapStat& s);
void fromJSON(const nlohmann::json& j, lapStat& s);

// One tick's values of the variables the watcher reads.
struct myLapSample {
  double lap = 0;           // Lap
  double lapDistPct = 0;    // LapDistPct
  double throttle = 0;      // Throttle
  double brake = 0;         // Brake
  double speed = 0;         // Speed
  double gear = 0;          // Gear
  double sessionTime = 0;   // SessionTime
  double onPitRoad = 0;     // OnPitRoad
  double isOnTrack = 0;     // IsOnTrack
  double sessionNum = 0;    // SessionNum
  double playerCarIdx = 0;  // PlayerCarIdx
  double trackTemp = 0;     // TrackTempCrew
  double trackWetness = 0;  // TrackWetness
};

const std::vector<std::string>& myLapVars();
void readMyLapSample(myLapSample& s, std::vector<double>& buf);

// (GapA, GapB) from the per-car positions and times behind the leader: the cars one position ahead of
// and behind the player. Cars without a position (0) are never a neighbour. (0, 0) when the lists are
// empty or the player is not in them.
std::pair<double, double> lapGaps(const std::vector<double>& positions, const std::vector<double>& f2, int player);

// The statistics of one lap from the table: (copy, found).
std::pair<lapStat, bool> myLapStat(int lap);

// The watcher's counters. Driven one tick at a time by the live task or by tests.
class myLapWatch {
 public:
  // Reads CarIdxPosition and CarIdxF2Time into the two lists (the live one reads the shared record).
  using arraysFn = std::function<void(std::vector<double>& positions, std::vector<double>& f2)>;
  explicit myLapWatch(arraysFn arrays = {});

  // One tick after the gate; `subSession` is the SubSessionID of the session text.
  void tick(const myLapSample& s, std::string_view subSession);

 private:
  arraysFn arrays_;
  std::string sub_;   // session tag parts last seen
  int num_ = 0;
  bool tagged_ = false;
  int lap_ = 0;       // lap being measured
  int count_ = 0;
  int full_ = 0, braking_ = 0, coasting_ = 0, shifts_ = 0;
  double vmax_ = 0, pitT_ = 0;
  double t0_ = 0, t1_ = 0, t2_ = 0;
  double prevGear_ = 0, prevT_ = 0, prevPct_ = 0;
  std::vector<double> pos_, f2_;
};

// One pass of the live task: the gate, one sample, and `w.tick`. The buffers are the pass's own.
struct myLapBuffers {
  std::vector<double> nums;
  std::optional<uint64_t> version;
  std::string sub;
};
void myLapPass(myLapWatch& w, myLapSample& s, myLapBuffers& b);

// Adds the lap statistics to the frame passes: 30 passes a second.
void addMyLapWatcher();

}  // namespace vt
