#pragma once
// Facts about the session (car, track, drivers, sessions) read from the session-info text that every
// source publishes. The helpers read the YAML of the session string line by line with fixed patterns;
// they are no general YAML reader, and they are pure functions of the text they are given.
#include <chrono>
#include <string>
#include <string_view>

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

// ---- session-text helpers (pure functions; callers pass a copy of the session text) ----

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

// The session record of the cloud upload for session number `sessionNum` started at `start`, in `game`
// (the key of the source that published the text).
cloudSession sessionMeta(std::string_view text, int sessionNum, std::chrono::system_clock::time_point start,
                         std::string_view game);

}  // namespace vt
