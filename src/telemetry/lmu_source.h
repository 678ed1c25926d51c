#pragma once
// Le Mans Ultimate: its one shared-memory block (session scoring for every car, full telemetry for each
// car's physics) converted into frames of a synthesised telemetry image with iRacing's names and units,
// for the whole field and, in detail, for the player's car; plus a session-info text built from the block.
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm.h"
#include "platform/wake.h"
#include "telemetry/pagebytes.h"
#include "telemetry/source.h"
#include "telemetry/writer.h"

namespace vt {

inline constexpr const char* kLMUName = "LMU_Data";
inline constexpr const char* kLMULocalName = "Local\\LMU_Data";
inline constexpr size_t kLMUBlockSize = 324820;
inline constexpr size_t kLMUEntryOff = 2192;
inline constexpr size_t kLMUEntrySize = 584;
inline constexpr size_t kLMUTelCountOff = 128464;
inline constexpr size_t kLMUTelOff = 128468;
inline constexpr size_t kLMUTelSize = 1888;
inline constexpr int kLMUMaxRecords = 104;
inline constexpr int kLMUMaxCars = 64;

struct lmuVec {
  double x = 0, y = 0, z = 0;
};

// One scoring entry of a frame.
struct lmuCar {
  int slot = 0;     // index of its scoring record
  int idx = 0;      // its car index in the image, -1 when the image has no place for it
  int32_t id = 0;   // vehicle identifier
  std::string name, vehicle, cls, num;
  int place = 0, classPlace = 0, laps = 0;
  double lapDist = 0, est = 0, behind = 0, last = 0, best = 0, lapStart = 0, estLap = 0;
  bool inPits = false, garage = false, player = false;
  int control = 0;
  int flag = 0;
  bool yellow = false;
  int tel = -1;  // index of its telemetry record, -1 when none
  lmuVec pos;
};

// The car number from a vehicle name's "#7" mark (the first "#", blanks, then one to three digits); empty
// when there is none.
std::string lmuCarNumber(std::string_view vehicle);
// The vehicle name without that mark, trimmed.
std::string lmuModelName(std::string_view vehicle);
// The colour of a car class, by the first rule its lower-cased name matches.
const char* lmuClassColor(std::string_view cls);
// The spotter value: cars beside the player in its own frame of reference (rows r1..r3 of its orientation).
int lmuSpotter(const lmuCar* cars, int n, int player, const lmuVec& pos, const lmuVec& r1, const lmuVec& r2,
               const lmuVec& r3);

// The conversion itself, apart from the mapped block (tests and benchmarks feed it copies).
class lmuConverter {
 public:
  lmuConverter();
  lmuConverter(const lmuConverter&) = delete;
  lmuConverter& operator=(const lmuConverter&) = delete;

  // Converts one copy of the block into a frame; false, with the image marked not connected, when there is
  // none (a block shorter than its fields, no scoring entries, or no lap length).
  bool convert(pageBytes block);

  irImage& image() { return img_; }
  const irImage& image() const { return img_; }
  int impacts() const { return impacts_; }
  // The number of cars the last conversion put in the image, and the entry shown at a car index.
  int carCount() const { return n_; }
  const lmuCar& car(int idx) const { return cars_[shown_[idx]]; }

  // Whether the block shows a session that gives frames (scoring entries and a lap length).
  static bool inSession(pageBytes block);
  // Whether the game wrote the block since the last call: its session clock (the scoring's current time)
  // or the player's telemetry clock (elapsed time of the player's record, else the first record) moved.
  // The first call only takes them as the starting point.
  bool countersMoved(pageBytes block);

 private:
  struct tyreRefs {
    const demoVar *tempCL, *tempCM, *tempCR, *wearL, *wearM, *wearR, *cold, *line, *pressure, *brakeTemp;
  };
  const demoVar* ref(const char* name) const { return img_.find(name); }
  void writeSession(pageBytes b, int player, int playerTel, double lapLen, int sessNum);

  irImage img_;
  std::array<lmuCar, kLMUMaxRecords> cars_;      // every scoring entry, by slot
  std::array<int, kLMUMaxRecords> classOf_{};
  std::array<int, kLMUMaxCars> shown_{};          // car index in the image → scoring slot
  int all_ = 0;                                   // entries read
  int n_ = 0;                                     // entries shown in the image
  bool haveCounters_ = false;
  uint64_t sessionET_ = 0, elapsed_ = 0;          // the game's clocks last seen, as bits
  std::string track_, keyBuf_, sessKey_;
  int sessNum_ = 0;
  bool haveSessNum_ = false;
  double impactET_ = 0;
  bool impactBase_ = false;  // the impact time of the first frame of a session is only a starting point
  int impacts_ = 0;

  const demoVar *sessionTime_, *sessionTick_, *sessionNum_, *sessionState_, *timeRemain_, *lapsTotal_, *lapsRemain_,
      *timeOfDay_, *airTemp_, *trackTemp_, *precip_, *wetness_, *sessionFlags_, *playerIdx_, *onTrack_, *playerPos_,
      *playerClassPos_, *onPitRoad_, *lap_, *lapCompleted_, *lapDist_, *lapDistPct_, *lapCurrent_, *lapLast_,
      *lapBest_, *speed_, *velX_, *velY_, *longAccel_, *latAccel_, *yawRate_, *rpm_, *gear_, *throttle_, *brake_,
      *clutch_, *steer_, *fuel_, *fuelPct_, *waterTemp_, *oilTemp_, *delta_, *deltaOK_, *absActive_, *ers_,
      *compound_, *tc_, *tcMax_, *abs_, *absMax_, *engineMap_, *engineMapMax_, *brakeBias_, *virtualEnergy_,
      *engineWarnings_, *drs_, *myIncidents_, *teamIncidents_, *surface_, *lat_, *lon_, *yaw_, *carLeftRight_;
  const demoVar *cLap_, *cLapDone_, *cLapPct_, *cPos_, *cClassPos_, *cEst_, *cF2_, *cLast_, *cBest_, *cPit_,
      *cSurface_, *cGear_, *cRPM_, *cCompound_;
  std::array<tyreRefs, 4> tyres_{};
};

// The source: maps the block, takes a consistent copy about 60 times a second and converts it.
class lmuSource final : public Source {
 public:
  // `name`: the block's mapping name; empty for the game's own ("LMU_Data", else "Local\LMU_Data").
  explicit lmuSource(std::string name = {}) : name_(std::move(name)) {}
  ~lmuSource() override;

  // Errors: "Le Mans Ultimate is not running (or Enable Plugins is off)", "could not map Le Mans Ultimate
  // memory".
  std::string Open() override;
  void Close() override;
  std::span<const uint8_t> Mem() const override { return mem_; }
  std::string Name() const override { return "lmu"; }
  void Wait(std::chrono::milliseconds d) override;

 private:
  void update();
  void run();

  std::string name_;
  std::mutex mu_;
  lmuConverter conv_;
  std::span<const uint8_t> mem_;
  platform::sharedView view_;
  std::string viewName_;
  std::vector<uint8_t> snap_;
  platform::wakeFifo wake_;
  std::chrono::steady_clock::time_point lastCheck_{};
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t frames_ = 0;
  uint64_t waited_ = 0;  // frames_ when Wait last returned
  std::thread task_;
};

}  // namespace vt
