#include "library/setups.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/dates.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/telemetry.h"
#include "library/cars.h"
#include "platform/platform.h"
#include "platform/programs.h"
#include "live/queries.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;
std::map<std::string, setupMeta> gIndex;

constexpr size_t kMaxFilesPerCar = 500;  // a car lists while it holds this many or fewer: 501 at most
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxNotes = 4000;
constexpr const char* kSimAppId = "266410";  // the simulation's Steam id: its Proton prefix is tried first

std::string indexPath() { return (fs::path(activeDir()) / "setups.json").string(); }
std::string customPath() { return (fs::path(activeDir()) / "setupsdir.json").string(); }

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string noBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

double round3(double x) { return std::round(x * 1000) / 1000; }

// Whether `p` (canonical) is `root` (canonical) or lies below it.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), e = root.end();
  auto q = p.begin();
  for (; r != e; ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// The real location of `p`, followed through links; empty when it cannot be resolved.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

}  // namespace

void to_json(json& j, const setupMeta& m) {
  j = json::object();
  if (!m.notes.empty()) j["notes"] = m.notes;
  if (!m.tags.empty()) j["tags"] = m.tags;
  if (!m.bests.empty()) j["bests"] = m.bests;
}

void fromJSON(const json& j, setupMeta& m) {
  if (!j.is_object()) return;
  jget(j, "notes", m.notes);
  if (auto it = j.find("tags"); it != j.end() && it->is_array()) {
    for (auto& t : *it) {
      if (t.is_string()) m.tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("bests"); it != j.end() && it->is_object()) {
    for (auto b = it->begin(); b != it->end(); ++b) {
      if (b->is_number()) m.bests[b.key()] = b->get<double>();
    }
  }
}

void to_json(json& j, const setupFile& f) {
  j = json{{"key", f.key}, {"name", f.name}, {"changed", f.changed}, {"size", f.size}};
  if (!f.folder.empty()) j["folder"] = f.folder;
  if (!f.meta.notes.empty()) j["notes"] = f.meta.notes;
  if (!f.meta.tags.empty()) j["tags"] = f.meta.tags;
  if (!f.meta.bests.empty()) j["bests"] = f.meta.bests;
}

void to_json(json& j, const setupCar& c) { j = json{{"car", c.car}, {"files", c.files}}; }

std::string customSetupsRoot() {
  std::string folder;
  if (auto j = readJSON(customPath()); j && j->is_object()) jget(*j, "root", folder);
  return folder;
}

std::string setCustomSetupsRoot(const std::string& folder) {
  std::string f = trim(folder);
  if (!f.empty() && (f[0] != '/' || !isDir(f))) return "folder not found";
  std::string err = saveJSON(customPath(), json{{"root", f}}, 2, 0600, 0700);
  if (!err.empty()) logf("Could not save the setups folder: %s", err.c_str());
  return err;
}

std::string setupsRoot() {
  std::string custom = customSetupsRoot();
  if (!custom.empty() && isDir(custom)) return custom;
  std::vector<fs::path> cands;
  std::string docs = platform::documentsDir();
  if (!docs.empty()) cands.push_back(fs::path(docs) / "iRacing" / "setups");
  std::string home = platform::homeFolder();
  if (!home.empty()) {
    for (const char* d : {"Documents", "OneDrive/Documents", "OneDrive/Documentos"}) {
      cands.push_back(fs::path(home) / d / "iRacing" / "setups");
    }
  }
  for (auto& c : cands) {
    if (isDir(c)) return c.string();
  }
  // The simulation run through Wine or Proton keeps its documents inside its prefix.
  std::vector<platform::winePrefix> prefixes = platform::winePrefixes();
  std::stable_partition(prefixes.begin(), prefixes.end(), [](const platform::winePrefix& p) { return p.appId == kSimAppId; });
  for (auto& p : prefixes) {
    for (const char* d : {"%USERPROFILE%\\Documents\\iRacing\\setups", "%USERPROFILE%\\My Documents\\iRacing\\setups"}) {
      std::string found = platform::inPrefix(p, d);
      if (!found.empty() && isDir(found)) return found;
    }
  }
  return {};
}

std::vector<setupCar> listSetups(const std::string& rootText) {
  std::vector<setupCar> out;
  if (rootText.empty()) return out;
  fs::path root = realPath(rootText);
  if (root.empty()) return out;
  std::vector<fs::path> carDirs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    carDirs.push_back(it->path());
  }
  std::sort(carDirs.begin(), carDirs.end());
  std::lock_guard lock(gMu);
  for (auto& carDir : carDirs) {
    std::error_code sec;
    if (fs::is_symlink(carDir, sec)) {
      // A linked car folder counts only when it leads to a folder inside the root.
      fs::path real = realPath(carDir);
      if (real.empty() || !within(root, real)) continue;
    }
    if (!isDir(carDir)) continue;
    setupCar car;
    car.car = carDir.filename().string();
    std::vector<fs::path> files;
    std::error_code wec;
    for (fs::recursive_directory_iterator it(carDir, fs::directory_options::skip_permission_denied, wec), end;
         !wec && it != end; it.increment(wec)) {
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      if (car.files.size() > kMaxFilesPerCar) break;
      std::string ext = toLower(f.extension().string());
      if (ext != ".sto") continue;
      // Links are taken only when they lead to a file inside the root.
      std::error_code lec;
      if (fs::is_symlink(f, lec)) {
        fs::path real = realPath(f);
        if (real.empty() || !within(root, real)) continue;
      }
      std::error_code sec;
      if (!fs::is_regular_file(f, sec)) continue;
      const std::uintmax_t size = fs::file_size(f, sec);
      if (sec) continue;
      const fs::file_time_type written = fs::last_write_time(f, sec);
      if (sec) continue;
      const auto writtenAt = std::chrono::file_clock::to_sys(written);
      fs::path rel = f.lexically_relative(carDir);
      setupFile sf;
      sf.key = car.car + "/" + rel.generic_string();
      sf.name = f.stem().string();
      std::string folder = rel.parent_path().generic_string();
      if (folder != "." && !folder.empty()) sf.folder = folder;
      sf.changed = dates::utcSeconds(
          std::chrono::floor<std::chrono::seconds>(writtenAt).time_since_epoch().count());
      sf.changedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(writtenAt.time_since_epoch()).count();
      sf.size = static_cast<long long>(size);
      if (auto it = gIndex.find(sf.key); it != gIndex.end()) sf.meta = it->second;
      car.files.push_back(std::move(sf));
    }
    if (car.files.empty()) continue;
    std::stable_sort(car.files.begin(), car.files.end(),
                     [](const setupFile& a, const setupFile& b) { return a.changedNs > b.changedNs; });
    out.push_back(std::move(car));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const setupCar& a, const setupCar& b) { return a.files.front().changedNs > b.files.front().changedNs; });
  return out;
}

std::vector<std::string> listSetupsCars(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (isDir(it->path())) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string setupCarName(const std::string& folder) {
  // The simulation names each car's setup folder after the car's path, which the car profiles remember
  // with the car's screen name.
  const carFile cars = carsSnapshot();
  if (auto it = cars.seen.find(folder); it != cars.seen.end() && !it->second.empty()) return it->second;
  for (const auto& [key, name] : cars.seen) {
    if (!name.empty() && equalsFold(key, folder)) return name;
  }
  return folder;
}

carSetup carSetupOf(std::string_view text) {
  carSetup c;
  if (text.empty()) return c;
  std::string idx = yamlField(text, "DriverCarIdx");
  if (!idx.empty()) {
    std::string block = driverBlock(text, idx);
    c.carPath = yamlField(block, "CarPath");
    c.car = yamlField(block, "CarScreenName");
  }
  c.setup = yamlField(text, "DriverSetupName");
  c.track = yamlField(text, "TrackDisplayName");
  std::string config = yamlField(text, "TrackConfigName");
  if (!config.empty()) c.track += " · " + config;
  return c;
}

carSetup currentCarSetup() {
  Telemetry& t = telemetry();
  std::string text;
  {
    std::shared_lock lock(t.mu);
    text = t.sessionText;
  }
  return carSetupOf(text);
}

std::pair<std::string, bool> safeSetupPath(const std::string& root, const std::string& rel) {
  if (root.empty() || rel.empty()) return {"", false};
  if (rel.find("..") != std::string::npos || rel[0] == '/' || rel.find(':') != std::string::npos) return {"", false};
  fs::path full = fs::path(root) / rel;
  fs::path r = realPath(root);
  std::error_code ec;
  fs::path f = fs::weakly_canonical(full, ec);  // a setup whose file is gone keeps its notes
  if (ec) f.clear();
  // A link inside the root that leads out of it is refused like a path that does.
  if (r.empty() || f.empty() || !within(r, f)) return {"", false};
  return {full.string(), true};
}

std::string cutNotes(const std::string& notes) {
  if (notes.size() <= kMaxNotes) return notes;
  size_t n = kMaxNotes;
  // Never end inside a character: step back over continuation bytes to the start of the cut one.
  while (n > 0 && (static_cast<unsigned char>(notes[n]) & 0xC0) == 0x80) --n;
  return notes.substr(0, n);
}

std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (auto& t : tags) {
    std::string s = trim(t);
    if (s.empty() || s.size() > 30) continue;
    out.push_back(s);
    if (out.size() == 12) break;
  }
  return out;
}

void recordSetupLap(double time) {
  carSetup cs = currentCarSetup();
  if (cs.carPath.empty() || cs.setup.empty() || cs.track.empty() || !(time > 0) || !std::isfinite(time)) return;
  std::string setup = cs.setup;
  std::replace(setup.begin(), setup.end(), '\\', '/');
  std::string key = noBlanks(cs.carPath) + "/" + setup;
  std::string root = setupsRoot();
  if (!root.empty()) {
    for (auto& name : listSetupsCars(root)) {
      if (equalsFold(noBlanks(name), noBlanks(cs.carPath))) key = name + "/" + setup;
    }
  }
  std::lock_guard lock(gMu);
  setupMeta& m = gIndex[key];
  auto it = m.bests.find(cs.track);
  if (it == m.bests.end() || time < it->second) {
    m.bests[cs.track] = round3(time);
    saveSetupsLocked();
  }
}

void loadSetups() {
  std::map<std::string, setupMeta> index;
  if (auto j = readJSON(indexPath()); j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) {
      setupMeta m;
      fromJSON(it.value(), m);
      index[it.key()] = std::move(m);
    }
  }
  std::lock_guard lock(gMu);
  gIndex = std::move(index);
}

void saveSetupsLocked() {
  std::string err = saveJSON(indexPath(), json(gIndex), 2, 0600, 0700);
  if (!err.empty()) logf("Could not save the setups library: %s", err.c_str());
}

std::mutex& setupsMu() { return gMu; }
std::map<std::string, setupMeta>& setupsLocked() { return gIndex; }

namespace {

std::string openFolder(const std::string& folder) {
  std::string err;
  if (platform::startProcess("xdg-open", {folder}, &err) < 0) return err.empty() ? "could not open the folder" : err;
  return {};
}

void handleSetups(const HttpRequest& req, HttpResponse& res, const ownWindowCheck& ownWindow) {
  std::string root = setupsRoot();
  if (req.method == "POST") {
    json j = json::parse(std::string_view(req.body).substr(0, kMaxBody), nullptr, false);
    if (!j.is_object()) j = json::object();
    std::string action, key, notes, folder;
    std::vector<std::string> tags;
    auto text = [&](const char* name, std::string& out) {
      if (const json* v = memberFold(j, name); v && v->is_string()) out = v->get<std::string>();
    };
    text("action", action);
    text("key", key);
    text("notes", notes);
    text("folder", folder);
    if (const json* v = memberFold(j, "tags"); v && v->is_array()) {
      for (auto& t : *v) {
        if (t.is_string()) tags.push_back(t.get<std::string>());
      }
    }
    if (action == "note") {
      if (!safeSetupPath(root, key).second) return jsonError(res, 400, "unknown setup");
      std::lock_guard lock(gMu);
      setupMeta& m = gIndex[key];
      m.notes = cutNotes(notes);
      m.tags = cleanTags(tags);
      saveSetupsLocked();
    } else if (action == "show") {
      auto [path, ok] = safeSetupPath(root, key);
      if (!ok) return jsonError(res, 400, "unknown setup");
      std::string err = openFolder(fs::path(path).parent_path().string());
      if (!err.empty()) return jsonError(res, 400, err);
    } else if (action == "folder") {
      if (root.empty()) return jsonError(res, 400, "iRacing setups folder not found");
      std::string err = openFolder(root);
      if (!err.empty()) return jsonError(res, 400, err);
    } else if (action == "root") {
      if (!ownWindow || !ownWindow(res, req)) return httpError(res, 403, "only from this PC");
      std::string err = setCustomSetupsRoot(folder);
      if (!err.empty()) return jsonError(res, 400, err);
      root = setupsRoot();
    } else {
      return jsonError(res, 400, "unknown action");
    }
  }
  carSetup cs = currentCarSetup();
  writeJSON(res, json{{"root", root},
                      {"custom", customSetupsRoot()},
                      {"cars", listSetups(root)},
                      {"current", {{"carPath", cs.carPath}, {"car", cs.car}, {"setup", cs.setup}, {"track", cs.track}}}});
}

}  // namespace

void registerSetupsRoutes(Router& r, ownWindowCheck ownWindow) {
  r.handle("/api/setups", [ownWindow](const HttpRequest& req, HttpResponse& res) { handleSetups(req, res, ownWindow); });
}

}  // namespace vt
