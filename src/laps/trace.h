#pragma once
// Lap traces: a lap cut into 5 m pieces of track (bins), each holding speed, throttle, brake, gear,
// steering and the lap clock, with the car's path and the incidents of the lap where the data allows.
// `lapRec` builds one while the lap is driven; `buildLap` completes it when the lap has ended. The
// finished trace and lap, and their JSON form, are the data format of telemetry/lapdata.h.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/lapdata.h"

namespace vt {

// x multiplied by 10^n, rounded to the nearest integer (halves away from zero), divided by 10^n.
// NaN, infinities and values too large to carry n decimals come back unchanged.
double round(double x, int n);

inline constexpr int kMaxBin = 4000;     // highest bin index (laps are cut at 20 km)
inline constexpr int kMaxIncidents = 40; // incident pairs kept per lap

struct xyPoint {
  double x = 0, y = 0;
};

// The lap being recorded. Only the recorder touches it until the lap ends, and only the lap-end task
// afterwards, so it has no lock.
struct lapRec {
  int n = 0;
  std::vector<lapBin> bins;
  std::vector<uint8_t> written;  // 1 for each bin that holds a sample (the first write wins)
  double fuel0 = 0;
  double vmax = 0;
  bool pit = false;
  bool bad = false;
  int off = 0;
  bool hasLast = false;
  double lastD = 0, lastT = 0, lastSp = 0;
  std::vector<xyPoint> xy;  // NaN pairs until written
  xyPoint pos, lastPos;
  double pyaw = 0, pvx = 0, pvy = 0, pt = 0;
  bool hasPos = false;
  bool posBad = false;
  double incPrev = 0;
  std::vector<double> incAt;
  std::vector<std::string> incK;
  std::optional<std::chrono::steady_clock::time_point> besideAt;
  uint64_t profileGen = 0;  // the profile generation when the lap began: a lap belongs to that profile

  // Reserves room for `expectBins` bins (and the incident lists) so that recording does not allocate.
  void reserve(int expectBins);

  // One dead-reckoning step from the session time, the yaw and the body velocities.
  void move(double sessionTime, double yaw, double vx, double vy);
  // Puts one sample into the bins.
  void add(double d, double t, double v, double throttle, double brake, double gear, double steer);
  // The closed path of the lap (x list, y list), or nothing. `longestGap` is the longest run of
  // unwritten bins.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> shape(int longestGap) const;

  // The longest run of consecutive unwritten bins.
  int longestGap() const;
  // Fills every unwritten bin: runs between written bins are interpolated value by value, leading bins
  // copy the first written bin, trailing bins the last. Returns false when no bin was written.
  bool fillGaps();

 private:
  void writeBin(int j, double speed, double clock, double f, double throttle, double brake, double gear,
                double steer);
};

}  // namespace vt
