/*
 * Answers three web paths by joining the saved list, a catalogue of known apps and what the
 * platform layer finds. The two reading routes work on copies and change nothing. Changes come in
 * through handleDo, which checks the method, then the caller, then the body, and only then picks a
 * branch by the action's name. The list is shared and guarded by appsMu(): an edit takes the lock,
 * changes appsLocked() and saves before letting go, while catalogue detection runs outside it.
 */
#include "profiles/apps.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/router.h"
#include "platform/filepick.h"
#include "platform/platform.h"
#include "platform/programs.h"

// The routes of the companion apps: the listing with what is found on this PC, the desktop menu's
// entries, and the actions on the list (add, set, order, browse, remove, start).

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Only the first 16384 bytes of an action's body are parsed. JSON cut off in the middle no longer
// parses, so readDoBody refuses it.
constexpr size_t kMaxBody = 16 * 1024;

std::string normWhen(const std::string& w) { return w == "gantry" || w == "sim" ? w : std::string(); }

// The Wine prefixes the driver may pick for a Windows program, and whether `path` is one of them.
bool knownPrefix(const std::string& path) {
  for (auto& p : platform::winePrefixes()) {
    if (p.path == path) return true;
  }
  return false;
}

// A row is the saved entry plus what holds right now. The catalogue's name replaces the saved one;
// an id the catalogue does not know keeps its own.
json listingRow(const appEntry& e, const std::set<std::string>& running) {
  json j = e;
  if (const catalogApp* c = findCatalogApp(e.id)) j["name"] = c->name;
  j["running"] = appRunning(e, running);
  std::error_code ec;
  bool found = e.path.rfind("steam://", 0) == 0 ? true : fs::is_regular_file(e.path, ec);
  j["found"] = found;
  j["file"] = lastElement(e.path);
  return j;
}

void handleList(const HttpRequest&, HttpResponse& res) {
  std::vector<appEntry> list = appsCopy();
  // Processes and prefixes are read once and handed to the rows and detections below, so one
  // answer rests on one snapshot.
  std::set<std::string> running = runningProcs();
  std::vector<platform::winePrefix> prefixList = platform::winePrefixes();
  json apps = json::array(), found = json::array(), missing = json::array();
  for (auto& e : list) apps.push_back(listingRow(e, running));
  for (auto& c : appCatalog()) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const appEntry& e) { return e.id == c.id; });
    // Listed apps are left out of both groups below. With 18 apps in the catalogue, 1 listed and 2
    // others detected, missing gets 15.
    if (listed) continue;
    auto [entry, ok] = detectCatalogApp(c, prefixList);
    json row{{"id", c.id}, {"name", c.name}, {"what", {c.what[0], c.what[1]}}};
    if (ok) {
      row["running"] = appRunning(entry, running);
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
  // Equal names, ignoring case, keep the order shortcuts() gave. The path is not sent: addShortcut
  // finds it again by the key.
  std::stable_sort(list.begin(), list.end(), [](const shortcut& a, const shortcut& b) { return toLower(a.name) < toLower(b.name); });
  json out = json::array();
  for (auto& s : list) out.push_back(json{{"key", s.key}, {"name", s.name}});
  writeJSON(res, out);
}

// The optional members tell a field that was not sent from one sent as false or empty. when and
// min have no such state: left out, they count as "" and false.
struct doBody {
  std::string action, id, key, when;
  bool min = false;
  std::optional<bool> stop;
  std::optional<std::string> prefixSet;
  std::vector<std::string> order;
};

// One member of the action's body: absent or null leaves `out` as it is; another type than T fails.
template <class T>
bool readMember(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array()) return false;
    for (auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

// Stops at the first member of a wrong type, such as 1 for min, and the half-filled b is then
// dropped by handleDo. Unknown members are ignored.
bool readDoBody(const std::string& raw, doBody& b) {
  json j = json::parse(std::string_view(raw).substr(0, kMaxBody), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  return readMember(j, "action", b.action) && readMember(j, "id", b.id) && readMember(j, "key", b.key) &&
         readMember(j, "when", b.when) && readMember(j, "min", b.min) && readMember(j, "stop", b.stop) &&
         readMember(j, "prefix", b.prefixSet) && readMember(j, "order", b.order);
}

void ok(HttpResponse& res) { writeJSON(res, json{{"result", "ok"}}); }

// Adds `e` to the active list and saves it, unless an app of its id is listed already.
void addToList(const appEntry& e) {
  // Test and append share one lock, so two requests adding the same app at once cannot both pass
  // the test.
  std::lock_guard lock(appsMu());
  std::vector<appEntry>& list = appsLocked();
  if (std::any_of(list.begin(), list.end(), [&](const appEntry& x) { return x.id == e.id; })) return;
  list.push_back(e);
  saveAppsLocked();
}

// A program the driver picked (a file, or a menu entry by its key), started with this program.
appEntry pickedEntry(const std::string& key, std::string name, const std::string& path) {
  appEntry e;
  e.id = "c" + key;
  e.name = std::move(name);
  e.path = path;
  e.when = "gantry";
  e.custom = true;
  return e;
}

// The program picker, opened in the Wine prefixes' program folder when there is one.
void browse(HttpResponse& res) {
  std::string start = platform::documentsDir();
  // The first prefix that has the folder wins; without one the dialog opens in the documents
  // folder.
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
  // A cancelled pick goes in as an empty string and comes back with neither path nor error. The
  // error is tested first because it also comes with an empty path and would otherwise read as
  // cancelled.
  auto [path, err] = checkPicked(r.cancelled ? "" : r.path);
  if (!err.empty()) return jsonError(res, 400, err);
  if (path.empty()) return writeJSON(res, json{{"result", "cancelled"}});
  std::string file = lastElement(path);
  size_t dot = file.rfind('.');
  // The name is cut at the last dot: "My.Tool.exe" gives "My.Tool". A dot in first place is kept,
  // since cutting there would leave no name.
  addToList(pickedEntry(platform::shortcutKey(path), dot == std::string::npos || dot == 0 ? file : file.substr(0, dot), path));
  ok(res);
}

// Starts the listed app of that id, or a catalogue app found on this PC.
void launch(const std::string& id, HttpResponse& res) {
  std::optional<appEntry> entry;
  {
    // The entry is copied out and the lock freed before detection and start, so a slow one does
    // not hold up other requests for the list.
    std::lock_guard lock(appsMu());
    for (auto& e : appsLocked()) {
      if (e.id == id) entry = e;
    }
  }
  if (!entry) {
    if (const catalogApp* c = findCatalogApp(id)) {
      auto [found, ok] = detectCatalogApp(*c);
      if (ok) entry = found;
    }
  }
  if (!entry) return jsonError(res, 400, "unknown program");
  auto [result, err] = launchApp(false, *entry);
  if (!err.empty()) return jsonError(res, 400, err);
  writeJSON(res, json{{"result", result}});
}

// With no ownWindow check set, a POST is refused rather than let through. Each branch returns its
// own answer, so the last line is reached only when no action matched.
void handleDo(const HttpRequest& req, HttpResponse& res, const ownWindowCheck& ownWindow) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  // Starting programs, and changing which ones start by themselves, only from this PC's own windows.
  if (!ownWindow || !ownWindow(res, req)) return httpError(res, 403, "only from this PC");
  doBody b;
  if (!readDoBody(req.body, b)) return httpError(res, 400, "bad request");

  if (b.action == "add") {
    const catalogApp* c = findCatalogApp(b.id);
    if (!c) return jsonError(res, 400, "unknown program");
    auto [entry, found] = detectCatalogApp(*c);
    if (!found) return jsonError(res, 400, "not installed on this PC");
    entry.when = "gantry";
    addToList(entry);
    return ok(res);
  }
  if (b.action == "set") {
    // Tested before the id is looked up, so an unknown prefix is refused even for an app that is
    // not listed. An empty prefix passes and clears the stored one.
    if (b.prefixSet && !b.prefixSet->empty() && !knownPrefix(*b.prefixSet)) return jsonError(res, 400, "unknown Wine prefix");
    std::lock_guard lock(appsMu());
    for (auto& e : appsLocked()) {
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
    // emplace keeps the first place of an id sent twice: cc, ca, cc gives cc 0 and ca 1.
    for (size_t i = 0; i < b.order.size(); ++i) place.emplace(b.order[i], i);
    auto at = [&](const appEntry& e) {
      auto it = place.find(e.id);
      // Apps the request did not name share one place behind the named ones; a body of 16 KB
      // cannot hold that many ids. The stable sort keeps their old order.
      return it == place.end() ? size_t(1048576) : it->second;
    };
    std::lock_guard lock(appsMu());
    std::vector<appEntry>& list = appsLocked();
    std::stable_sort(list.begin(), list.end(), [&](const appEntry& x, const appEntry& y) { return at(x) < at(y); });
    saveAppsLocked();
    return ok(res);
  }
  if (b.action == "browse") return browse(res);
  if (b.action == "addShortcut") {
    std::vector<shortcut> list = shortcuts();
    auto it = std::find_if(list.begin(), list.end(), [&](const shortcut& s) { return s.key == b.key; });
    if (it == list.end()) return jsonError(res, 400, "shortcut not found");
    addToList(pickedEntry(it->key, it->name, it->path));
    return ok(res);
  }
  if (b.action == "remove") {
    std::lock_guard lock(appsMu());
    std::erase_if(appsLocked(), [&](const appEntry& e) { return e.id == b.id; });
    saveAppsLocked();
    return ok(res);
  }
  if (b.action == "launch") return launch(b.id, res);
  if (b.action == "launchAll") {
    // Runs on its own thread so that the answer does not wait for the whole group. Being detached,
    // it must not capture anything of this request.
    std::thread([] { launchGroup("*"); }).detach();
    return ok(res);
  }
  jsonError(res, 400, "unknown action");
}

}  // namespace

void registerAppsRoutes(Router& r, ownWindowCheck ownWindow) {
  r.handle("/api/apps", handleList);
  r.handle("/api/apps/shortcuts", handleShortcuts);
  // The lambda keeps its own copy of ownWindow, as the parameter is gone when requests arrive.
  r.handle("/api/apps/do", [ownWindow](const HttpRequest& req, HttpResponse& res) { handleDo(req, res, ownWindow); });
}

}  // namespace vt
