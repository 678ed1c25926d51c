#include "library/cars.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/telemetry.h"
#include "core/ticker.h"
#include "live/queries.h"

namespace vt {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxBody = 65536;

// The cars lock: the record, the car driven now and the car whose profile was applied last.
std::mutex gMu;
carFile gCars;
std::string gCurrent;
std::string gApplied;

std::mutex gHooksMu;
carHooks gHooks;

std::vector<std::string> stringList(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void saveCarsLocked() {
  // Write failures are not reported: the record in memory stays, and the next change writes again.
  std::string err = saveJSON(carsPath(), json(gCars), 2, 0600, 0700);
  if (!err.empty()) logf("Could not save car profiles: %s", err.c_str());
}

}  // namespace

void to_json(json& j, const carProfile& p) {
  j = json{{"name", p.name}, {"useOverlays", p.useOv}, {"saved", p.saved}};
  if (!p.overlays.empty()) j["overlays"] = p.overlays;
  if (!p.actions.empty()) j["actions"] = p.actions;
}

void fromJSON(const json& j, carProfile& p) {
  if (!j.is_object()) return;
  jget(j, "name", p.name);
  jget(j, "useOverlays", p.useOv);
  jget(j, "saved", p.saved);
  if (auto it = j.find("overlays"); it != j.end()) p.overlays = stringList(*it);
  if (auto it = j.find("actions"); it != j.end()) p.actions = stringList(*it);
}

void to_json(json& j, const carFile& f) {
  json profiles = json::object();
  for (auto& [k, p] : f.profiles) profiles[k] = p;
  json seen = json::object();
  for (auto& [k, n] : f.seen) seen[k] = n;
  j = json{{"profiles", profiles}, {"seen", seen}};
}

void fromJSON(const json& j, carFile& f) {
  if (!j.is_object()) return;
  if (auto it = j.find("profiles"); it != j.end() && it->is_object())
    for (auto p = it->begin(); p != it->end(); ++p) {
      if (!p.value().is_object()) continue;
      carProfile cp;
      fromJSON(p.value(), cp);
      f.profiles[p.key()] = std::move(cp);
    }
  if (auto it = j.find("seen"); it != j.end() && it->is_object())
    for (auto s = it->begin(); s != it->end(); ++s)
      if (s.value().is_string()) f.seen[s.key()] = s.value().get<std::string>();
}

std::string carsPath() { return (std::filesystem::path(activeDir()) / "carprofiles.json").string(); }

void loadCars() {
  std::string path = carsPath();
  carFile f;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (auto j = readJSON(path); j && j->is_object()) {
      fromJSON(*j, f);
    } else {
      // Kept aside so that the next save cannot destroy what the file held.
      std::filesystem::rename(path, path + ".bad", ec);
      logf("Could not read %s; kept it as %s.bad", path.c_str(), path.c_str());
    }
  }
  std::lock_guard lock(gMu);
  gCars = std::move(f);
  gApplied.clear();
}

bool carKeyOK(std::string_view key) {
  if (key == "*") return true;
  if (key.empty() || key.size() > 80) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
              c == '.' || c == '-' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

void setCarHooks(carHooks h) {
  std::lock_guard lock(gHooksMu);
  gHooks = std::move(h);
}

void applyCarProfile(const carProfile& p) {
  logf("Car profile: %s", p.name.c_str());
  if (!p.useOv) return;
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().autoWidgets = p.overlays;
    saveSettingsLocked();
  }
  carHooks h;
  {
    std::lock_guard lock(gHooksMu);
    h = gHooks;
  }
  if (h.closeOverlays) h.closeOverlays();
  if (h.newLayout) h.newLayout();
}

void carWatchTick() {
  // The car of the session text, read again only when the text changed.
  static uint64_t seenVersion = ~0ull;
  static std::string key, name;
  statusMsg st = currentStatus();
  if (!st.connected || st.source.empty()) {
    std::lock_guard lock(gMu);
    gCurrent.clear();
    gApplied.clear();
    return;
  }
  uint64_t version;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    version = t.sessionVersion;
  }
  if (version != seenVersion) {
    seenVersion = version;
    carTrack ct = currentCarTrack(sessionYAML());
    key = ct.carPath;
    name = ct.car;
  }
  if (key.empty()) return;
  bool apply = false;
  carProfile profile;
  {
    std::lock_guard lock(gMu);
    gCurrent = key;
    auto s = gCars.seen.find(key);
    if (s == gCars.seen.end() || s->second != name) {
      gCars.seen[key] = name;
      saveCarsLocked();
    }
    if (auto p = gCars.profiles.find(key); p != gCars.profiles.end() && key != gApplied) {
      profile = p->second;
      apply = true;
      gApplied = key;
    }
  }
  if (apply) applyCarProfile(profile);
}

void carWatcher() {
  everyPeriod(std::chrono::seconds(2), "Car watcher", carWatchTick);
}

carFile carsSnapshot() {
  std::lock_guard lock(gMu);
  return gCars;
}

std::string currentCarKey() {
  std::lock_guard lock(gMu);
  return gCurrent;
}

namespace {

struct carsRequest {
  std::string action, key;
  std::vector<std::string> keys;
  bool overlays = false;
};

// Members matched without regard to case; "haptics" and "actions" are accepted and ignored.
bool decodeCarsRequest(const json& j, carsRequest& r) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& v = it.value();
    if (equalsFold(it.key(), "action")) {
      if (!v.is_string()) return false;
      r.action = v.get<std::string>();
    } else if (equalsFold(it.key(), "key")) {
      if (!v.is_string()) return false;
      r.key = v.get<std::string>();
    } else if (equalsFold(it.key(), "keys")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return false;
      for (auto& k : v) {
        if (!k.is_string()) return false;
        r.keys.push_back(k.get<std::string>());
      }
    } else if (equalsFold(it.key(), "overlays")) {
      if (!v.is_boolean()) return false;
      r.overlays = v.get<bool>();
    }
  }
  return true;
}

// Runs one action; an error text, empty on success.
std::string runAction(const carsRequest& r) {
  // The automatic overlays a saved profile takes, read before the cars lock (the two are never nested).
  std::vector<std::string> autoWidgets;
  if (r.action == "save" && r.overlays) {
    std::lock_guard lock(settingsMu());
    if (settingsLocked().autoWidgets) autoWidgets = *settingsLocked().autoWidgets;
  }
  std::unique_lock lock(gMu);
  if (r.action == "save") {
    if (!carKeyOK(r.key)) return "unknown car";
    carProfile p;
    if (r.key == "*") {
      p.name = "General";
    } else if (auto s = gCars.seen.find(r.key); s != gCars.seen.end() && !s->second.empty()) {
      p.name = s->second;
    } else {
      p.name = r.key;
    }
    p.useOv = r.overlays;
    p.saved = nowRFC3339();
    if (r.overlays) p.overlays = std::move(autoWidgets);
    gCars.profiles[r.key] = std::move(p);
    saveCarsLocked();
    return {};
  }
  if (r.action == "apply") {
    auto p = gCars.profiles.find(r.key);
    if (p == gCars.profiles.end()) return "no profile for this car";
    carProfile profile = p->second;
    lock.unlock();
    applyCarProfile(profile);
    return {};
  }
  if (r.action == "delete") {
    gCars.profiles.erase(r.key);
    saveCarsLocked();
    return {};
  }
  if (r.action == "forget" || r.action == "forgetMany") {
    std::vector<std::string> keys = r.keys;
    keys.push_back(r.key);
    for (auto& k : keys) {
      gCars.profiles.erase(k);
      gCars.seen.erase(k);
    }
    gApplied.clear();
    saveCarsLocked();
    return {};
  }
  return "unknown action";
}

json carsReply() {
  std::lock_guard lock(gMu);
  struct row {
    std::string key, name;
    json profile;
  };
  std::vector<row> rows;
  for (auto& [k, n] : gCars.seen) {
    auto p = gCars.profiles.find(k);
    rows.push_back({k, n, p != gCars.profiles.end() ? json(p->second) : json(nullptr)});
  }
  for (auto& [k, p] : gCars.profiles)
    if (k != "*" && !gCars.seen.count(k)) rows.push_back({k, p.name, json(p)});
  const std::string& cur = gCurrent;
  std::stable_sort(rows.begin(), rows.end(), [&cur](const row& a, const row& b) {
    bool ac = !cur.empty() && a.key == cur, bc = !cur.empty() && b.key == cur;
    if (ac != bc) return ac;
    return toLower(a.name) < toLower(b.name);
  });
  json list = json::array();
  for (auto& r : rows) list.push_back(json{{"key", r.key}, {"name", r.name}, {"profile", r.profile}});
  auto g = gCars.profiles.find("*");
  return json{{"current", gCurrent}, {"cars", list}, {"general", g != gCars.profiles.end() ? json(g->second) : json(nullptr)}};
}

void handleCars(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") {
    if (req.body.size() > kMaxBody) return jsonError(res, 400, "request too large");
    carsRequest r;
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !decodeCarsRequest(j, r)) return jsonError(res, 400, "bad request");
    if (std::string err = runAction(r); !err.empty()) return jsonError(res, 400, err);
  }
  writeJSON(res, carsReply());
}

}  // namespace

void registerCarRoutes(Router& r) { r.handle("/api/cars", handleCars); }

}  // namespace vt
