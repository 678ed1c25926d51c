#include "laps/racejournal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "live/routes.h"
#include "laps/book.h"
#include "laps/cleantext.h"
#include "laps/discord.h"
#include "telemetry/game.h"
#include "core/notify.h"

namespace vt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRacesFile = "races.json";
constexpr const char* kNotesFile = "notes.json";
constexpr size_t kMaxRaces = 1000;
constexpr size_t kMaxRacesBody = 4096;
constexpr size_t kMaxNotesBody = 131072;

// Guarded by the journal lock (journalMu).
std::string gDir;  // the folder the lists were loaded from; their files are written back there
std::vector<raceReport> gRaces;
std::map<int, trackNotes> gNotes;

// Reads a journal file that must hold a JSON value of the wanted kind. A missing file gives null; a file
// that exists but holds something else is moved aside to "<path>.bad" (so that the next write cannot
// destroy it) and also gives null.
json readJournalFile(const std::string& path, bool wantArray) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  if (std::optional<std::string> text = readFile(path)) {
    json j = json::parse(*text, nullptr, false);
    if (wantArray ? j.is_array() : j.is_object()) return j;
  }
  const std::string aside = path + ".bad";
  fs::rename(path, aside, ec);
  if (ec) logf("Could not read %s: %s", path.c_str(), ec.message().c_str());
  else logf("Could not read %s; kept it as %s", path.c_str(), aside.c_str());
  return nullptr;
}

bool saveRacesLocked() {
  if (gDir.empty()) return false;
  return writeJSONFile((fs::path(gDir) / kRacesFile).string(), json(gRaces));
}

bool saveNotesLocked() {
  if (gDir.empty()) return false;
  json j = json::object();
  for (const auto& [id, n] : gNotes) j[std::to_string(id)] = n;
  return writeJSONFile((fs::path(gDir) / kNotesFile).string(), j);
}

std::string textMember(const json& j, std::string_view name) {
  const json* v = memberFold(j, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Strict readers for a posted record: an absent or null member leaves `out` as it is; a member of
// another type fails.
bool readInt(const json& j, std::string_view name, long long& out) {
  const json* v = memberFold(j, name);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = static_cast<long long>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<long long>();
  return true;
}

bool readReal(const json& j, std::string_view name, double& out) {
  const json* v = memberFold(j, name);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool readText(const json& j, std::string_view name, std::string& out) {
  const json* v = memberFold(j, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

void fromJSON(const json& j, trackNotes& n) {
  if (!j.is_object()) return;
  jget(j, "trackId", n.trackId);
  jget(j, "track", n.track);
  jget(j, "general", n.general);
  jget(j, "updated", n.updated);
  if (auto it = j.find("corners"); it != j.end() && it->is_array()) {
    for (const json& c : *it) {
      if (!c.is_object()) continue;
      cornerNote k;
      jget(c, "n", k.n);
      jget(c, "dist", k.dist);
      jget(c, "name", k.name);
      jget(c, "note", k.note);
      n.corners.push_back(std::move(k));
    }
  }
}

json racesNewestFirst(const std::vector<raceReport>& list) {
  json out = json::array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(*it);
  return out;
}

json notesJSON(const std::map<int, trackNotes>& notes) {
  json out = json::object();
  for (const auto& [id, n] : notes) out[std::to_string(id)] = n;
  return out;
}

void startTask(const char* what, std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception&) {
        // Announcements are best effort.
      }
    }).detach();
  } catch (const std::system_error& e) {
    logf("Could not start the %s: %s", what, e.what());
  }
}

}  // namespace

void to_json(json& j, const cornerNote& c) {
  j = json{{"n", c.n}, {"dist", c.dist}, {"note", c.note}};
  if (!c.name.empty()) j["name"] = c.name;
}

void to_json(json& j, const trackNotes& n) {
  j = json{{"trackId", n.trackId}, {"track", n.track}, {"updated", n.updated}};
  if (!n.general.empty()) j["general"] = n.general;
  if (!n.corners.empty()) j["corners"] = n.corners;
}

void loadRaceJournal() { loadRaceJournalFrom(activeDir()); }

void loadRaceJournalFrom(const std::string& dir) {
  std::vector<raceReport> races;
  std::map<int, trackNotes> notes;
  if (!dir.empty()) {
    const json r = readJournalFile((fs::path(dir) / kRacesFile).string(), true);
    if (r.is_array()) {
      for (const json& item : r) {
        if (!item.is_object()) continue;
        raceReport rep;
        fromJSON(item, rep);
        races.push_back(std::move(rep));
      }
    }
    const json n = readJournalFile((fs::path(dir) / kNotesFile).string(), false);
    if (n.is_object()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        trackNotes t;
        fromJSON(it.value(), t);
        const int id = atoi(it.key());
        if (id >= 1) notes[id] = std::move(t);
      }
    }
  }
  std::lock_guard lock(journalMu());
  gDir = dir;
  gRaces = std::move(races);
  gNotes = std::move(notes);
}

namespace {
std::mutex gSavedHookMu;
std::function<void(const raceReport&)> gSavedHook;
}  // namespace

void onRaceSaved(std::function<void(const raceReport&)> fn) {
  std::lock_guard lock(gSavedHookMu);
  gSavedHook = std::move(fn);
}

size_t removeRaces(const std::function<bool(const raceReport&)>& drop) {
  std::lock_guard lock(journalMu());
  const size_t n = std::erase_if(gRaces, drop);
  if (n > 0) saveRacesLocked();
  return n;
}

void saveRace(const raceReport& report) {
  {
    std::lock_guard lock(journalMu());
    const auto before = gRaces.size();
    std::erase_if(gRaces, [&](const raceReport& r) { return r.id == report.id; });
    const bool known = gRaces.size() != before;
    gRaces.push_back(report);
    if (gRaces.size() > kMaxRaces) gRaces.erase(gRaces.begin(), gRaces.end() - kMaxRaces);
    // A report saved again (same race) was counted the first time.
    if (!known) {
      auto it = bookLocked().find(gameKey(report.game, report.carId, report.trackId));
      if (it != bookLocked().end()) {
        ++it->second.races;
        saveBookLocked();
      }
    }
    saveRacesLocked();
    pushNotice("race", json(report));
  }
  logf("Race report: P%d from P%d at %s", report.finish, report.start, report.track.c_str());
  startTask("race summary", [report] { notifyRaceSummary(report); });
  startTask("Discord post", [report] { discordRace(report); });
  std::function<void(const raceReport&)> hook;
  {
    std::lock_guard lock(gSavedHookMu);
    hook = gSavedHook;
  }
  if (hook) startTask("race report hook", [hook, report] { hook(report); });
}

std::vector<raceReport> racesCopy() {
  std::lock_guard lock(journalMu());
  return gRaces;
}

std::map<int, trackNotes> notesCopy() {
  std::lock_guard lock(journalMu());
  return gNotes;
}

bool markRacePosted(const std::string& id) {
  std::lock_guard lock(journalMu());
  for (raceReport& r : gRaces) {
    if (r.id != id) continue;
    r.posted = true;
    saveRacesLocked();
    return true;
  }
  return false;
}

bool postNotes(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  long long id = 0;
  trackNotes n;
  std::string general;
  if (!readInt(j, "trackId", id) || id < 1 || id > INT_MAX) return false;
  if (!readText(j, "track", n.track) || !readText(j, "general", general)) return false;
  n.trackId = static_cast<int>(id);
  std::vector<cornerNote> posted;
  if (const json* cs = memberFold(j, "corners"); cs && !cs->is_null()) {
    if (!cs->is_array()) return false;
    for (const json& c : *cs) {
      if (!c.is_object()) return false;
      long long num = 0;
      cornerNote k;
      if (!readInt(c, "n", num) || !readReal(c, "dist", k.dist) || !readText(c, "name", k.name) ||
          !readText(c, "note", k.note))
        return false;
      k.n = static_cast<int>(std::clamp(num, -1LL, 100LL));  // outside 0..99 either way: dropped below
      posted.push_back(std::move(k));
    }
  }

  n.track = cleanText(n.track, 120);
  n.general = cleanText(general, 2000);
  n.updated = nowRFC3339();
  for (cornerNote& k : posted) {
    if (n.corners.size() >= 60) break;
    k.note = cleanText(k.note, 300);
    k.name = cleanText(k.name, 40);
    if (k.note.empty() || k.n < 0 || k.n > 99 || !(k.dist >= 0 && k.dist < 50000)) continue;
    n.corners.push_back(std::move(k));
  }

  std::lock_guard lock(journalMu());
  if (!n.general.empty() || !n.corners.empty()) gNotes[n.trackId] = std::move(n);
  else gNotes.erase(n.trackId);
  saveNotesLocked();
  return true;
}

std::string raceHeadline(const raceReport& r) {
  if (r.dnf) return "DNF";
  std::string h = strf("P%d", r.finish);
  if (r.start != r.finish) h += strf(" (%+d)", r.start - r.finish);
  return h;
}

void notifyRaceSummary(const raceReport& r) {
  const std::string head = raceHeadline(r);
  if (uiLang() == "es") {
    notify("Resumen de la carrera · " + head,
           r.track + " · Abre Vantor → Análisis → Carreras para ver qué salió bien y dónde perdiste tiempo.");
  } else {
    notify("Race summary · " + head,
           r.track + " · Open Vantor → Analysis → Races to see what went well and where you lost time.");
  }
}

void registerJournalRoutes(Router& router) {
  router.handle("/api/trackbook", [](const HttpRequest&, HttpResponse& res) {
    const trackBook book = bookCopy();
    std::vector<const bookEntry*> list;
    for (const auto& [key, e] : book) list.push_back(&e);
    std::stable_sort(list.begin(), list.end(), [](const bookEntry* a, const bookEntry* b) { return a->updated > b->updated; });
    json entries = json::array();
    for (const bookEntry* e : list) entries.push_back(*e);
    writeJSON(res, json{{"entries", std::move(entries)}});
  });

  router.handle("/api/races", [](const HttpRequest& req, HttpResponse& res) {
    if (req.method == "POST") {
      const json j = json::parse(std::string_view(req.body).substr(0, kMaxRacesBody), nullptr, false);
      const std::string action = textMember(j, "action");
      const std::string id = textMember(j, "id");
      if (action == "discord") {
        std::optional<raceReport> found;
        {
          std::lock_guard lock(journalMu());
          for (const raceReport& r : gRaces) {
            if (r.id == id) found = r;
          }
        }
        if (!found) return jsonError(res, 404, "race not found");
        // The post runs without the journal lock; marking the report takes it again.
        if (std::string err = discordPostRace(*found); !err.empty()) return jsonError(res, 400, err);
      } else if (action == "delete" || action == "uncut") {
        const bool mayUncut = action == "uncut" && wipAllowed();
        std::lock_guard lock(journalMu());
        auto it = std::find_if(gRaces.begin(), gRaces.end(), [&](const raceReport& r) { return r.id == id; });
        if (it != gRaces.end()) {
          if (action == "delete") {
            gRaces.erase(it);
            saveRacesLocked();
          } else if (mayUncut) {
            for (raceLap& l : it->laps) {
              if (l.inc == 0) l.cut = false;
            }
            saveRacesLocked();
          }
        }
      }
    }
    const std::vector<raceReport> list = racesCopy();
    writeJSON(res, json{{"races", racesNewestFirst(list)}});
  });

  router.handle("/api/notes", [](const HttpRequest& req, HttpResponse& res) {
    if (req.method == "POST" && !postNotes(req.body.substr(0, kMaxNotesBody))) {
      return jsonError(res, 400, "unknown track");
    }
    writeJSON(res, json{{"notes", notesJSON(notesCopy())}});
  });
}

}  // namespace vt
