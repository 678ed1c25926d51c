#pragma once
// Car profiles: every car the driver has driven, and per car the overlays that open automatically in it.
// Getting into a car with a profile applies it: the automatic overlays become the profile's and the open
// overlays are closed so that the new set opens. The general profile is stored under the key "*".
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

class Router;

struct carProfile {
  std::string name;
  std::vector<std::string> overlays;  // widget names to open automatically in this car
  bool useOv = false;                 // applying the profile replaces the automatic overlays
  std::vector<std::string> actions;   // kept as they are
  std::string saved;                  // RFC 3339
};

struct carFile {
  std::map<std::string, carProfile> profiles;  // car key → profile; "*" is the general profile
  std::map<std::string, std::string> seen;     // car key → the car's screen name
};

void to_json(nlohmann::json& j, const carProfile& p);
void fromJSON(const nlohmann::json& j, carProfile& p);
void to_json(nlohmann::json& j, const carFile& f);
void fromJSON(const nlohmann::json& j, carFile& f);

// "carprofiles.json" in the active profile's folder.
std::string carsPath();

// Reads the file (missing or broken: no cars; a broken file is kept aside as "<file>.bad") and forgets
// the car applied last.
void loadCars();

// A key a profile may be saved under: 1 to 80 letters, digits, blanks and "_.-()", or "*".
bool carKeyOK(std::string_view key);

// What applying a profile does to the overlays (set at start-up): close them all, then let the
// automatic overlays open the new set.
struct carHooks {
  std::function<void()> closeOverlays;
  std::function<void()> newLayout;
};
void setCarHooks(carHooks h);

// Logs the profile and, when it carries overlays, makes them the automatic overlays.
void applyCarProfile(const carProfile& p);

// One round of the watcher: notes the car driven now and applies its profile on arrival.
void carWatchTick();
// The watcher: a round every 2 s; never returns.
[[noreturn]] void carWatcher();

// /api/cars.
void registerCarRoutes(Router& r);

// Tests: the record and the current car, under the cars lock.
carFile carsSnapshot();
std::string currentCarKey();

}  // namespace vt
