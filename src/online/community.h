#pragma once
// The community: the active profile's community settings ("community.json", through secret storage), the
// community identity (a registration of its own, or the product account's token when signed in), the
// automatic sharing of best laps and track layouts, DRINKS mode (an administrator's guests drive on this
// PC under their own names), and the community routes of the local server, which relay the community's
// pages, share and install setups, and fetch track layouts.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

class Router;
struct carTrack;
struct cloudLap;

struct commConfig {
  std::string url;
  std::string alias;
  bool shareTimes = false;
  bool shareTraces = false;
  bool shareReports = false;
  std::string nameKind;
  std::string userID;
  std::string token;
  int shared = 0;
  std::string lastErr;
  bool anonymous = false;
  std::string deleteAfter;
  bool asked = false;
  bool noMaps = false;
  bool noLive = false;
  bool friday = false;
  std::string guest;
  bool guestAuto = false;
  std::vector<std::string> guests;
  // Ids of the race reports the community server confirmed it holds (newest last, bounded): only these
  // count as shared when DeleteAfter removes old reports from this PC.
  std::vector<std::string> reportsShared;
};

void to_json(nlohmann::json& j, const commConfig& c);
void fromJSON(const nlohmann::json& j, commConfig& c);

// What the community needs of the setups library and the race journal, handed over by src/app at
// start-up (before the workers start). Until then there is no setups folder, a car's name is its setups
// folder, and no report is removed.
struct communityHooks {
  // The game's setups folder, empty when there is none.
  std::function<std::string()> setupsRoot;
  // A car's name by its setups folder.
  std::function<std::string(const std::string& folder)> carName;
  // Removes the stored race reports for which `drop(id, when)` is true (`when`: Unix milliseconds, 0 when
  // unknown); returns how many went.
  std::function<size_t(const std::function<bool(const std::string& id, long long when)>& drop)> removeRaces;
};
void setCommunityHooks(communityHooks hooks);

// Replaces the settings from the active folder's "community.json" (missing or unreadable: defaults).
void loadCommunity();
commConfig communitySnapshot();

// Registers with the community when neither the account's token nor a registration exists. Returns an
// error text, empty on success.
std::string ensureRegistered();
// Records the outcome of a community post: an error text, or empty for success.
void commNote(const std::string& error);

// DRINKS mode.
std::string setDrinks(bool on, const std::string& guest, bool guestAuto);
std::string fridayDriver();
nlohmann::json drinksState();

// Text cleaned for the community: characters below code 32 other than line feed removed, blanks trimmed,
// cut to `n` bytes on a character boundary.
std::string cleanText(const std::string& in, size_t n);
// A setup file name: see the install rules; never empty ("setup").
std::string cleanSetupName(const std::string& in);

// Installs a downloaded setup into "<root>/<carPath>/Vantor Community". Returns the written (or identical
// existing) file's path relative to `root` with "/" separators, or sets `err`.
std::string installSetup(const std::string& root, const std::string& carPath, const std::string& name,
                         const std::string& alias, const std::string& bytes, std::string& err);

// "mi…" units are miles, everything else kilometres; metres.
double trackLengthM(const std::string& sessionText);

// For every finished lap: shares a clean valid one (best times, and the track layout of an iRacing lap).
void shareFinishedLap(const cloudLap& lap, const carTrack& where, bool clean);

// Shares a stored race report (`report`: its JSON form; `id` and `game` as it names them) when race
// analyses are shared (ShareReports); the report's id is remembered once the server has confirmed it.
void shareRaceReport(const nlohmann::json& report, const std::string& id, const std::string& game);
// Removes from this PC the shared reports that DeleteAfter says are old enough at `nowMs` (Unix
// milliseconds); reports without a time, and reports the server never confirmed, stay. Returns how many.
size_t pruneShared(long long nowMs);
// Runs pruneShared every 600 s, for the life of the process.
void shareCleaner();

// /api/community and the other community routes; also connects the community token and address to the
// service calls.
void registerCommunityRoutes(Router& r);

}  // namespace vt
