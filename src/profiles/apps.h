#pragma once
// Companion apps: the programs each profile starts with this program, when a simulation connects, or by
// hand. The list ("apps.json" in the profile folder) is filled from a catalogue of known apps that are
// found on this PC by themselves, from the desktop menu's entries, or with any program the driver picks.
//
// apps.cpp holds the entries, their file and the catalogue; apps_launch.cpp finds apps on this PC, tells
// whether they run and starts and stops them; apps_routes.cpp answers the page.
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http.h"

namespace vt {

class Router;
namespace platform {
struct winePrefix;
}

// The last element of a path, after its last "/" or "\\" (the whole path when it has none).
std::string lastElement(const std::string& path);

struct appEntry {
  std::string id;  // catalogue id, or "c" and a 12-character shortcut key for a program the driver picked
  std::string name;
  std::string path;
  std::string args;
  std::string when;  // "gantry" (with this program), "sim" (when a simulation connects) or "" (by hand)
  bool min = false;
  bool custom = false;
  std::string prefix;  // the Wine prefix a Windows program runs in ("" : its own, or Wine's default)
  bool stop = false;   // stopped again when the simulation disconnects
};
void to_json(nlohmann::json& j, const appEntry& e);
void fromJSON(const nlohmann::json& j, appEntry& e);

struct catalogApp {
  std::string id;
  std::string name;
  std::vector<std::string> procs;  // lower-case process names (the Windows program and its Linux form)
  std::vector<std::string> paths;  // candidate install paths (Windows form, with folder placeholders)
  std::string pattern;             // name pattern for menu entries and installed programs
  std::string args;                // launch arguments of the Windows program
  std::string minArgs;             // extra arguments when started minimised
  std::string what[2];             // English and Spanish description
};
const std::vector<catalogApp>& appCatalog();
// The catalogue app of that id, or null.
const catalogApp* findCatalogApp(const std::string& id);

// A pattern of the catalogue ("(?i)" prefix: letter case ignored) as a regular expression.
std::regex appPattern(const std::string& pattern);
// Menu entries and installed programs that are never taken (uninstallers, read-me files, ...).
bool excludedName(const std::string& name);

// The apps file of profile `id`, reading (empty when missing or unreadable) and writing it.
std::string appsPath(const std::string& id);
std::vector<appEntry> readAppsFile(const std::string& id);
std::string writeAppsFile(const std::string& id, const std::vector<appEntry>& list);
// The active profile's list into memory, under the apps lock.
void loadApps();
std::mutex& appsMu();
std::vector<appEntry>& appsLocked();
void saveAppsLocked();
std::vector<appEntry> appsCopy();

// Finds a catalogue app on this PC: its install paths in every Wine prefix, then the menu entries, then
// the installed programs. `found` is false when none gave a path.
std::pair<appEntry, bool> detectCatalogApp(const catalogApp& app);
// The same with the Wine prefixes already listed (one listing for many apps).
std::pair<appEntry, bool> detectCatalogApp(const catalogApp& app, const std::vector<platform::winePrefix>& prefixes);

// The lower-case process names by which an entry is seen running (none for scripts and documents).
std::vector<std::string> procNames(const appEntry& e);
// The lower-case names of every running process.
std::set<std::string> runningProcs();
// Whether one of the entry's process names is among `running` (runningProcs).
bool appRunning(const appEntry& e, const std::set<std::string>& running);

// Starts one app unless it runs already (`force` skips that check): ("started" or "running", error).
std::pair<std::string, std::string> launchApp(bool force, const appEntry& e);
// Starts every app of the active list whose `when` equals `group` ("*": every app), 1.5 s apart.
void launchGroup(const std::string& group);
// Stops the programs this process started for the apps that stop with the simulation.
void stopSimApps();
// The 2 s watcher: starts the "sim" group when a simulation connects and stops the apps set to stop
// with it when it disconnects. Never returns.
[[noreturn]] void appsOnSim();

// A desktop-menu entry as the launcher offers it.
struct shortcut {
  std::string key;   // shortcutKey of the path
  std::string name;
  std::string path;  // not sent to clients
};
// The menu entries, rescanned when the cached list is empty or older than 60 s.
std::vector<shortcut> shortcuts();
void forgetShortcuts();
// The first installed program whose name matches and is not excluded; empty when none.
std::string findInstalled(const std::regex& pattern);

// The checks on a program the driver picked: ("" and "" when cancelled, the path, or an error).
std::pair<std::string, std::string> checkPicked(const std::string& path);

// /api/apps, /api/apps/shortcuts and /api/apps/do. `ownWindow` tells whether a request comes from one of
// this program's own windows on this PC: only those may change the list, start programs or browse.
using ownWindowCheck = std::function<bool(HttpResponse&, const HttpRequest&)>;
void registerAppsRoutes(Router& r, ownWindowCheck ownWindow);

}  // namespace vt
