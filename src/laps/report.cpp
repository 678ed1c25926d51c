#include "laps/report.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/jsonio.h"
#include "laps/fieldwatch.h"
#include "laps/racewatch.h"
#include "laps/trace.h"
#include "live/choice.h"

namespace vt {

namespace {

// The rating scale of the estimate: 1600 / ln 2.
constexpr double kRatingScale = 2308.3120654223417;

double e(double r) { return std::exp(-r / kRatingScale); }

// Rounds to an integer, halves away from zero; absurd values give 0.
int roundInt(double x) {
  if (!std::isfinite(x) || std::fabs(x) > 2e9) return 0;
  return static_cast<int>(std::round(x));
}

bool lineStartsItem(std::string_view line, std::string_view head) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i, head.size()) == head;
}

template <class T>
void decodeList(const json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    T v;
    fromJSON(item, v);
    out.push_back(std::move(v));
  }
}

void decodeReals(const json& j, const char* key, std::vector<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& v : *it) out.push_back(v.is_number() ? v.get<double>() : 0);
}

}  // namespace

// ---- JSON ----

void to_json(json& j, const raceLap& l) {
  j = json::object();
  if (l.stat) j = *l.stat;
  j["n"] = l.n;
  j["t"] = l.time;
  j["p"] = l.pos;
  if (l.inc != 0) j["i"] = l.inc;
  if (l.pit) j["pit"] = true;
  if (l.cut) j["cut"] = true;
  if (l.fuel != 0) j["f"] = l.fuel;
}

void fromJSON(const json& j, raceLap& l) {
  if (!j.is_object()) return;
  jget(j, "n", l.n);
  jget(j, "t", l.time);
  jget(j, "p", l.pos);
  jget(j, "i", l.inc);
  jget(j, "pit", l.pit);
  jget(j, "cut", l.cut);
  jget(j, "f", l.fuel);
  if (j.contains("full")) {
    lapStat s;
    fromJSON(j, s);
    l.stat = s;
  }
}

void to_json(json& j, const raceResult& r) {
  j = json{{"pos", r.pos}, {"cpos", r.classPos}, {"name", r.name}, {"laps", r.laps}, {"inc", r.inc}};
  if (!r.car.empty()) j["car"] = r.car;
  if (!r.cls.empty()) j["class"] = r.cls;
  if (r.classId != 0) j["classId"] = r.classId;
  if (r.ir != 0) j["ir"] = r.ir;
  if (r.best != 0) j["best"] = r.best;
  if (!r.out.empty()) j["out"] = r.out;
  if (r.me) j["me"] = true;
  if (r.irChange != 0) j["irChange"] = r.irChange;
}

void fromJSON(const json& j, raceResult& r) {
  if (!j.is_object()) return;
  jget(j, "pos", r.pos);
  jget(j, "cpos", r.classPos);
  jget(j, "name", r.name);
  jget(j, "car", r.car);
  jget(j, "class", r.cls);
  jget(j, "classId", r.classId);
  jget(j, "ir", r.ir);
  jget(j, "laps", r.laps);
  jget(j, "best", r.best);
  jget(j, "inc", r.inc);
  jget(j, "out", r.out);
  jget(j, "me", r.me);
  jget(j, "irChange", r.irChange);
}

void to_json(json& j, const carBrakes& b) {
  j = json{{"name", b.name}, {"d", b.d}, {"vmin", b.vmin}};
  if (b.pos != 0) j["pos"] = b.pos;
  if (b.best != 0) j["best"] = b.best;
  if (b.me) j["me"] = true;
}

void fromJSON(const json& j, carBrakes& b) {
  if (!j.is_object()) return;
  jget(j, "name", b.name);
  jget(j, "pos", b.pos);
  jget(j, "best", b.best);
  jget(j, "me", b.me);
  decodeReals(j, "d", b.d);
  decodeReals(j, "vmin", b.vmin);
}

void to_json(json& j, const incEvent& e) {
  j = json{{"lap", e.lap}, {"d", e.d}, {"pts", e.pts}};
  if (!e.kind.empty()) j["kind"] = e.kind;
}

void fromJSON(const json& j, incEvent& e) {
  if (!j.is_object()) return;
  jget(j, "lap", e.lap);
  jget(j, "d", e.d);
  jget(j, "pts", e.pts);
  jget(j, "kind", e.kind);
}

void to_json(json& j, const raceReport& r) {
  j = json{{"id", r.id},     {"when", r.when},   {"track", r.track},   {"trackId", r.trackId},
           {"car", r.car},   {"carId", r.carId}, {"start", r.start},   {"finish", r.finish},
           {"field", r.field}, {"inc", r.inc},   {"pits", r.pits},     {"irChange", r.irChange},
           {"laps", r.laps}};
  if (!r.game.empty()) j["game"] = r.game;
  if (r.seriesId != 0) j["seriesId"] = r.seriesId;
  if (r.seasonId != 0) j["seasonId"] = r.seasonId;
  if (r.subsession != 0) j["subsession"] = r.subsession;
  if (r.official) j["official"] = true;
  if (r.multiclass) j["multiclass"] = true;
  if (r.best != 0) j["best"] = r.best;
  if (r.fieldBest != 0) j["fieldBest"] = r.fieldBest;
  if (r.avg != 0) j["avg"] = r.avg;
  if (r.consistency != 0) j["consistency"] = r.consistency;
  if (r.fuelUsed != 0) j["fuelUsed"] = r.fuelUsed;
  if (r.ir != 0) j["ir"] = r.ir;
  if (r.sof != 0) j["sof"] = r.sof;
  if (r.dnf) j["dnf"] = true;
  if (!r.results.empty()) j["results"] = r.results;
  if (!r.brakes.empty()) j["brakes"] = r.brakes;
  if (!r.incidents.empty()) j["incidents"] = r.incidents;
  if (r.trackLen != 0) j["trackLen"] = r.trackLen;
  if (r.posted) j["posted"] = true;
}

void fromJSON(const json& j, raceReport& r) {
  if (!j.is_object()) return;
  jget(j, "game", r.game);
  jget(j, "id", r.id);
  jget(j, "when", r.when);
  jget(j, "track", r.track);
  jget(j, "trackId", r.trackId);
  jget(j, "car", r.car);
  jget(j, "carId", r.carId);
  jget(j, "seriesId", r.seriesId);
  jget(j, "seasonId", r.seasonId);
  jget(j, "subsession", r.subsession);
  jget(j, "official", r.official);
  jget(j, "start", r.start);
  jget(j, "finish", r.finish);
  jget(j, "field", r.field);
  jget(j, "multiclass", r.multiclass);
  jget(j, "inc", r.inc);
  jget(j, "best", r.best);
  jget(j, "fieldBest", r.fieldBest);
  jget(j, "avg", r.avg);
  jget(j, "consistency", r.consistency);
  jget(j, "pits", r.pits);
  jget(j, "fuelUsed", r.fuelUsed);
  jget(j, "ir", r.ir);
  jget(j, "irChange", r.irChange);
  jget(j, "sof", r.sof);
  jget(j, "dnf", r.dnf);
  decodeList(j, "laps", r.laps);
  decodeList(j, "results", r.results);
  decodeList(j, "brakes", r.brakes);
  decodeList(j, "incidents", r.incidents);
  jget(j, "trackLen", r.trackLen);
  jget(j, "posted", r.posted);
}

// ---- results and ratings ----

std::vector<raceResult> sessionResults(std::string_view text, int sessionNum) {
  std::vector<raceResult> out;
  const std::string item = listItem(text, "SessionNum", std::to_string(sessionNum));
  const size_t at = item.find("ResultsPositions:");
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(item).substr(at);
  if (size_t f = rest.find("ResultsFastestLap:"); f != std::string_view::npos) rest = rest.substr(0, f);

  // Pieces start at the lines "- Position: " (after optional blanks); the text before the first is dropped.
  std::vector<std::string_view> pieces;
  size_t pieceStart = std::string_view::npos;
  for (size_t pos = 0; pos < rest.size();) {
    size_t end = rest.find('\n', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view line = rest.substr(pos, end - pos);
    if (lineStartsItem(line, "- Position: ")) {
      if (pieceStart != std::string_view::npos) pieces.push_back(rest.substr(pieceStart, pos - pieceStart));
      pieceStart = pos + line.find('-') + 2;  // from "Position: " on
    }
    pos = end + 1;
  }
  if (pieceStart != std::string_view::npos) pieces.push_back(rest.substr(pieceStart));

  const std::string me = yamlField(text, "DriverCarIdx");
  for (std::string_view p : pieces) {
    raceResult r;
    r.pos = atoi(yamlField(p, "Position"));
    r.classPos = atoi(yamlField(p, "ClassPosition")) + 1;
    r.laps = atoi(yamlField(p, "LapsComplete"));
    r.inc = atoi(yamlField(p, "Incidents"));
    r.out = yamlField(p, "ReasonOutStr");
    const double best = atof(yamlField(p, "FastestTime"));
    if (best > 0) r.best = round(best, 3);
    const std::string idx = yamlField(p, "CarIdx");
    const std::string block = idx.empty() ? std::string() : driverBlock(text, idx);
    if (!block.empty()) {
      r.name = yamlField(block, "UserName");
      r.car = yamlField(block, "CarScreenName");
      r.cls = yamlField(block, "CarClassShortName");
      r.ir = atoi(yamlField(block, "IRating"));
      r.classId = atoi(yamlField(block, "CarClassID"));
    }
    r.me = !idx.empty() && idx == me;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<int> irChanges(const std::vector<int>& ratings, const std::vector<int>& positions,
                           const std::vector<bool>& started) {
  const size_t total = ratings.size();
  std::vector<int> out(total, 0);
  // Only rated entries take part: a rating of 0 would make the expected score 0/0.
  std::vector<size_t> rated;
  for (size_t k = 0; k < total; ++k) {
    if (ratings[k] > 0) rated.push_back(k);
  }
  auto posOf = [&](size_t k) { return k < positions.size() ? positions[k] : static_cast<int>(k) + 1; };
  std::stable_sort(rated.begin(), rated.end(), [&](size_t a, size_t b) { return posOf(a) < posOf(b); });
  const int n = static_cast<int>(rated.size());
  int s = 0;
  for (size_t k : rated) {
    if (k < started.size() && started[k]) ++s;
  }
  if (n < 2 || s < 2) return out;

  for (int a = 0; a < n; ++a) {
    const size_t k = rated[static_cast<size_t>(a)];
    if (!(k < started.size() && started[k])) continue;
    const double ek = e(ratings[k]);
    double expected = -0.5;
    for (size_t l : rated) {
      const double el = e(ratings[l]);
      expected += ((1 - ek) * el) / ((1 - el) * ek + (1 - ek) * el);
    }
    const double pos = a + 1;
    out[k] = roundInt((n - pos - expected - (s / 2.0 - pos) / 100) * 200 / s);
  }
  return out;
}

int strengthOfField(const std::vector<int>& ratings) {
  int n = 0;
  double sum = 0;
  for (int r : ratings) {
    if (r <= 0) continue;
    ++n;
    sum += e(r);
  }
  if (n == 0) return 0;
  return roundInt(kRatingScale * std::log(n / sum));
}

int listDrivers(std::string_view text) {
  const size_t at = text.find("\nDriverInfo:");
  if (at == std::string_view::npos && text.substr(0, 11) != "DriverInfo:") return 0;
  std::string_view rest = text.substr(at == std::string_view::npos ? 0 : at + 1);
  int n = 0;
  for (size_t pos = 0; pos < rest.size();) {
    size_t end = rest.find('\n', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (lineStartsItem(rest.substr(pos, end - pos), "- CarIdx: ")) ++n;
    pos = end + 1;
  }
  return n;
}

// ---- the report ----

raceReport buildReport(std::string_view text, const raceTrack& race, bool dnf) {
  raceReport r;
  const std::string game = currentGame();
  if (game != "iracing") r.game = game;
  r.id = race.id;
  r.when = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.track = race.meta.track;
  r.trackId = race.meta.trackId;
  r.car = race.meta.car;
  r.carId = race.meta.carId;
  r.seriesId = race.meta.seriesId;
  r.seasonId = race.meta.seasonId;
  r.subsession = race.meta.subsession;
  r.official = race.meta.official;

  r.start = race.start;
  r.finish = race.lastPos;
  r.inc = race.lastInc;
  r.pits = race.pits;
  r.laps = race.laps;
  r.incidents = race.incs;
  r.dnf = dnf;
  if (race.meta.numClasses > 1) {
    r.multiclass = true;
    r.start = race.startClass;
    r.finish = race.lastClass;
  }
  if (race.fuel0 > 0 && race.lastFuel >= 0) r.fuelUsed = round(std::max(0.0, race.fuel0 - race.lastFuel), 1);

  // Pace: the best of all laps; average and spread of the clean laps after the start lap.
  double sum = 0;
  int count = 0;
  for (const raceLap& l : r.laps) {
    if (l.time > 0 && (r.best == 0 || l.time < r.best)) r.best = l.time;
    if (l.n > 1 && !l.pit && !l.cut && l.inc == 0 && l.time > 0) {
      sum += l.time;
      ++count;
    }
  }
  if (count > 0) {
    r.avg = round(sum / count, 3);
    double sq = 0;
    for (const raceLap& l : r.laps) {
      if (l.n > 1 && !l.pit && !l.cut && l.inc == 0 && l.time > 0) sq += (l.time - r.avg) * (l.time - r.avg);
    }
    r.consistency = round(std::sqrt(sq / count), 3);
  }

  // Results: the current session's, else the first race session that has some.
  std::vector<raceResult> all = sessionResults(text, atoi(yamlField(text, "CurrentSessionNum")));
  if (all.empty()) {
    for (int n = 0; n <= 7 && all.empty(); ++n) {
      if (!equalsFold(sessionKind(text, n), "race")) continue;
      all = sessionResults(text, n);
    }
  }
  std::vector<raceResult> kept;
  for (raceResult& x : all) {
    if (race.meta.carClassId == 0 || x.classId == race.meta.carClassId) kept.push_back(std::move(x));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const raceResult& a, const raceResult& b) { return a.pos < b.pos; });

  std::vector<int> ratings, positions;
  std::vector<bool> started;
  for (size_t k = 0; k < kept.size(); ++k) {
    ratings.push_back(kept[k].ir);
    positions.push_back(static_cast<int>(k) + 1);
    started.push_back(kept[k].laps > 0);
    if (kept[k].best > 0 && (r.fieldBest == 0 || kept[k].best < r.fieldBest)) r.fieldBest = kept[k].best;
  }
  const std::vector<int> changes = irChanges(ratings, positions, started);
  for (size_t k = 0; k < kept.size(); ++k) {
    raceResult& x = kept[k];
    x.irChange = changes[k];
    if (!x.me) continue;
    r.ir = x.ir;
    r.irChange = x.irChange;
    r.finish = static_cast<int>(k) + 1;
    r.inc = std::max(r.inc, x.inc);
    if (x.best > 0) r.best = x.best;
  }
  r.sof = strengthOfField(ratings);
  r.field = static_cast<int>(kept.size());
  r.results = std::move(kept);

  r.brakes = fieldBrakes(text, r.results);
  r.trackLen = round(trackLength(text), 0);
  if (r.field == 0) r.field = listDrivers(text);
  return r;
}

}  // namespace vt
