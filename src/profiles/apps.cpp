#include "profiles/apps.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/datadir.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/telemetry.h"
#include "platform/filepick.h"
#include "platform/platform.h"
#include "platform/procs.h"
#include "platform/programs.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::mutex gMu;
std::vector<appEntry> gApps;

// Programs this process started, by app id, so that the apps set to stop with the simulation can be
// stopped (and nothing that the driver started by other means).
std::mutex gStartedMu;
std::map<std::string, std::vector<std::shared_ptr<platform::childProcess>>> gStarted;

std::mutex gShortcutMu;
std::vector<shortcut> gShortcuts;
std::chrono::steady_clock::time_point gShortcutsAt;

constexpr size_t kMaxShortcuts = 3001;
constexpr size_t kMaxBody = 16 * 1024;

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsFold(s.substr(s.size() - suffix.size()), suffix);
}

std::string lastElement(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string normWhen(const std::string& w) { return w == "gantry" || w == "sim" ? w : std::string(); }

// The Wine prefixes the driver may pick for a Windows program, and whether `path` is one of them.
bool knownPrefix(const std::string& path) {
  for (auto& p : platform::winePrefixes()) {
    if (p.path == path) return true;
  }
  return false;
}

}  // namespace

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

// ---- finding programs ----

std::vector<shortcut> shortcuts() {
  std::lock_guard lock(gShortcutMu);
  auto now = std::chrono::steady_clock::now();
  if (!gShortcuts.empty() && now - gShortcutsAt < 60s) return gShortcuts;
  std::vector<shortcut> out;
  std::set<std::string> names;
  for (auto& l : platform::programLinks()) {
    if (out.size() >= kMaxShortcuts) break;
    if (excludedName(l.name)) continue;
    if (!names.insert(toLower(l.name)).second) continue;
    out.push_back({platform::shortcutKey(l.path), l.name, l.path});
  }
  gShortcuts = std::move(out);
  gShortcutsAt = now;
  return gShortcuts;
}

void forgetShortcuts() {
  std::lock_guard lock(gShortcutMu);
  gShortcuts.clear();
}

std::string findInstalled(const std::regex& pattern) {
  for (auto& p : platform::installedPrograms()) {
    if (p.name.empty() || excludedName(p.name) || !std::regex_search(p.name, pattern)) continue;
    return p.path;
  }
  return {};
}

namespace {

std::pair<appEntry, bool> detectIn(const catalogApp& app, const std::vector<platform::winePrefix>& prefixes) {
  appEntry e;
  e.id = app.id;
  e.name = app.name;
  // Windows programs installed in a Wine or Proton prefix; only they take the catalogue's arguments,
  // which are those of the Windows program.
  for (auto& p : prefixes) {
    for (auto& cand : app.paths) {
      std::string path = platform::inPrefix(p, cand);
      std::error_code ec;
      if (path.empty() || !fs::is_regular_file(path, ec)) continue;
      e.path = path;
      e.prefix = p.path;
      e.args = app.args;
      return {e, true};
    }
  }
  std::regex pattern = appPattern(app.pattern);
  for (auto& s : shortcuts()) {
    if (std::regex_search(s.name, pattern)) {
      e.path = s.path;
      return {e, true};
    }
  }
  e.path = findInstalled(pattern);
  return {e, !e.path.empty()};
}

}  // namespace

std::pair<appEntry, bool> detectCatalogApp(const catalogApp& app) { return detectIn(app, platform::winePrefixes()); }

std::vector<std::string> procNames(const appEntry& e) {
  if (const catalogApp* c = findCatalogApp(e.id)) return c->procs;
  std::string path = e.path;
  if (endsWithFold(path, ".desktop")) {
    // The program a menu entry starts (the command of a shell's -c, or after env's assignments; every
    // shell or env would match otherwise): for a Windows program through Wine, the Windows program.
    platform::launchCommand cmd;
    std::string err;
    if (!platform::commandFor({path, "", false, ""}, cmd, err)) return {};
    std::vector<std::string> words = cmd.args;
    words.insert(words.begin(), cmd.program);
    words = platform::startedProgram(std::move(words));
    if (words.empty()) return {};
    path.clear();
    for (auto& w : words) {
      if (w.rfind("steam://", 0) == 0) return {};  // a game started through Steam: not known by name
      if (endsWithFold(w, ".exe")) {
        path = w;
        break;
      }
    }
    if (path.empty() && lastElement(words[0]).find("wine") == std::string::npos) path = words[0];
    if (path.empty()) return {};
    return {toLower(lastElement(path))};
  }
  if (endsWithFold(path, ".exe")) return {toLower(lastElement(path))};
  // A native program (not a script: scripts run under their interpreter's name).
  char head[4] = {};
  std::ifstream f(path, std::ios::binary);
  if (f && f.read(head, 4) && std::string_view(head, 4) == "\x7f""ELF") return {toLower(lastElement(path))};
  return {};
}

std::set<std::string> runningProcs() {
  std::set<std::string> out;
  for (auto& n : platform::processNames()) out.insert(toLower(n));
  return out;
}

// ---- starting and stopping ----

std::pair<std::string, std::string> launchApp(bool force, const appEntry& e) {
  if (e.path.empty()) return {"", "program not found on this PC"};
  if (!force) {
    std::set<std::string> running = runningProcs();
    for (auto& n : procNames(e)) {
      if (running.count(n)) return {"running", ""};
    }
  }
  std::string args = e.args;
  if (e.min) {
    if (const catalogApp* c = findCatalogApp(e.id); c && !c->minArgs.empty()) {
      args = args + " " + c->minArgs;
      size_t b = args.find_first_not_of(' ');
      size_t en = args.find_last_not_of(' ');
      args = b == std::string::npos ? std::string() : args.substr(b, en - b + 1);
    }
  }
  platform::launchCommand cmd;
  std::string err;
  if (!platform::commandFor({e.path, args, e.min, e.prefix}, cmd, err)) return {"", err};
  auto child = platform::startCommand(cmd, err);
  if (!child) return {"", err};
  {
    std::lock_guard lock(gStartedMu);
    auto& list = gStarted[e.id];
    std::erase_if(list, [](const std::shared_ptr<platform::childProcess>& c) { return c->ended.load(); });
    list.push_back(std::move(child));
  }
  logf("Started %s", e.name.c_str());
  return {"started", ""};
}

void launchGroup(const std::string& group) {
  std::vector<appEntry> list = appsCopy();
  std::set<std::string> running = runningProcs();
  for (auto& e : list) {
    if (group != "*" && e.when != group) continue;
    bool runs = false;
    for (auto& n : procNames(e)) runs = runs || running.count(n);
    if (runs) continue;
    auto [result, err] = launchApp(true, e);
    if (!err.empty()) {
      logf("Could not start %s: %s", e.name.c_str(), err.c_str());
      continue;
    }
    std::this_thread::sleep_for(1500ms);
  }
}

void stopSimApps() {
  std::vector<appEntry> list = appsCopy();
  for (auto& e : list) {
    if (!e.stop) continue;
    std::vector<std::shared_ptr<platform::childProcess>> started;
    {
      std::lock_guard lock(gStartedMu);
      auto it = gStarted.find(e.id);
      if (it == gStarted.end()) continue;
      started.swap(it->second);
    }
    bool any = false;
    for (auto& c : started) {
      if (c->ended) continue;
      platform::stopChild(c);
      any = true;
    }
    if (any) logf("Stopped %s", e.name.c_str());
  }
}

void appsOnSim() {
  bool wasLive = false;
  for (;;) {
    statusMsg st = currentStatus();
    bool live = st.connected && !st.source.empty() && !st.demo;
    if (live && !wasLive) std::thread([] { launchGroup("sim"); }).detach();
    if (!live && wasLive) stopSimApps();
    wasLive = live;
    std::this_thread::sleep_for(2s);
  }
}

// ---- choosing a program ----

std::pair<std::string, std::string> checkPicked(const std::string& picked) {
  size_t b = picked.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {"", ""};
  std::string path = picked.substr(b, picked.find_last_not_of(" \t\r\n") - b + 1);
  std::string name = lastElement(path);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : toLower(name.substr(dot));
  static const std::set<std::string> kinds = {".exe", ".lnk", ".url", ".bat", ".cmd", ".desktop", ".sh", ".appimage"};
  std::error_code ec;
  bool file = fs::is_regular_file(path, ec);
  if (kinds.count(ext)) return file ? std::pair<std::string, std::string>{path, ""} : std::pair<std::string, std::string>{"", "file not found"};
  // Linux programs need no extension: any file that may be run counts as a program too.
  if (file && ::access(path.c_str(), X_OK) == 0) return {path, ""};
  return {"", "choose a program (.exe) or a shortcut"};
}

// ---- routes ----

namespace {

json listingRow(const appEntry& e, const std::set<std::string>& running) {
  json j = e;
  if (const catalogApp* c = findCatalogApp(e.id)) j["name"] = c->name;
  bool runs = false;
  for (auto& n : procNames(e)) runs = runs || running.count(n);
  j["running"] = runs;
  std::error_code ec;
  bool found = e.path.rfind("steam://", 0) == 0 ? true : fs::is_regular_file(e.path, ec);
  j["found"] = found;
  j["file"] = lastElement(e.path);
  return j;
}

void handleList(const HttpRequest&, HttpResponse& res) {
  std::vector<appEntry> list = appsCopy();
  std::set<std::string> running = runningProcs();
  std::vector<platform::winePrefix> prefixList = platform::winePrefixes();
  json apps = json::array(), found = json::array(), missing = json::array();
  for (auto& e : list) apps.push_back(listingRow(e, running));
  for (auto& c : appCatalog()) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const appEntry& e) { return e.id == c.id; });
    if (listed) continue;
    auto [entry, ok] = detectIn(c, prefixList);
    json row{{"id", c.id}, {"name", c.name}, {"what", {c.what[0], c.what[1]}}};
    if (ok) {
      bool runs = false;
      for (auto& n : c.procs) runs = runs || running.count(n);
      row["running"] = runs;
      found.push_back(std::move(row));
    } else {
      missing.push_back(std::move(row));
    }
  }
  json prefixes = json::array();
  for (auto& p : prefixList) prefixes.push_back(json{{"path", p.path}, {"label", p.label}});
  writeJSON(res, json{{"apps", apps}, {"found", found}, {"missing", missing}, {"windows", true}, {"prefixes", prefixes}});
}

void handleShortcuts(const HttpRequest&, HttpResponse& res) {
  std::vector<shortcut> list = shortcuts();
  std::stable_sort(list.begin(), list.end(), [](const shortcut& a, const shortcut& b) { return toLower(a.name) < toLower(b.name); });
  json out = json::array();
  for (auto& s : list) out.push_back(json{{"key", s.key}, {"name", s.name}});
  writeJSON(res, out);
}

struct doBody {
  std::string action, id, key, when, prefix;
  bool min = false;
  std::optional<bool> stop;
  std::optional<std::string> prefixSet;
  std::vector<std::string> order;
};

bool readDoBody(const std::string& raw, doBody& b) {
  json j = json::parse(std::string_view(raw).substr(0, kMaxBody), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("action", b.action) || !str("id", b.id) || !str("key", b.key) || !str("when", b.when)) return false;
  if (auto it = j.find("min"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    b.min = it->get<bool>();
  }
  if (auto it = j.find("stop"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    b.stop = it->get<bool>();
  }
  if (auto it = j.find("prefix"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    b.prefixSet = it->get<std::string>();
  }
  if (auto it = j.find("order"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (auto& v : *it) {
      if (!v.is_string()) return false;
      b.order.push_back(v.get<std::string>());
    }
  }
  return true;
}

void ok(HttpResponse& res) { writeJSON(res, json{{"result", "ok"}}); }

void handleDo(const HttpRequest& req, HttpResponse& res, const ownWindowCheck& ownWindow) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  // Starting programs, and changing which ones start by themselves, only from this PC's own windows.
  if (!ownWindow || !ownWindow(res, req)) return httpError(res, 403, "only from this PC");
  doBody b;
  if (!readDoBody(req.body, b)) return httpError(res, 400, "bad request");

  auto has = [](const std::vector<appEntry>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const appEntry& e) { return e.id == id; });
  };

  if (b.action == "add") {
    const catalogApp* c = findCatalogApp(b.id);
    if (!c) return jsonError(res, 400, "unknown program");
    auto [entry, found] = detectCatalogApp(*c);
    if (!found) return jsonError(res, 400, "not installed on this PC");
    entry.when = "gantry";
    std::lock_guard lock(gMu);
    if (!has(gApps, entry.id)) {
      gApps.push_back(entry);
      saveAppsLocked();
    }
    return ok(res);
  }
  if (b.action == "set") {
    if (b.prefixSet && !b.prefixSet->empty() && !knownPrefix(*b.prefixSet)) return jsonError(res, 400, "unknown Wine prefix");
    std::lock_guard lock(gMu);
    for (auto& e : gApps) {
      if (e.id != b.id) continue;
      e.when = normWhen(b.when);
      e.min = b.min;
      if (b.stop) e.stop = *b.stop;
      if (b.prefixSet) e.prefix = *b.prefixSet;
      saveAppsLocked();
      break;
    }
    return ok(res);
  }
  if (b.action == "order") {
    std::map<std::string, size_t> place;
    for (size_t i = 0; i < b.order.size(); ++i) place.emplace(b.order[i], i);
    auto at = [&](const appEntry& e) {
      auto it = place.find(e.id);
      return it == place.end() ? size_t(1048576) : it->second;
    };
    std::lock_guard lock(gMu);
    std::stable_sort(gApps.begin(), gApps.end(), [&](const appEntry& x, const appEntry& y) { return at(x) < at(y); });
    saveAppsLocked();
    return ok(res);
  }
  if (b.action == "browse") {
    std::string start = platform::documentsDir();
    for (auto& p : platform::winePrefixes()) {
      std::string pf = platform::inPrefix(p, "%ProgramFiles(x86)%");
      if (!pf.empty()) {
        start = pf;
        break;
      }
    }
    platform::pickResult r = platform::pickFile(
        "Vantor - choose a program / elige un programa", "Programs",
        {"*.exe", "*.lnk", "*.url", "*.bat", "*.cmd", "*.desktop", "*.sh", "*.AppImage"}, start);
    if (!r.error.empty()) return jsonError(res, 400, r.error);
    auto [path, err] = checkPicked(r.cancelled ? "" : r.path);
    if (!err.empty()) return jsonError(res, 400, err);
    if (path.empty()) return writeJSON(res, json{{"result", "cancelled"}});
    appEntry e;
    e.id = "c" + platform::shortcutKey(path);
    std::string file = lastElement(path);
    size_t dot = file.rfind('.');
    e.name = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    e.path = path;
    e.when = "gantry";
    e.custom = true;
    std::lock_guard lock(gMu);
    if (!has(gApps, e.id)) {
      gApps.push_back(e);
      saveAppsLocked();
    }
    return ok(res);
  }
  if (b.action == "addShortcut") {
    std::vector<shortcut> list = shortcuts();
    auto it = std::find_if(list.begin(), list.end(), [&](const shortcut& s) { return s.key == b.key; });
    if (it == list.end()) return jsonError(res, 400, "shortcut not found");
    appEntry e;
    e.id = "c" + it->key;
    e.name = it->name;
    e.path = it->path;
    e.when = "gantry";
    e.custom = true;
    std::lock_guard lock(gMu);
    if (!has(gApps, e.id)) {
      gApps.push_back(e);
      saveAppsLocked();
    }
    return ok(res);
  }
  if (b.action == "remove") {
    std::lock_guard lock(gMu);
    std::erase_if(gApps, [&](const appEntry& e) { return e.id == b.id; });
    saveAppsLocked();
    return ok(res);
  }
  if (b.action == "launch") {
    std::optional<appEntry> entry;
    {
      std::lock_guard lock(gMu);
      for (auto& e : gApps) {
        if (e.id == b.id) entry = e;
      }
    }
    if (!entry) {
      if (const catalogApp* c = findCatalogApp(b.id)) {
        auto [found, ok] = detectCatalogApp(*c);
        if (ok) entry = found;
      }
    }
    if (!entry) return jsonError(res, 400, "unknown program");
    auto [result, err] = launchApp(false, *entry);
    if (!err.empty()) return jsonError(res, 400, err);
    return writeJSON(res, json{{"result", result}});
  }
  if (b.action == "launchAll") {
    std::thread([] { launchGroup("*"); }).detach();
    return ok(res);
  }
  jsonError(res, 400, "unknown action");
}

}  // namespace

void registerAppsRoutes(Router& r, ownWindowCheck ownWindow) {
  r.handle("/api/apps", handleList);
  r.handle("/api/apps/shortcuts", handleShortcuts);
  r.handle("/api/apps/do", [ownWindow](const HttpRequest& req, HttpResponse& res) { handleDo(req, res, ownWindow); });
}

}  // namespace vt
