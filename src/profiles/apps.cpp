#include "profiles/apps.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"

// The apps themselves: an entry of a profile's list and its file, and the catalogue of known apps with
// the name patterns they are found by. Finding them on this PC and starting them is apps_launch.cpp; the
// routes are apps_routes.cpp.

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;
std::vector<appEntry> gApps;

}  // namespace

std::string lastElement(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void to_json(json& j, const appEntry& e) {
  j = json{{"id", e.id}, {"when", e.when}, {"min", e.min}};
  if (!e.name.empty()) j["name"] = e.name;
  if (!e.path.empty()) j["path"] = e.path;
  if (!e.args.empty()) j["args"] = e.args;
  if (e.custom) j["custom"] = true;
  if (!e.prefix.empty()) j["prefix"] = e.prefix;
  if (e.stop) j["stop"] = true;
}

void fromJSON(const json& j, appEntry& e) {
  jget(j, "id", e.id);
  jget(j, "name", e.name);
  jget(j, "path", e.path);
  jget(j, "args", e.args);
  jget(j, "when", e.when);
  jget(j, "min", e.min);
  jget(j, "custom", e.custom);
  jget(j, "prefix", e.prefix);
  jget(j, "stop", e.stop);
}

const std::vector<catalogApp>& appCatalog() {
  static const std::vector<catalogApp> list = {
      {"iracing", "iRacing", {"iracingui.exe"},
       {"%ProgramFiles(x86)%\\iRacing\\ui\\iRacingUI.exe", "%ProgramFiles%\\iRacing\\ui\\iRacingUI.exe", "C:\\iRacing\\ui\\iRacingUI.exe"},
       "(?i)^iracing(\\s*(ui|launcher|\\.com.*|member site))?$", "", "", {"The iRacing app", "La app de iRacing"}},
      {"lmu", "Le Mans Ultimate", {"le mans ultimate.exe", "lmu.exe"},
       {"%ProgramFiles(x86)%\\Steam\\steamapps\\common\\Le Mans Ultimate\\Le Mans Ultimate.exe",
        "%ProgramFiles%\\Steam\\steamapps\\common\\Le Mans Ultimate\\Le Mans Ultimate.exe"},
       "(?i)^le\\s*mans\\s*ultimate$", "", "", {"The game (Vantor reads it too)", "El juego (Vantor también lo lee)"}},
      {"acc", "Assetto Corsa Competizione", {"ac2-win64-shipping.exe", "acc.exe"},
       {"%ProgramFiles(x86)%\\Steam\\steamapps\\common\\Assetto Corsa Competizione\\acc.exe",
        "%ProgramFiles%\\Steam\\steamapps\\common\\Assetto Corsa Competizione\\acc.exe"},
       "(?i)^assetto\\s*corsa\\s*competizione$", "", "", {"The game (Vantor reads it too)", "El juego (Vantor también lo lee)"}},
      {"ac", "Assetto Corsa", {"acs.exe", "assettocorsa.exe"},
       {"%ProgramFiles(x86)%\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe",
        "%ProgramFiles%\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe"},
       "(?i)^assetto\\s*corsa$", "", "", {"The game (Vantor reads it too)", "El juego (Vantor también lo lee)"}},
      {"steam", "Steam", {"steam.exe", "steam"},
       {"%ProgramFiles(x86)%\\Steam\\steam.exe", "%ProgramFiles%\\Steam\\steam.exe"},
       "(?i)^steam$", "", "-silent", {"Games and iRacing on Steam", "Juegos e iRacing en Steam"}},
      {"crewchief", "Crew Chief", {"crewchiefv4.exe"},
       {"%ProgramFiles(x86)%\\Britton IT Ltd\\CrewChiefV4\\CrewChiefV4.exe", "%ProgramFiles%\\Britton IT Ltd\\CrewChiefV4\\CrewChiefV4.exe"},
       "(?i)crew\\s*chief", "", "", {"Spotter and race engineer voice", "Spotter e ingeniero por voz"}},
      {"garage61", "Garage 61",
       {"garage61-launcher.exe", "garage61-agent.exe", "garage61.exe", "garage 61 telemetry agent.exe", "garage61agent.exe"},
       {"%LOCALAPPDATA%\\Programs\\garage61\\garage61-launcher.exe", "%LOCALAPPDATA%\\garage61\\garage61-launcher.exe",
        "%ProgramFiles%\\Garage 61\\garage61-launcher.exe"},
       "(?i)garage\\s*61", "", "", {"Telemetry agent that uploads your laps", "Agente que sube tus vueltas"}},
      {"trackimpulse", "TrackImpulse", {"trackimpulse.exe", "track impulse.exe", "trackimpulseoverlay.exe"},
       {"%LOCALAPPDATA%\\Programs\\TrackImpulse\\TrackImpulse.exe", "%ProgramFiles%\\TrackImpulse\\TrackImpulse.exe",
        "%LOCALAPPDATA%\\TrackImpulse\\TrackImpulse.exe"},
       "(?i)track\\s*impulse", "", "", {"Overlays", "Overlays"}},
      {"simhub", "SimHub", {"simhubwpf.exe"},
       {"%ProgramFiles(x86)%\\SimHub\\SimHubWPF.exe", "%ProgramFiles%\\SimHub\\SimHubWPF.exe"},
       "(?i)^simhub$", "", "-minimize", {"Dashboards and LEDs", "Dashboards y LEDs"}},
      {"pithouse", "MOZA Pit House", {"moza pit house.exe"},
       {"%ProgramFiles(x86)%\\MOZA Pit House\\MOZA Pit House.exe", "%ProgramFiles%\\MOZA Pit House\\MOZA Pit House.exe"},
       "(?i)pit\\s*house", "", "", {"MOZA wheel settings and firmware", "Ajustes y firmware del volante MOZA"}},
      {"racelab", "RaceLab", {"racelabapps.exe", "racelab.exe"},
       {"%LOCALAPPDATA%\\racelabapps\\RacelabApps.exe", "%LOCALAPPDATA%\\racelab\\RaceLab.exe"},
       "(?i)^race\\s*lab", "", "", {"Overlays", "Overlays"}},
      {"coachdave", "Coach Dave Delta", {"coach dave delta.exe"},
       {"%LOCALAPPDATA%\\CoachDaveDelta\\Coach Dave Delta.exe"},
       "(?i)coach\\s*dave", "", "", {"Setups and coaching", "Setups y coaching"}},
      {"tracktitan", "Track Titan", {"track titan desktop application.exe", "track titan.exe"},
       {"%LOCALAPPDATA%\\Programs\\track-titan-desktop-application\\Track Titan Desktop Application.exe"},
       "(?i)track\\s*titan", "", "", {"Coaching from your laps", "Coaching con tus vueltas"}},
      {"vrs", "VRS Telemetry", {"vrs-telemetrylogger.exe"},
       {"%USERPROFILE%\\VirtualRacingSchool\\VRS-TelemetryLogger.exe"},
       "(?i)virtual\\s*racing\\s*school|vrs.*telemetry", "", "", {"Virtual Racing School logger", "Registro de Virtual Racing School"}},
      {"ioverlay", "iOverlay", {"ioverlay.exe"},
       {"%ProgramFiles%\\iOverlay\\iOverlay.exe", "%LOCALAPPDATA%\\Programs\\iOverlay\\iOverlay.exe"},
       "(?i)^ioverlay", "", "", {"Overlays", "Overlays"}},
      {"kapps", "Kapps", {"kapps.exe"}, {"%LOCALAPPDATA%\\kapps\\Kapps.exe"}, "(?i)^kapps", "", "", {"Overlays", "Overlays"}},
      {"discord", "Discord", {"discord.exe", "discord"}, {"%LOCALAPPDATA%\\Discord\\Update.exe"},
       "(?i)^discord$", "--processStart Discord.exe", "", {"Voice chat with your team", "Chat de voz con tu equipo"}},
      {"obs", "OBS Studio", {"obs64.exe", "obs"}, {"%ProgramFiles%\\obs-studio\\bin\\64bit\\obs64.exe"},
       "(?i)^obs\\s*studio", "", "--minimize-to-tray", {"Streaming and recording", "Streaming y grabación"}},
  };
  return list;
}

const catalogApp* findCatalogApp(const std::string& id) {
  for (auto& a : appCatalog()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::regex appPattern(const std::string& pattern) {
  std::string p = pattern;
  auto flags = std::regex::ECMAScript;
  if (p.rfind("(?i)", 0) == 0) {
    p = p.substr(4);
    flags |= std::regex::icase;
  }
  return std::regex(p, flags);
}

bool excludedName(const std::string& name) {
  static const std::regex ex = appPattern(
      "(?i)uninstall|desinstalar|readme|read me|help|manual|website|web site|documentation|license|licen[cs]e|"
      "release notes|changelog|support|repair|update notes");
  return std::regex_search(name, ex);
}

// ---- the store ----

std::string appsPath(const std::string& id) { return (fs::path(profileDir(id)) / "apps.json").string(); }

std::vector<appEntry> readAppsFile(const std::string& id) {
  std::vector<appEntry> out;
  auto j = readJSON(appsPath(id));
  if (!j || !j->is_object()) return out;
  auto it = j->find("apps");
  if (it == j->end() || !it->is_array()) return out;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    appEntry a;
    fromJSON(e, a);
    if (!a.id.empty()) out.push_back(std::move(a));
  }
  return out;
}

std::string writeAppsFile(const std::string& id, const std::vector<appEntry>& list) {
  return saveJSON(appsPath(id), json{{"apps", list}}, 2, 0600, 0700);
}

void loadApps() {
  std::vector<appEntry> list = readAppsFile(activeID());
  std::lock_guard lock(gMu);
  gApps = std::move(list);
}

std::mutex& appsMu() { return gMu; }
std::vector<appEntry>& appsLocked() { return gApps; }

void saveAppsLocked() {
  std::string err = writeAppsFile(activeID(), gApps);
  if (!err.empty()) logf("Could not save your apps: %s", err.c_str());
}

std::vector<appEntry> appsCopy() {
  std::lock_guard lock(gMu);
  return gApps;
}

}  // namespace vt
