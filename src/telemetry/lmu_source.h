#pragma once
// Le Mans Ultimate: its one shared-memory block (session scoring for every car, full telemetry for each
// car's physics) converted into frames of a synthesised telemetry image with iRacing's names and units,
// for the whole field and, in detail, for the player's car; plus a session-info text built from the block.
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
// The same into `out`, which keeps its storage.
void lmuModelNameInto(std::string& out, std::string_view vehicle);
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
  const demoVar* ref(const char* name) const { return img_.find(name); }

  // The steps of a conversion, in order. Reading the block: the vehicle identifier of each telemetry
  // record (returns the player's record, -1 when the block names none), every scoring entry (returns the
  // player's slot, -1 when none), the car indices of the image (returns the player's, -1 when none) and
  // the places within each class.
  int readTelemetryIds(pageBytes b);
  void readEntry(pageBytes b, int slot, lmuCar& c) const;
  int readEntries(pageBytes b);
  int placeCars(int player);
  void rankInClasses();
  // The session text, written when something it shows changed (`player` is the player's car index): the
  // weekend and session, the player's car, and each driver by car index.
  void writeSession(pageBytes b, int player, int playerTel, double lapLen, int sessNum);
  void writeWeekend(pageBytes b, double lapLen, int sessNum);
  void writeDriverCar(pageBytes b, int player, int playerTel);
  void writeDriver(pageBytes b, int idx, int player);
  // The frame: session state, flags and weather; every car's place on track; the player's lap; and from
  // the player's telemetry record at `t`: driving, car settings, impacts, tyres (returns how many are off
  // the track) and place in the world.
  void writeSessionState(pageBytes b, double now, int sessNum, int player);
  void writeCars(pageBytes b, double lapLen);
  void writePlayerLap(const lmuCar& mine, double lapLen, double now);
  void writePlayerTelemetry(pageBytes b, size_t t, int player);
  void writeDriving(pageBytes b, size_t t, int player);
  void writeCarSettings(pageBytes b, size_t t);
  void countImpacts(pageBytes b, size_t t);
  int writeTyres(pageBytes b, size_t t);
  void writePlace(pageBytes b, size_t t, int player);

  irImage img_;
  std::array<lmuCar, kLMUMaxRecords> cars_;      // every scoring entry, by slot
  std::array<int, kLMUMaxRecords> classOf_{};
  std::array<int, kLMUMaxCars> shown_{};          // car index in the image → scoring slot
  std::array<uint64_t, kLMUMaxRecords> telIds_{};  // vehicle identifier << 32 | record, sorted
  int telCount_ = 0;                              // telemetry records read
  int all_ = 0;                                   // entries read
  int n_ = 0;                                     // entries shown in the image
  bool haveCounters_ = false;
  uint64_t sessionET_ = 0, elapsed_ = 0;          // the game's clocks last seen, as bits
  std::string track_, keyBuf_, sessKey_;
  sessionText sessText_;
  std::string model_, safeModel_, driver_;  // reused for each driver of the session text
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
  ~lmuSource() override { Close(); }

  // Errors: "Le Mans Ultimate is not running (or Enable Plugins is off)", "could not map Le Mans Ultimate
  // memory".
  std::string Open() override;
  void Close() override;
  std::span<const uint8_t> Mem() const override { return mem_; }
  std::string Name() const override { return "lmu"; }
  // Waits for the next converted frame, at most half of `d`.
  void Wait(std::chrono::milliseconds d) override { loop_.waitFrame(d / 2); }

 private:
  bool look();

  std::string name_;
  lmuConverter conv_;
  std::span<const uint8_t> mem_;
  platform::sharedView view_;
  std::vector<uint8_t> snap_;
  pageLoop loop_;  // last: its thread ends before the members it reads go
};

}  // namespace vt
