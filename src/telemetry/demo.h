#pragma once
// The demo race: a 20-car race on an invented 3,602 m circuit, computed live at 60 frames per second and
// written into a telemetry image, so that the whole program runs without a simulation installed.
//
// The race can also be advanced by hand (prepare, then step) without the real-time frame task; tests and
// benchmarks drive it that way.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/source.h"
#include "telemetry/writer.h"

namespace vt {

inline constexpr int kDemoCars = 20;
inline constexpr int kDemoPlayer = 7;
inline constexpr int kDemoLap = 3602;           // metres; one track sample per metre
inline constexpr double kDemoRefLap = 98.214;   // seconds of the reference lap
inline constexpr int kDemoSessionArea = 65536;  // bytes of the demo image's session-text area
inline constexpr int kDemoFps = 60;

struct demoCar {
  double pace = 1;      // pace factor, lower is faster
  double dist = 0;      // metres driven since the start, all laps
  double lapStart = 0;  // simulated time the current lap began
  double last = 0;      // last lap time, s
  double bst = 0;       // best lap time, s
  std::string name;
  int num = 0;          // car number
  int ir = 0;           // rating
  char lic = 'R';       // licence letter
  std::string licColor;
};

// The circuit's centre line: kDemoLap samples one metre apart along a closed Catmull-Rom loop through the
// control points, scaled so that the lap is exactly kDemoLap metres.
struct demoLine {
  std::vector<double> x, y;
  double rawLength = 0;  // length of the loop before scaling, m
};
demoLine demoGeometry();

// Everything the race needs per metre of the lap.
struct demoTrack {
  demoLine line;
  std::vector<double> head;   // heading, radians
  std::vector<double> kappa;  // curvature, 1/m (smoothed)
  std::vector<double> prof;   // target speed of the scaled profile, m/s
  std::vector<double> tBest;  // time from the line to each metre on the reference lap, s
  double vmax = 0;            // top speed of the scaled profile, m/s

  // Target speed at a distance (any number of laps).
  double speedAt(double d) const;
};
demoTrack buildTrack();

// The metre index (0 to kDemoLap - 1) of a distance of any number of laps.
int demoMetre(double d);

// Race positions (1 = leader) by distance, largest first; equal distances keep index order.
std::array<int, kDemoCars> demoPositions(const std::array<demoCar, kDemoCars>& cars);

// The weather of a 10-minute cycle at simulated time t: precipitation (0 to 0.4), track wetness (1 dry to
// 5) and the steward's wet declaration.
struct demoWeather {
  double precip = 0;
  int wetness = 1;
  bool declared = false;
};
demoWeather demoWeatherAt(double t);

// The variables the demo car publishes: the demo table without what an MX-5 lacks (drag reduction and
// push-to-pass), so that no display shows them for it.
std::vector<demoVar> demoCarVars();

// The spotter value for the player: cars within 4.5 m (around the lap) count as left when their index
// is even, right when odd. 1 clear, 2 left, 3 right, 4 both, 5 two or more left, 6 two or more right.
int demoCarLeftRight(const std::array<demoCar, kDemoCars>& cars, int player);

// The session-info text of the demo race for this field: a race of `raceLaps` laps (unlimited when 0),
// with `results` (the lines of the race session's results, or empty) under the race session.
std::string demoSessionText(const std::array<demoCar, kDemoCars>& cars, int raceLaps = 20,
                            const std::string& results = "");

class demoSource : public Source {
 public:
  demoSource() = default;
  ~demoSource() override;
  demoSource(const demoSource&) = delete;
  demoSource& operator=(const demoSource&) = delete;

  // Source: Open builds the race and starts its clock (never fails); Wait writes the next frame when it
  // is due (60 a second) and returns then, at once when step() wrote one since the last return, or after
  // the given time when no frame falls due before; after Close no more frames are written (the image
  // stays readable).
  void Close() override;
  std::span<const uint8_t> Mem() const override;
  std::string Name() const override { return "demo"; }
  std::string Open() override;
  void Wait(std::chrono::milliseconds d) override;

  // A race that ends: the chequered flag falls when the leader has completed `laps` more laps (counted
  // from the start of the demo); each car then finishes at its next line, drives a slow cool-down lap
  // and stops in its pit stall, and when all have finished, the cool-down begins. The session text then
  // carries the race's results. 0 (the default): a race of unlimited laps that never ends. Takes effect
  // at the next prepare (Open takes the option demo-laps).
  void setRaceLaps(int laps) { raceLaps_ = laps > 0 ? laps : 0; }

  // Builds the track, the field and the image and writes the session text, without starting the task.
  void prepare();
  // Advances the race by `dt` simulated seconds and writes one frame (takes the source's lock).
  void step(double dt);

  // Read-only views of the race state, for tests and benchmarks (not while the frame task runs).
  const demoTrack& track() const { return trk_; }
  const std::array<demoCar, kDemoCars>& cars() const { return cars_; }
  double simTime() const { return t_; }
  double fuel() const { return fuel_; }
  const irImage& image() const { return img_; }

 private:
  // One frame: the field moves, the flag is taken, the player drives, and the image is written.
  void stepLocked(double dt);
  double uniform();  // the generator's next value in [0, 1)

  // What the player's car does in a frame.
  struct playerDrive {
    double throttle = 0, brake = 0, v = 0, rpm = 0, kappa = 0, load = 0;
    int gear = 0;
    bool parked = false;  // stopped in its stall after the race
  };
  // Moves every car; the cars that crossed the line go into `crossed` (their count is returned).
  int moveField(double dt, std::array<int, kDemoCars>& crossed);
  // The chequered flag and the finishers among the cars that crossed the line.
  void takeFlag(std::array<int, kDemoCars>& crossed, int nCrossed);
  // The player's pedals, fuel, speed, gear, engine speed and steering.
  playerDrive drivePlayer(double dt);
  // The distance where a finished car stops (its stall on the cool-down lap), infinity while it races.
  double stallAt(int i) const;
  bool parked(int i) const;
  // The reference lap's time from the start to a distance of any number of laps.
  double raceTime(double dist) const;
  // The frame's values: the session and the player's car, every car index, the tyres.
  void writePlayer(const playerDrive& d, const std::array<int, kDemoCars>& pos);
  void writeField(const std::array<int, kDemoCars>& pos);
  void writeTyres(double brake);
  void set(std::string_view name, double value);

  mutable std::mutex mu_;
  irImage img_;
  std::span<const uint8_t> mem_;
  double t_ = 0;
  std::array<demoCar, kDemoCars> cars_;
  demoTrack trk_;
  double fuel_ = 0, lapFuel_ = 0;
  double steer_ = 0;
  std::mt19937 rng_;
  double lapF_ = 1, tgtF_ = 1;

  // The race's end (with a race length).
  int raceLaps_ = 0;     // laps after the start until the chequered flag; 0: endless
  int totalLaps_ = 0;    // the race's length in completed laps of the leader; 0: unlimited
  int state_ = 4;        // SessionState: 4 racing, 5 chequered flag, 6 cool-down
  std::array<int, kDemoCars> finishLaps_{};  // completed laps when the car finished; 0: running
  std::array<int, kDemoCars> order_{};       // the cars that finished, in finishing order
  int finished_ = 0;
  std::string resultsText() const;
  std::array<int, kDemoCars> racePositions() const;

  // The variables a frame writes, in the order the frame writes them: looked up by name in the first
  // frame of an image and reused after. Each entry keeps the name (the literal's address) it was found
  // for, so a different name at that place is looked up again.
  struct frameSlot {
    const char* name = nullptr;
    const demoVar* var = nullptr;
  };
  std::vector<frameSlot> slots_;
  size_t slotAt_ = 0;
  const demoVar* slot(std::string_view name);

  // The frames written by Wait.
  std::condition_variable cv_;
  bool open_ = false;
  bool stop_ = false;
  double dt_ = 0;                                 // simulated seconds per frame
  std::chrono::steady_clock::time_point start_{};  // frame n is due at start_ + n/60 s
  int64_t due_ = 0;                                // frames written since start_
  uint64_t frames_ = 0;                            // frames written (by Wait or step)
  uint64_t waited_ = 0;                            // frames_ when Wait last returned
};

}  // namespace vt
