#pragma once
// The setups library: the simulation's setup files (".sto", one folder per car), the driver's notes and
// tags on each, and the best clean lap driven with each setup per track. Only the index "setups.json" in
// the active profile's folder belongs to this program; setup files are never written or moved.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http.h"

namespace vt {

class Router;

struct setupMeta {
  std::string notes;                    // at most 4000 bytes
  std::vector<std::string> tags;        // at most 12 of 1 to 30 bytes
  std::map<std::string, double> bests;  // track → best clean lap (s)
};
void to_json(nlohmann::json& j, const setupMeta& m);
void fromJSON(const nlohmann::json& j, setupMeta& m);

struct setupFile {
  std::string key;     // car folder "/" path inside it
  std::string name;    // file name without its extension
  std::string folder;  // sub-folder inside the car folder ("" at the top)
  std::string changed;  // RFC 3339
  long long size = 0;
  long long changedNs = 0;  // for sorting
  setupMeta meta;
};
struct setupCar {
  std::string car;
  std::vector<setupFile> files;  // newest first
};
void to_json(nlohmann::json& j, const setupFile& f);
void to_json(nlohmann::json& j, const setupCar& c);

// The setups folder, or "": the folder the driver set, then the documents folders ("Documents",
// "OneDrive/Documents", "OneDrive/Documentos" below the home folder) and then the documents of every
// Wine and Proton prefix (the simulation's own first), each with "iRacing/setups" appended.
std::string setupsRoot();
// The folder the driver set ("" when none); setting it checks that it is a folder ("" clears it).
std::string customSetupsRoot();
std::string setCustomSetupsRoot(const std::string& folder);

// Every car folder with its setup files (at most 501 per car), newest first. Nothing is followed out of
// the root: links that lead outside it are left out.
std::vector<setupCar> listSetups(const std::string& root);
std::vector<std::string> listSetupsCars(const std::string& root);

// The car's display name for a car folder of the setups folder: the screen name the car profiles
// remember for it, else the folder name itself.
std::string setupCarName(const std::string& folder);

// The car and setup of the session: (car path, car name, setup name, track); all empty without one.
struct carSetup {
  std::string carPath, car, setup, track;
};
carSetup carSetupOf(std::string_view sessionText);
carSetup currentCarSetup();

// The file of a setup key below the root: refused when either is empty, the key has "..", starts with
// "/" or has ":", or the file (with its links resolved) lies outside the root.
std::pair<std::string, bool> safeSetupPath(const std::string& root, const std::string& rel);

// Notes of at most 4000 bytes, cut at a character boundary.
std::string cutNotes(const std::string& notes);
// Tags trimmed, kept when 1 to 30 bytes, at most 12.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

// Remembers a clean lap's time as the best of the current setup at the current track.
void recordSetupLap(double time);

void loadSetups();
void saveSetupsLocked();
std::mutex& setupsMu();
std::map<std::string, setupMeta>& setupsLocked();

// /api/setups. Only this PC's own windows may set the setups folder.
using ownWindowCheck = std::function<bool(HttpResponse&, const HttpRequest&)>;
void registerSetupsRoutes(Router& r, ownWindowCheck ownWindow);

}  // namespace vt
