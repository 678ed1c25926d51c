// Sharing with the community on its own: the best clean laps (with their traces where asked), the track
// layouts of iRacing laps, and the stored race reports, with the removal from this PC of reports the
// server holds once DeleteAfter says they are old enough; and /api/trackmap.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/http.h"
#include "core/log.h"
#include "core/options.h"
#include "core/router.h"
#include "live/choice.h"
#include "live/queries.h"
#include "live/telemetry.h"
#include "online/cloud.h"
#include "online/community.h"
#include "online/community_store.h"
#include "online/service.h"
#include "telemetry/game.h"
#include "telemetry/session.h"

namespace vt {

using json = nlohmann::json;

namespace {

// Under the community lock.
std::map<std::string, double> gSharedTimes;  // share key → lap time last shared
std::map<std::string, bool> gSharedTrace;    // share key → a trace went with it
std::map<int, double> gLayouts;              // iRacing track → best layout time known

constexpr size_t kLayoutBody = 2 * 1024 * 1024;

std::mutex& mu() { return comm::lock(); }
commConfig& cfg() { return comm::configLocked(); }

}  // namespace

void comm::forgetSharedLocked() {
  gSharedTimes.clear();
  gSharedTrace.clear();
}

double trackLengthM(const std::string& sessionText) {
  std::string v = yamlField(sessionText, "TrackLength");
  std::istringstream in(v);
  std::string num, unit;
  in >> num >> unit;
  if (num.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(num.c_str(), &end);
  if (end == num.c_str()) return 0;
  return unit.rfind("mi", 0) == 0 ? d * 1609.34 : d * 1000;
}

namespace {

void shareLayout(const cloudLap& lap, const carTrack& where, bool demo) {
  if (demo || currentGame() != "iracing") return;
  const auto& t = lap.trace;
  if (!t || t->x.size() < 100 || t->x.size() > 3000 || t->y.size() != t->x.size() || !(lap.time > 10)) return;
  {
    std::lock_guard l(mu());
    if (cfg().noMaps) return;
  }
  int trackId = where.trackId;
  if (trackId == 0) return;
  json layout{{"game", "iracing"}, {"clean", true},        {"trackId", trackId},
              {"track", where.track}, {"time", lap.time}, {"n", t->x.size()},
              {"len", trackLengthM(sessionYAML())}, {"x", t->x}, {"y", t->y}};
  double time = lap.time;
  std::thread([layout = std::move(layout), trackId, time] {
    double known = 0;
    bool have = false;
    {
      std::lock_guard l(mu());
      if (auto it = gLayouts.find(trackId); it != gLayouts.end()) {
        known = it->second;
        have = true;
      }
    }
    if (!have) {
      commReply r = commRequest("GET", "/community/trackmaps?trackId=" + std::to_string(trackId) + "&game=iracing",
                                std::nullopt, "");
      json j = r.ok ? json::parse(r.body, nullptr, false) : json();
      if (j.is_object() && j.contains("time") && j["time"].is_number()) known = j["time"].get<double>();
    }
    if (known > 0 && known <= time) {
      std::lock_guard l(mu());
      gLayouts[trackId] = known;
      return;
    }
    {
      std::lock_guard l(mu());
      gLayouts[trackId] = time;
    }
    if (std::string err = ensureRegistered(); !err.empty()) return commNote(err);
    commReply r = commCall("POST", "/trackmaps", layout.dump(), true);
    commNote(r.ok ? std::string() : r.error);
  }).detach();
}

}  // namespace

void shareFinishedLap(const cloudLap& lap, const carTrack& where, bool clean) {
  if (!clean || !lap.valid) return;
  bool shareTimes, shareTraces, anon;
  {
    std::lock_guard l(mu());
    shareTimes = cfg().shareTimes;
    shareTraces = cfg().shareTraces;
    anon = cfg().anonymous;
  }
  // The demo race's laps are not real results: they stay on this PC (the testing option shares them,
  // under the game "demo", apart from every real game).
  const bool demo = telemetry().isDemo();
  if (demo && !cloudDemo()) return;
  shareLayout(lap, where, demo);
  std::string guest = fridayDriver();
  if (guest.empty() && !shareTimes) return;
  if (where.carId == 0 || where.trackId == 0) return;
  const std::string game = demo ? "demo" : currentGame();
  const std::string key = gameKey(game, where.carId, where.trackId) + "|" + guest;
  const bool wantTrace = shareTraces || !guest.empty();
  const bool hasTrace = lap.trace.has_value();
  bool withTrace;
  {
    std::lock_guard l(mu());
    auto it = gSharedTimes.find(key);
    if (it != gSharedTimes.end() && lap.time >= it->second) {
      bool traceSent = gSharedTrace[key];
      if (!(wantTrace && hasTrace && !traceSent)) return;
    }
    gSharedTimes[key] = lap.time;
    withTrace = wantTrace && hasTrace;
    gSharedTrace[key] = gSharedTrace[key] || withTrace;
  }
  json body{{"carId", where.carId}, {"car", where.car},   {"trackId", where.trackId},
            {"track", where.track}, {"time", lap.time},   {"anon", guest.empty() && anon},
            {"game", game}};
  body["sectors"] = lap.sectors ? json(*lap.sectors) : json(nullptr);
  if (!guest.empty()) body["guest"] = guest;
  if (withTrace) body["trace"] = *lap.trace;
  std::thread([body = body.dump()] {
    if (std::string err = ensureRegistered(); !err.empty()) return commNote(err);
    commReply r = commCall("POST", "/laps", body, true);
    commNote(r.ok ? std::string() : r.error);
  }).detach();
}

// ---- race reports ----

namespace {
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void shareRaceReport(const json& report, const std::string& id, const std::string& reportGame) {
  bool share, anon;
  {
    std::lock_guard l(mu());
    share = cfg().shareReports;
    anon = cfg().anonymous;
  }
  if (!share || id.empty()) return;
  // The demo's races are not real results (the testing option shares them under the game "demo").
  const bool demo = reportGame == "demo" || (reportGame.empty() && telemetry().isDemo());
  if (demo && !cloudDemo()) return;
  if (std::string err = ensureRegistered(); !err.empty()) return commNote(err);
  const std::string game = demo ? "demo" : reportGame.empty() ? "iracing" : reportGame;
  json body{{"report", report}, {"anon", anon}, {"game", game}};
  commReply r = commCall("POST", "/reports", body.dump(-1, ' ', false, json::error_handler_t::replace), true);
  commNote(r.ok ? std::string() : r.error);
  if (!r.ok) return;
  const json reply = json::parse(r.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string()) return;
  {
    std::lock_guard l(mu());
    auto& ids = cfg().reportsShared;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(id);
    if (ids.size() > comm::kReportsRemembered) ids.erase(ids.begin(), ids.end() - comm::kReportsRemembered);
    comm::saveLocked();
  }
  // With DeleteAfter "now" the report leaves this PC as soon as the server holds it.
  pruneShared(nowMs());
}

size_t pruneShared(long long nowMs) {
  std::vector<std::string> confirmed;
  long long age = -1;
  {
    std::lock_guard l(mu());
    if (!cfg().shareReports) return 0;
    const std::string& d = cfg().deleteAfter;
    age = d == "now" ? 0 : d == "1d" ? 24 : d == "2d" ? 48 : d == "7d" ? 168 : -1;
    confirmed = cfg().reportsShared;
  }
  if (age < 0 || confirmed.empty()) return 0;
  const long long cutoff = nowMs - age * 3600 * 1000;
  // Only what the server confirmed goes: a report that never reached it is still the only copy.
  auto removeRaces = comm::hooks().removeRaces;
  if (!removeRaces) return 0;
  const size_t n = removeRaces([&](const std::string& id, long long when) {
    return when > 0 && when <= cutoff && std::find(confirmed.begin(), confirmed.end(), id) != confirmed.end();
  });
  if (n > 0) logf("Removed %zu shared race analyses from this PC", n);
  return n;
}

void shareCleaner() {
  for (;;) {
    pruneShared(nowMs());
    std::this_thread::sleep_for(std::chrono::seconds(600));
  }
}

// ---- /api/trackmap ----

namespace {

// GET: the community's layout of a track. POST (from this PC only): a layout drawn here, sent in the
// background unless sharing layouts is off.
void handleTrackmap(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") {
    std::string t = req.query("trackId");
    char* end = nullptr;
    long long id = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || id < 1) return httpError(res, 400, "trackId");
    std::string game = req.query("game");
    if (game.empty()) game = "iracing";
    commReply r = commRequest("GET", "/community/trackmaps?trackId=" + std::to_string(id) + "&game=" + queryEscape(game),
                              std::nullopt, "");
    if (!r.ok) return httpError(res, 404, r.error);
    return comm::replyAsCame(res, r);
  }
  if (!isThisPC(req)) return httpError(res, 403, "only from this PC");
  {
    std::lock_guard l(mu());
    if (cfg().noMaps) return writeJSON(res, json{{"kept", "sharing track layouts is off"}});
  }
  if (req.body.size() > kLayoutBody) return httpError(res, 400, "bad layout");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return httpError(res, 400, "bad layout");
  json layout{{"game", "iracing"}, {"clean", j.value("clean", json()) == json(true)}};
  for (const char* k : {"trackId", "track", "time", "n", "len", "x", "y"}) layout[k] = j.value(k, json(nullptr));
  std::thread([body = layout.dump()] {
    if (std::string err = ensureRegistered(); !err.empty()) return commNote(err);
    commReply r = commCall("POST", "/trackmaps", body, true);
    commNote(r.ok ? std::string() : r.error);
  }).detach();
  writeJSON(res, json{{"sending", true}});
}

}  // namespace

void comm::registerSharingRoutes(Router& r) { r.handle("/api/trackmap", handleTrackmap); }

}  // namespace vt
