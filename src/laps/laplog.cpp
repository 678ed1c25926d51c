#include "laps/laplog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"

namespace vt {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct lapLog {
  std::string dir;          // the "laps" folder the index was loaded from; empty: never written
  std::vector<json> index;  // summaries, oldest first
  size_t keep = kMaxStoredLaps;
};

std::mutex gLogMu;
lapLog gLog;

bool plainName(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string idOf(const json& summary) {
  auto it = summary.find("id");
  return it != summary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool saveIndexLocked() {
  if (gLog.dir.empty()) return false;
  json j = json::object();
  j["laps"] = gLog.index;
  return writeJSONFile(gLog.dir + "/index.json", j);
}

// The index built again from the lap files, oldest first (when "index.json" is missing or broken, so
// that the laps already kept stay listed and are still pruned in turn).
std::vector<json> rebuildIndex(const std::string& dir) {
  std::vector<json> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".json" || p.filename() == "index.json") continue;
    std::optional<json> j = readJSON(p.string());
    if (!j || !j->is_object()) continue;
    json s = lapSummary(*j);
    if (!idOf(s).empty()) out.push_back(std::move(s));
  }
  auto started = [](const json& s) {
    const json& ss = s.value("session", json::object());
    return ss.is_object() ? ss.value("started", 0LL) : 0LL;
  };
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) {
    const long long sa = started(a), sb = started(b);
    if (sa != sb) return sa < sb;
    return a.value("n", 0) < b.value("n", 0);
  });
  return out;
}

void handleRecorded(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return httpError(res, 405, "GET only");
  if (!req.hasQuery("id")) {
    std::vector<json> list;
    {
      std::lock_guard lock(gLogMu);
      list = gLog.index;
    }
    json laps = json::array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) laps.push_back(std::move(*it));
    return writeJSON(res, json{{"laps", std::move(laps)}});
  }
  const std::string id = req.query("id");
  if (id.empty() || id.size() > 200) return jsonError(res, 400, "bad lap id");
  std::optional<std::string> text;
  {
    std::lock_guard lock(gLogMu);
    bool known = false;
    for (const json& s : gLog.index) known = known || idOf(s) == id;
    if (known && !gLog.dir.empty()) text = readFile(gLog.dir + "/" + lapFileName(id) + ".json");
  }
  if (!text) return jsonError(res, 404, "no such lap");
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return jsonError(res, 404, "no such lap");
  writeJSON(res, j);
}

}  // namespace

std::string lapFileName(std::string_view lapId) {
  if (plainName(lapId, 100)) return std::string(lapId);
  // FNV-1a: the same name on every build, so that files stay findable after an update.
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : lapId) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "lap-%016llx", h);
  return buf;
}

json lapFile(const finishedLap& f) {
  json file = json::object();
  file["lap"] = f.lap;
  file["session"] = f.session;
  file["clean"] = f.clean;
  return file;
}

json lapSummary(const json& file) {
  json s = json::object();
  auto lap = file.find("lap");
  if (lap == file.end() || !lap->is_object()) return s;
  for (auto it = lap->begin(); it != lap->end(); ++it) {
    if (it.key() != "trace") s[it.key()] = it.value();
  }
  if (auto tr = lap->find("trace"); tr != lap->end() && tr->is_object()) {
    if (auto d = tr->find("d"); d != tr->end() && d->is_array()) s["bins"] = d->size();
    if (auto x = tr->find("x"); x != tr->end() && x->is_array() && !x->empty()) s["path"] = true;
  }
  if (auto c = file.find("clean"); c != file.end() && c->is_boolean()) s["clean"] = *c;
  if (auto ss = file.find("session"); ss != file.end() && ss->is_object()) s["session"] = *ss;
  return s;
}

void loadLapLogFrom(const std::string& dir, size_t keep) {
  lapLog fresh;
  fresh.keep = std::max<size_t>(1, keep);
  if (!dir.empty()) {
    fresh.dir = dir + "/laps";
    if (std::optional<json> j = readJSON(fresh.dir + "/index.json")) {
      if (j->is_object()) {
        auto it = j->find("laps");
        if (it != j->end() && it->is_array()) {
          for (const json& s : *it) {
            if (s.is_object() && !idOf(s).empty()) fresh.index.push_back(s);
          }
        }
      }
    } else {
      fresh.index = rebuildIndex(fresh.dir);
    }
  }
  std::lock_guard lock(gLogMu);
  gLog = std::move(fresh);
}

void loadLapLog() { loadLapLogFrom(activeDir()); }

void storeLap(const finishedLap& f) {
  if (!f.lap.trace || f.lap.id.empty()) return;
  json file = lapFile(f);
  json summary = lapSummary(file);
  std::vector<std::string> drop;
  std::lock_guard lock(gLogMu);
  if (gLog.dir.empty()) return;
  const std::string name = lapFileName(f.lap.id);
  if (!writeJSONFile(gLog.dir + "/" + name + ".json", file)) {
    logf("Could not keep lap %d", f.lap.n);
    return;
  }
  std::erase_if(gLog.index, [&](const json& s) { return idOf(s) == f.lap.id; });
  gLog.index.push_back(std::move(summary));
  while (gLog.index.size() > gLog.keep) {
    drop.push_back(idOf(gLog.index.front()));
    gLog.index.erase(gLog.index.begin());
  }
  saveIndexLocked();
  // Files are removed only after the index no longer lists them.
  for (const std::string& id : drop) {
    std::error_code ec;
    fs::remove(gLog.dir + "/" + lapFileName(id) + ".json", ec);
  }
}

void registerLapLogRoutes(Router& r) { r.handle("/api/recorded", handleRecorded); }

}  // namespace vt
