#pragma once
// Questions the watchers ask: a few named values from the shared telemetry record, and facts about the
// session (car, track, drivers, sessions) from the session-info text. The text helpers read the YAML of
// the session string line by line with fixed patterns; they are no general YAML reader.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

// Car and track of the current session (not written to JSON).
struct carTrack {
  int carId = 0;          // CarID of the driver's block
  int trackId = 0;        // TrackID
  std::string car;        // CarScreenName of the driver's block
  std::string carPath;    // CarPath of the driver's block
  std::string track;      // TrackDisplayName, plus " · " and TrackConfigName when there is one
  double tank = 0;        // DriverCarFuelMaxLtr, times DriverCarMaxFuelPct when that is in (0, 1); litres
  int seriesId = 0;       // SeriesID
  int seasonId = 0;       // SeasonID
  int subsession = 0;     // SubSessionID
  bool official = false;  // Official is exactly "1"
  int carClassId = 0;     // CarClassID of the driver's block
  int numClasses = 0;     // NumCarClasses
};

// The session that laps belong to, as sent to the cloud services.
struct cloudSession {
  std::string id;
  long long started = 0;  // milliseconds since 1970 UTC
  std::string track;
  std::string trackConfig;
  std::string car;
  std::string kind;
  std::string series;
  std::string driver;
  double airTemp = 0;
  double trackTemp = 0;
  std::string game;
  int trackId = 0;
  int carId = 0;
};

// JSON members: id, started, track, car always; the others left out when empty or 0.
void to_json(nlohmann::json& j, const cloudSession& s);
void from_json(const nlohmann::json& j, cloudSession& s);

// ---- queries on the shared telemetry record (each under its read lock for the call) ----

// One number per name, in the same order: reals with their JSON rounding, integers as they are, booleans
// as 1 or 0. A name the current image lacks, a text, an array, a missing value (NaN, past the buffer) and
// everything before the first value buffer give 0.
std::vector<double> telNums(std::initializer_list<std::string_view> names);
std::vector<double> telNums(const std::vector<std::string>& names);
// The same into `out` (resized to the number of names; no allocation once it is large enough).
void telNums(const std::vector<std::string>& names, std::vector<double>& out);

// A fixed list of names resolved to their places in the shared record's variable list once per layout
// (a new layout version or variable list), so that a reader taking them at every pass looks no name up.
// The list of names must outlive it. One per reading thread.
struct Telemetry;
class varSlots {
 public:
  explicit varSlots(const std::vector<std::string>& names) : names_(&names) {}
  const std::vector<std::string>& names() const { return *names_; }
  // Under the read lock: resolves the names again when the layout changed.
  void follow(const Telemetry& t);
  // The position of name k in the variable list, or -1 when the image lacks it.
  int at(size_t k) const { return k < at_.size() ? at_[k] : -1; }
  bool has(size_t k) const { return at(k) >= 0; }

 private:
  const std::vector<std::string>* names_;
  bool resolved_ = false;
  uint64_t layout_ = 0;
  // The list resolved against, held so that a later list cannot take its address unnoticed.
  std::shared_ptr<const void> vars_;
  std::vector<int> at_;
};
// telNums over resolved names.
void telNums(varSlots& names, std::vector<double>& out);

// Whether the current variable list holds `name`.
bool telHas(std::string_view name);

// The session text held by the shared record (empty when none).
std::string sessionYAML();

// ---- session-text helpers (pure functions; callers pass a copy from sessionYAML) ----

// The value of the first line made of optional blanks, `key`, a colon and optional blanks: the rest of the
// line without surrounding white space and then without surrounding double quotes. Empty when none.
std::string yamlField(std::string_view text, std::string_view key);

// The block of the list item whose first line is "- key: value" (after optional blanks, with optional
// trailing blanks): from the end of that line up to the next item of the same list, the next top-level
// section or the end of the text. Empty when no item matches.
std::string listItem(std::string_view text, std::string_view key, std::string_view value);

// The list item "CarIdx: <carIdx>" of the drivers (searched from the "DriverInfo:" line on).
std::string driverBlock(std::string_view text, std::string_view carIdx);
std::string driverBlock(std::string_view text, int carIdx);

// The integer of a text after removing surrounding white space; 0 when it does not parse.
int atoi(std::string_view text);
// The real of the first blank-separated word ("3.70 km" gives 3.7); 0 when empty or not a number.
double atof(std::string_view text);

// Car and track facts of the session text.
carTrack currentCarTrack(std::string_view text);

// The session record of the cloud upload for session number `sessionNum` started at `start`.
cloudSession sessionMeta(std::string_view text, int sessionNum, std::chrono::system_clock::time_point start);

}  // namespace vt
