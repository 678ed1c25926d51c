#pragma once
// The lap-trace data format: a finished lap as the lap book, the lap stores and the community receive
// it, with its trace (the lap cut into 5 m pieces of track, bins, each holding speed, throttle, brake,
// gear, steering and the lap clock, with the car's path and the incidents of the lap where the data
// allows), and the JSON form both sides read and write. The recorder that builds a trace while the lap
// is driven lives with the laps (laps/trace.h).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

inline constexpr int kBinLen = 5;  // metres per bin

// The six values of a bin: speed, throttle, brake, gear, steering, lap clock at the bin start.
using lapBin = std::array<double, 6>;
inline constexpr lapBin kUnwrittenBin = {-1, 0, 0, 0, 0, 0};

struct lapTrace {
  int bin = kBinLen;
  std::vector<lapBin> d;
  std::vector<double> x, y;          // the closed path, one point per bin (empty when there is none)
  std::vector<double> inc;           // pairs: lap distance (whole metres), incident points added
  std::vector<std::string> incK;     // "contact", "light", "off" or "loss", one per pair
};

// One finished lap as the services receive it.
struct cloudLap {
  std::string id;
  int n = 0;
  double time = 0;
  bool valid = false;
  double fuel = 0;
  double vmax = 0;
  std::optional<std::array<double, 3>> sectors;
  bool pit = false;
  int inc = 0;
  std::optional<lapTrace> trace;
};

// The JSON form: members left out when they hold nothing (no fuel, no path, ...); reading takes what is
// there and leaves the rest at its default.
void to_json(nlohmann::json& j, const lapTrace& t);
void from_json(const nlohmann::json& j, lapTrace& t);
void to_json(nlohmann::json& j, const cloudLap& l);
void from_json(const nlohmann::json& j, cloudLap& l);

}  // namespace vt
