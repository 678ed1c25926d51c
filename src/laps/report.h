#pragma once
// The race report: what the race watcher collected about one race, completed from the session's results
// list with the class results, estimated rating changes, strength of field, pace figures and the field's
// braking points. This is the one JSON form of a report: "races.json", the race notice and the Discord
// post all carry it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "laps/mylap.h"

namespace vt {

struct raceTrack;

// One lap of the player.
struct raceLap {
  int n = 0;          // completed-lap count after this lap
  double time = 0;    // s, 3 decimals
  int pos = 0;        // overall position shortly after the line
  int inc = 0;        // incident points in the lap
  bool pit = false;   // pit road was entered in the lap
  bool cut = false;   // the lap recorder counted it as cut
  double fuel = 0;    // litres used in the lap, 2 decimals
  std::optional<lapStat> stat;  // flattened into the lap's JSON object
};

// One entry of the session's results.
struct raceResult {
  int pos = 0;
  int classPos = 0;  // from 1
  std::string name;
  std::string car;
  std::string cls;
  int classId = 0;
  int ir = 0;
  int laps = 0;
  double best = 0;
  int inc = 0;
  std::string out;
  bool me = false;
  int irChange = 0;
};

// Braking points of one car's best lap.
struct carBrakes {
  std::string name;
  int pos = 0;
  double best = 0;
  bool me = false;
  std::vector<double> d;     // lap distance of each braking point, whole metres
  std::vector<double> vmin;  // minimum speed after each, m/s with 1 decimal
};

// One incident of the player.
struct incEvent {
  int lap = 0;
  double d = 0;
  int pts = 0;
  std::string kind;  // "contact", "light", "loss", "off" or empty
};

struct raceReport {
  std::string game;  // empty for iRacing
  std::string id;
  long long when = 0;  // ms since 1970 UTC
  std::string track;
  int trackId = 0;
  std::string car;
  int carId = 0;
  int seriesId = 0;
  int seasonId = 0;
  int subsession = 0;
  bool official = false;
  int start = 0;
  int finish = 0;
  int field = 0;
  bool multiclass = false;
  int inc = 0;
  double best = 0;
  double fieldBest = 0;
  double avg = 0;
  double consistency = 0;
  int pits = 0;
  double fuelUsed = 0;
  int ir = 0;
  int irChange = 0;
  int sof = 0;
  bool dnf = false;
  std::vector<raceLap> laps;
  std::vector<raceResult> results;
  std::vector<carBrakes> brakes;
  std::vector<incEvent> incidents;
  double trackLen = 0;
  bool posted = false;
};

void to_json(nlohmann::json& j, const raceLap& l);
void to_json(nlohmann::json& j, const raceResult& r);
void to_json(nlohmann::json& j, const carBrakes& b);
void to_json(nlohmann::json& j, const incEvent& e);
void to_json(nlohmann::json& j, const raceReport& r);
// Lenient decoding (members of the wrong type are skipped).
void fromJSON(const nlohmann::json& j, raceLap& l);
void fromJSON(const nlohmann::json& j, raceResult& r);
void fromJSON(const nlohmann::json& j, carBrakes& b);
void fromJSON(const nlohmann::json& j, incEvent& e);
void fromJSON(const nlohmann::json& j, raceReport& r);

// The results list of session `sessionNum` in the session text, in the order of the text (empty when the
// session has none).
std::vector<raceResult> sessionResults(std::string_view text, int sessionNum);

// The estimated rating change of every entry of a results list, in its order. Entries without a rating
// (0 or below) are left out of the estimate and get 0; the others are ranked among themselves by
// `positions`.
std::vector<int> irChanges(const std::vector<int>& ratings, const std::vector<int>& positions,
                           const std::vector<bool>& started);

// The strength of field of the ratings above 0 (0 when there is none).
int strengthOfField(const std::vector<int>& ratings);

// The number of driver entries of the session text.
int listDrivers(std::string_view text);

// The report of a race the watcher followed, completed from the session text.
raceReport buildReport(std::string_view text, const raceTrack& race, bool dnf);

}  // namespace vt
