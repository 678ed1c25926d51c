#pragma once
// Assetto Corsa and Assetto Corsa Competizione: their three shared-memory pages (physics, graphics,
// static) converted into frames of a synthesised telemetry image with iRacing's names and units, plus a
// session-info text. One implementation serves both games; ACC offers more fields (the other cars'
// positions, gaps, electronics, weather).
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "platform/shm.h"
#include "telemetry/image_refs.h"
#include "telemetry/page_loop.h"
#include "telemetry/pagebytes.h"
#include "telemetry/session_text.h"
#include "telemetry/source.h"

namespace vt {

inline constexpr const char* kACPhysicsName = "Local\\acpmf_physics";
inline constexpr const char* kACGraphicsName = "Local\\acpmf_graphics";
inline constexpr const char* kACStaticName = "Local\\acpmf_static";

// The bytes a page must have before a frame is converted from it: the end of the last field read.
inline constexpr size_t acPhysicsMin(bool acc) { return acc ? 716 : 600; }
inline constexpr size_t acGraphicsMin(bool acc) { return acc ? 1588 : 300; }
inline constexpr size_t kACStaticMin = 600;
inline constexpr int kACMaxCars = 60;
inline constexpr int kACPathPoints = 1000;

// The nearest learnt racing-line point within 30 m, found through a grid of 30 m cells so that a frame with
// sixty cars does not measure a thousand points per car.
class racingLine {
 public:
  racingLine();
  void clear();
  // Stores the position of point i (0 to 999) and marks it learnt.
  void set(int i, double x, double z);
  bool learnt(int i) const { return ok_[i]; }
  // (index + 0.5) / 1000 of the nearest learnt point, or -1 when none is within 30 m.
  double pctAt(double x, double z) const;
  // The same by measuring every point (the reference the grid must agree with).
  double pctAtSlow(double x, double z) const;

 private:
  static constexpr int kBuckets = 2048;
  static int bucket(int cx, int cz);
  static int cellOf(double v);
  std::array<double, kACPathPoints> x_{}, z_{};
  std::array<bool, kACPathPoints> ok_{};
  std::array<int, kACPathPoints> next_{};   // next point in the same bucket, -1 at the end
  std::array<int, kACPathPoints> where_{};  // the bucket a learnt point is in
  std::array<int, kBuckets> head_{};
};

// One car of a frame: its identifier (ACC) and position on the ground plane.
struct acCar {
  int id = 0;
  double x = 0, z = 0;
};

// The spotter value from the player's heading: 1 clear, 2 one left, 3 one right, 4 both sides, 5 two or
// more left, 6 two or more right.
int acSpotter(const acCar* cars, int n, int player, double fx, double fz);

// The conversion itself, apart from the mapped pages (tests and benchmarks feed it page copies).
class acConverter {
 public:
  explicit acConverter(bool acc);
  acConverter(const acConverter&) = delete;
  acConverter& operator=(const acConverter&) = delete;

  // Converts one set of page copies into a frame. `now` is a steady time in seconds. Returns false, with
  // the image marked not connected, when there is no frame: a page shorter than its fields, or a game
  // neither live nor paused.
  bool convert(pageBytes physics, pageBytes graphics, pageBytes statics, double now);

  // Whether the pages show a session that gives frames: every page long enough for its fields, and the
  // game live or paused.
  bool inSession(pageBytes physics, pageBytes graphics, pageBytes statics) const;
  // Whether the game wrote its pages since the last call: the packet number at the start of the physics
  // page or of the graphics page moved. The first call only takes them as the starting point.
  bool countersMoved(pageBytes physics, pageBytes graphics);

  irImage& image() { return img_; }
  const irImage& image() const { return img_; }
  bool acc() const { return acc_; }
  double lapLength() const { return lapLen_; }
  const racingLine& line() const { return line_; }

 private:
  // What a frame tells of the player's lap (the graphics page).
  struct lapFacts {
    int32_t laps = 0, position = 0;
    double pct = 0;       // the game's place on the lap
    double pctShown = 0;  // the same, 0 when the game gives none
    double dist = 0, best = -1, last = -1;
    bool inPitBox = false, inPitLane = false;
  };
  const demoVar* ref(const char* name) const;

  // The steps of a conversion, in order: the player's lap; the lap length learnt from it; the cars on
  // track (returns how many, with the player's entry in `player`); the racing line and heading learnt
  // from the player's place; the session text when something it shows changed; then the frame.
  lapFacts readLap(pageBytes graphics) const;
  void learnLapLength(pageBytes statics, const lapFacts& lap);
  int readCars(pageBytes graphics, int& player);
  void learnPlace(double x, double z, double pct);
  void writeSession(pageBytes graphics, pageBytes statics, int entries, int player);
  void writeSessionState(pageBytes physics, pageBytes graphics, int32_t laps);
  void writePlayer(pageBytes physics, pageBytes graphics, pageBytes statics, const lapFacts& lap, int player);
  void writeAccFacts(pageBytes physics, pageBytes graphics, const lapFacts& lap, int entries, int player);
  void writeTyres(pageBytes physics);
  void writeCars(pageBytes physics, const lapFacts& lap, int entries, int player);

  bool acc_;
  irImage img_;
  std::string sessKey_, keyBuf_;
  std::string track_, config_, car_, first_, last_;  // reused for the texts read each frame
  sessionText sessText_;
  std::string me_, pretty_;  // reused for the session text
  double lapLen_ = 0;
  bool lapLenGuess_ = false;  // estimated from part of a lap, replaced by the first full lap
  double lapDist0_ = 0;
  int lastLaps_ = -1;
  bool lapStartSeen_ = false;  // lapDist0_ is where a lap began (not where the source first looked)
  racingLine line_;
  double prevX_ = 0, prevZ_ = 0, fwdX_ = 1, fwdZ_ = 0;
  bool haveT0_ = false;
  double t0_ = 0;
  std::array<acCar, kACMaxCars> cars_{};
  bool haveCounters_ = false;
  int32_t physicsPacket_ = 0, graphicsPacket_ = 0;

  // Variables looked up once.
  const demoVar *sessionTime_, *sessionTick_, *sessionNum_, *sessionState_, *sessionFlags_, *timeRemain_,
      *lapsTotal_, *lapsRemain_, *airTemp_, *trackTemp_, *playerIdx_, *playerPos_, *playerClassPos_, *onPitRoad_,
      *lap_, *lapCompleted_, *lapDistPct_, *lapDist_, *lapCurrent_, *lapLast_, *lapBest_, *speed_, *rpm_, *gear_,
      *throttle_, *brake_, *clutch_, *steer_, *fuel_, *fuelPct_, *longAccel_, *latAccel_, *yawRate_, *velX_, *velY_,
      *engineWarnings_, *drs_, *ers_, *surface_, *onTrack_, *lat_, *lon_, *yaw_, *delta_, *deltaOK_, *lapValid_,
      *fuelPerLap_, *gapAhead_, *gapBehind_, *tc_, *tc2_, *abs_, *engineMap_, *brakeBias_, *precip_, *wetness_,
      *timeOfDay_, *waterTemp_, *absActive_, *carLeftRight_;
  const demoVar *cLapPct_, *cEst_, *cSurface_, *cPos_, *cClassPos_, *cLap_, *cLapDone_, *cLast_, *cBest_, *cPit_,
      *cGear_, *cRPM_;
  std::array<tyreRefs, 4> tyres_{};
};

// The mapping names of the three pages.
struct acPageNames {
  std::string physics = kACPhysicsName, graphics = kACGraphicsName, statics = kACStaticName;
};

// The source: maps the pages, looks at them about 60 times a second and converts each update the game
// made.
class acSource final : public Source {
 public:
  explicit acSource(bool acc, acPageNames names = {}) : names_(std::move(names)), conv_(acc) {}
  ~acSource() override { Close(); }

  // Errors: "Assetto Corsa is not running", "could not map Assetto Corsa memory".
  std::string Open() override;
  void Close() override;
  std::span<const uint8_t> Mem() const override { return mem_; }
  std::string Name() const override { return conv_.acc() ? "acc" : "ac"; }
  // Waits for the next converted frame, at most half of `d`.
  void Wait(std::chrono::milliseconds d) override { loop_.waitFrame(d / 2); }

 private:
  bool look();
  void unmap();

  acPageNames names_;
  acConverter conv_;
  std::span<const uint8_t> mem_;
  std::array<platform::sharedView, 3> views_{};  // physics, graphics, static
  std::array<std::vector<uint8_t>, 3> snaps_;
  pageLoop loop_;  // last: its thread ends before the members it reads go
};

}  // namespace vt
