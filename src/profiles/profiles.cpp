#include "profiles/profiles.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "core/config.h"
#include "core/datadir.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/router.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "profiles/apps.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxProfiles = 20;
constexpr size_t kMaxActionBody = 4096;
constexpr size_t kMaxLocalBody = 1 << 20;
constexpr size_t kMaxLocal = 2097152;
constexpr size_t kMaxImport = 4 << 20;

// The files a new profile takes over from the profile it is made from, in this order.
const char* const kCopied[] = {"settings.json", "local.json",   "apps.json", "haptics.json", "setups.json",
                               "carprofiles.json", "radio.json", "trackbook.json", "races.json", "notes.json",
                               "setupsdir.json"};

std::mutex gLocalMu;
std::function<uint32_t()> gIdSource;

std::string newProfileIDLocked() {
  // Four random bytes can repeat, and a folder may outlive its list entry: take one that is free.
  for (int tries = 0; tries < 1000; ++tries) {
    uint32_t v = 0;
    if (gIdSource) v = gIdSource();
    else if (!platform::secureRandom(&v, sizeof v)) std::abort();
    std::string id = strf("p%08x", v);
    auto& list = profilesLocked().list;
    bool taken = std::any_of(list.begin(), list.end(), [&](const profileMeta& p) { return p.id == id; });
    std::error_code ec;
    if (!taken && !fs::exists(profileDir(id), ec)) return id;
  }
  return {};
}

void makeProfileDir(const std::string& id) {
  std::error_code ec;
  fs::create_directories(profileDir(id), ec);
  platform::setMode(profileDir(id), 0700);
}

const profileMeta* findLocked(const std::string& id) {
  for (auto& p : profilesLocked().list) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

json profileList() {
  std::lock_guard lock(profileMu());
  return profilesLocked();
}

std::string localPath(const std::string& id) { return (fs::path(profileDir(id)) / "local.json").string(); }

std::string exportFileName(const std::string& name) {
  std::string clean;
  for (unsigned char c : name) {
    bool bad = c < 32 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
    clean += bad ? '_' : static_cast<char>(c);
  }
  return "Vantor profile - " + clean + ".json";
}

}  // namespace

void setProfileIdSource(std::function<uint32_t()> source) {
  std::lock_guard lock(profileMu());
  gIdSource = std::move(source);
}

bool profileIdPattern(const std::string& id) {
  static const std::regex re("^p[0-9a-f]{1,16}$");
  return std::regex_match(id, re);
}

bool localKey(const std::string& key) {
  static const std::regex re("^gn\\.[A-Za-z0-9_.-]{1,48}$");
  return std::regex_match(key, re);
}

std::string switchProfile(const std::string& id) {
  activeChange r = setActiveProfile(id);
  if (r == activeChange::unknown) return "unknown profile";
  if (r == activeChange::switched) logf("Profile: %s", activeName().c_str());
  return {};
}

std::pair<profileMeta, std::string> createProfile(const std::string& name, const std::string& copyFrom) {
  std::lock_guard lock(profileMu());
  auto& idx = profilesLocked();
  if (idx.list.size() >= kMaxProfiles) return {{}, "too many profiles"};
  profileMeta m;
  m.id = newProfileIDLocked();
  if (m.id.empty()) return {{}, "could not make a profile"};
  m.name = uniqueNameLocked(cleanName(name));
  m.created = nowRFC3339();
  makeProfileDir(m.id);
  if (!copyFrom.empty() && findLocked(copyFrom)) {
    for (const char* file : kCopied) {
      auto data = readFile((fs::path(profileDir(copyFrom)) / file).string());
      if (!data) continue;
      writeFileAtomic((fs::path(profileDir(m.id)) / file).string(), *data, 0600, 0700);
    }
  }
  idx.list.push_back(m);
  saveProfilesLocked();
  return {m, ""};
}

void renameProfile(const std::string& id, const std::string& name) {
  {
    std::lock_guard lock(profileMu());
    for (auto& p : profilesLocked().list) {
      if (p.id != id) continue;
      std::string clean = cleanName(name);
      if (!clean.empty() && !equalsFold(clean, p.name)) p.name = uniqueNameLocked(clean);
      saveProfilesLocked();
      break;
    }
  }
  bumpConfig();
}

std::string deleteProfile(const std::string& id) {
  bool wasActive = false;
  std::string first;
  {
    std::lock_guard lock(profileMu());
    auto& idx = profilesLocked();
    if (!findLocked(id) || idx.list.size() < 2) return "keep at least one profile";
    std::erase_if(idx.list, [&](const profileMeta& p) { return p.id == id; });
    saveProfilesLocked();
    wasActive = idx.active == id;
    first = idx.list.front().id;
  }
  if (wasActive) switchProfile(first);
  if (profileIdPattern(id)) {
    std::error_code ec;
    fs::remove_all(profileDir(id), ec);
    if (ec) logf("Could not remove the profile's folder: %s", ec.message().c_str());
  }
  return {};
}

json readLocal(const std::string& id) {
  auto j = readJSON(localPath(id));
  if (!j || !j->is_object()) return json::object();
  return *j;
}

bool exportProfile(const std::string& id, json& out, std::string& fileName) {
  std::string name;
  {
    std::lock_guard lock(profileMu());
    const profileMeta* p = findLocked(id);
    if (!p) return false;
    name = p->name;
  }
  out = json{{"kind", "gantry-profile"}, {"version", 1}, {"name", name}};
  // The settings go out as JSON that was read back, never as text pasted into the file: a damaged
  // settings file is left out instead of making the export unreadable.
  if (auto settings = readJSON((fs::path(profileDir(id)) / "settings.json").string())) out["settings"] = *settings;
  json local = readLocal(id);
  if (!local.empty()) out["local"] = local;
  json apps = json::array();
  for (auto& e : readAppsFile(id)) {
    if (e.custom) continue;
    json a{{"id", e.id}, {"when", e.when}, {"min", e.min}};
    if (e.stop) a["stop"] = true;
    apps.push_back(std::move(a));
  }
  if (!apps.empty()) out["apps"] = apps;
  fileName = exportFileName(name);
  return true;
}

std::pair<profileMeta, std::string> importProfile(const std::string& body) {
  const std::string kNotProfile = "this is not a Vantor profile file";
  json j = json::parse(std::string_view(body).substr(0, kMaxImport), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, kNotProfile};
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string() || kind->get<std::string>() != "gantry-profile") return {{}, kNotProfile};
  std::string name;
  if (auto it = j.find("name"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return {{}, kNotProfile};
    if (it->is_string()) name = it->get<std::string>();
  }
  // The parts must have their kinds: a file that has them wrong is no profile file.
  auto local = j.find("local");
  if (local != j.end() && !local->is_object() && !local->is_null()) return {{}, kNotProfile};
  auto apps = j.find("apps");
  if (apps != j.end() && !apps->is_array() && !apps->is_null()) return {{}, kNotProfile};

  auto [meta, err] = createProfile(name, "");
  if (!err.empty()) return {{}, err};
  const fs::path dir = profileDir(meta.id);

  if (auto s = j.find("settings"); s != j.end() && !s->is_null()) {
    Config c = zeroConfig();
    if (decodeConfig(*s, c, true)) {
      try {
        writeFileAtomic((dir / "settings.json").string(), encodeConfigFile(c), 0600, 0700);
      } catch (const std::exception&) {
      }
    }
  }
  if (local != j.end() && local->is_object()) {
    json kept = json::object();
    for (auto it = local->begin(); it != local->end(); ++it) {
      if (localKey(it.key())) kept[it.key()] = it.value();
    }
    std::string data = encodeJSON(kept, -1);
    if (data.size() < kMaxLocal) writeFileAtomic((dir / "local.json").string(), data, 0600, 0700);
  }
  std::vector<appEntry> keptApps;
  if (apps != j.end() && apps->is_array()) {
    for (auto& a : *apps) {
      if (!a.is_object()) continue;
      appEntry from;
      fromJSON(a, from);
      const catalogApp* c = findCatalogApp(from.id);
      if (!c) continue;
      auto [found, ok] = detectCatalogApp(*c);
      if (!ok) continue;
      found.min = from.min;
      found.when = from.when == "gantry" || from.when == "sim" ? from.when : "";
      found.stop = from.stop;
      keptApps.push_back(std::move(found));
    }
  }
  writeAppsFile(meta.id, keptApps);
  return {meta, ""};
}

namespace {

void handleProfiles(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") {
    std::string action = req.query("action");
    std::string id = req.query("id");
    std::string name, copyFrom;
    json body = json::parse(std::string_view(req.body).substr(0, kMaxActionBody), nullptr, false);
    if (body.is_object()) {
      jget(body, "name", name);
      jget(body, "copyFrom", copyFrom);
    }
    if (action.size() != 6) return httpError(res, 400, "unknown action");
    if (action == "create") {
      auto [meta, err] = createProfile(name, copyFrom);
      if (!err.empty()) return httpError(res, 400, err);
      if (req.query("switch") == "1") switchProfile(meta.id);
    } else if (action == "switch") {
      std::string err = switchProfile(id);
      if (!err.empty()) return httpError(res, 400, err);
    } else if (action == "rename") {
      renameProfile(id, name);
    } else if (action == "delete") {
      std::string err = deleteProfile(id);
      if (!err.empty()) return httpError(res, 400, err);
    } else {
      return httpError(res, 400, "unknown action");
    }
  }
  writeJSON(res, profileList());
}

void handleLocal(const HttpRequest& req, HttpResponse& res) {
  std::lock_guard lock(gLocalMu);
  std::string id = activeID();
  json local = readLocal(id);
  if (req.method == "POST") {
    // A page that still shows the profile active before a switch must not write its keys into the new one.
    if (const std::string shown = req.query("profile"); !shown.empty() && shown != id) {
      return jsonError(res, 409, "another profile is active");
    }
    json body = json::parse(std::string_view(req.body).substr(0, kMaxLocalBody), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return httpError(res, 400, "bad data");
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!localKey(it.key())) continue;
      if (it.value().is_null()) local.erase(it.key());
      else local[it.key()] = it.value();
    }
    std::string data = encodeJSON(local, -1);
    if (data.size() > kMaxLocal) return httpError(res, 413, "too much data");
    makeProfileDir(id);
    std::string err = writeFileAtomic(localPath(id), data, 0600, 0700);
    if (!err.empty()) logf("Could not save the profile's browser storage: %s", err.c_str());
  }
  writeJSON(res, json{{"profile", id}, {"local", local}});
}

void handleExport(const HttpRequest& req, HttpResponse& res) {
  json file;
  std::string fileName;
  if (!exportProfile(req.query("id"), file, fileName)) return httpError(res, 404, "unknown profile");
  res.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  writeJSON(res, file);
}

void handleImport(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  auto [meta, err] = importProfile(req.body);
  if (!err.empty()) return httpError(res, 400, err);
  writeJSON(res, json(meta));
}

}  // namespace

void registerProfileRoutes(Router& r) {
  r.handle("/api/profiles", handleProfiles);
  r.handle("/api/profile/local", handleLocal);
  r.handle("/api/profile/export", handleExport);
  r.handle("/api/profile/import", handleImport);
}

}  // namespace vt
