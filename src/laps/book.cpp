#include "laps/book.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/jsonio.h"
#include "core/log.h"
#include "laps/trace.h"
#include "core/profiles.h"
#include "telemetry/game.h"

namespace vt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBookFile = "trackbook.json";

struct journal {
  std::string dir;  // the folder the journal was loaded from; its files are written back there
  trackBook book;
};

std::mutex gJournalMu;
journal gJournal;

// Reads a journal file as a JSON object. A missing file gives an empty object; a file that exists but is
// not a JSON object is moved aside to "<path>.bad" (so that the next write cannot destroy what it held)
// and also gives an empty object.
json readJournalObject(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return json::object();
  std::optional<std::string> text = readFile(path);
  if (text) {
    if (std::optional<json> j = parseJSONObject(*text, SIZE_MAX)) return std::move(*j);
  }
  const std::string aside = path + ".bad";
  fs::rename(path, aside, ec);
  if (ec) logf("Could not read %s: %s", path.c_str(), ec.message().c_str());
  else logf("Could not read %s; kept it as %s", path.c_str(), aside.c_str());
  return json::object();
}

}  // namespace

void to_json(json& j, const bookEntry& e) {
  j = json{{"car", e.car},     {"carId", e.carId}, {"track", e.track},
           {"trackId", e.trackId}, {"laps", e.laps}, {"updated", e.updated}};
  if (!e.carPath.empty()) j["carPath"] = e.carPath;
  if (e.best != 0) j["best"] = e.best;
  if (e.fuel != 0) j["fuel"] = e.fuel;
  if (e.fuelN != 0) j["fuelN"] = e.fuelN;
  if (e.tank != 0) j["tank"] = e.tank;
  if (e.races != 0) j["races"] = e.races;
  if (!e.game.empty()) j["game"] = e.game;
}

void fromJSON(const json& j, bookEntry& e) {
  if (!j.is_object()) return;
  jget(j, "car", e.car);
  jget(j, "carPath", e.carPath);
  jget(j, "carId", e.carId);
  jget(j, "track", e.track);
  jget(j, "trackId", e.trackId);
  jget(j, "laps", e.laps);
  jget(j, "best", e.best);
  jget(j, "fuel", e.fuel);
  jget(j, "fuelN", e.fuelN);
  jget(j, "tank", e.tank);
  jget(j, "races", e.races);
  jget(j, "updated", e.updated);
  jget(j, "game", e.game);
}

std::string journalFile(const std::string& name) { return (fs::path(activeDir()) / name).string(); }

void loadJournal() { loadJournalFrom(activeDir()); }

void loadJournalFrom(const std::string& dir) {
  trackBook book;
  json j = dir.empty() ? json::object() : readJournalObject((fs::path(dir) / kBookFile).string());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object()) continue;
    bookEntry e;
    fromJSON(it.value(), e);
    book[it.key()] = std::move(e);
  }
  std::lock_guard lock(gJournalMu);
  gJournal.dir = dir;
  gJournal.book = std::move(book);
}

std::mutex& journalMu() { return gJournalMu; }
trackBook& bookLocked() { return gJournal.book; }

bool saveBookLocked() {
  if (gJournal.dir.empty()) return false;  // nothing loaded yet: there is no folder to write to
  return writeJSONFile((fs::path(gJournal.dir) / kBookFile).string(), json(gJournal.book));
}

trackBook bookCopy() {
  std::lock_guard lock(gJournalMu);
  return gJournal.book;
}

void recordBookLap(const carTrack& where, std::string_view game, bool clean, double time, double fuel) {
  if (where.carId == 0 || where.trackId == 0) return;
  if (!std::isfinite(time)) time = 0;
  if (!std::isfinite(fuel)) fuel = 0;
  const std::string key = gameKey(game, where.carId, where.trackId);
  const std::string now = nowRFC3339();

  std::lock_guard lock(gJournalMu);
  auto [it, created] = gJournal.book.try_emplace(key);
  bookEntry& e = it->second;
  if (created) {
    e.carId = where.carId;
    e.trackId = where.trackId;
    if (!game.empty() && game != "iracing") e.game = std::string(game);
  }
  e.car = where.car;
  e.carPath = where.carPath;
  e.track = where.track;
  e.updated = now;
  if (where.tank > 0 && std::isfinite(where.tank)) e.tank = round(where.tank, 1);
  ++e.laps;
  if (clean && time > 0 && (!(e.best > 0) || time < e.best)) e.best = round(time, 3);
  if (clean && fuel > 0.05 && fuel < 25) {
    if (!std::isfinite(e.fuel) || e.fuel < 0) e.fuel = 0;
    const int w = std::clamp(e.fuelN, 0, 9);
    e.fuel = round((fuel + e.fuel * w) / (1 + w), 3);
    e.fuelN = std::max(e.fuelN, 0) + 1;
  }
  saveBookLocked();
}

}  // namespace vt
