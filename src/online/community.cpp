#include "online/community.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/http.h"
#include "core/log.h"
#include "core/options.h"
#include "core/profiles.h"
#include "core/router.h"
#include "core/secrets.h"
#include "live/telemetry.h"
#include "laps/racejournal.h"
#include "library/setups.h"
#include "core/text.h"
#include "online/account.h"
#include "online/cloud.h"
#include "online/relay.h"
#include "online/service.h"
#include "online/vtcrypto.h"
#include "platform/files.h"
#include "live/choice.h"
#include "live/queries.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;  // the community lock: the settings and both memories below
commConfig gCfg;
std::map<std::string, double> gSharedTimes;  // share key → lap time last shared
std::map<std::string, bool> gSharedTrace;    // share key → a trace went with it
std::map<int, double> gLayouts;              // iRacing track → best layout time known

constexpr size_t kCommunityBody = 4096;
constexpr size_t kSetupsBody = 8192;
constexpr size_t kAdminBody = 1024;
constexpr size_t kLayoutBody = 2 * 1024 * 1024;
constexpr size_t kSetupMax = 409600;
constexpr size_t kReportsRemembered = 1000;

std::string configPath() { return (fs::path(activeDir()) / "community.json").string(); }

void saveLocked() {
  json j = gCfg;
  std::string err = writeSecret(configPath(), j.dump());
  if (!err.empty()) logf("Could not save the community settings: %s", err.c_str());
}

std::string trimmed(std::string_view s) { return std::string(trimWhiteSpace(s)); }

void replyAsCame(HttpResponse& res, const commReply& r) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = r.body;
}

// An id for a server path: 1 to 64 characters without "/", "?", "#" or ".".
bool validID(const std::string& id) {
  return !id.empty() && id.size() <= 64 && id.find_first_of("/?#.") == std::string::npos;
}

std::string pathEscape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

json statusJSON();

}  // namespace

// ---- settings ----

void to_json(json& j, const commConfig& c) {
  j = json::object();
  if (!c.url.empty()) j["url"] = c.url;
  j["alias"] = c.alias;
  j["shareTimes"] = c.shareTimes;
  j["shareTraces"] = c.shareTraces;
  j["shareReports"] = c.shareReports;
  if (!c.nameKind.empty()) j["nameKind"] = c.nameKind;
  if (!c.userID.empty()) j["userId"] = c.userID;
  if (!c.token.empty()) j["token"] = c.token;
  j["shared"] = c.shared;
  if (!c.lastErr.empty()) j["lastErr"] = c.lastErr;
  if (c.anonymous) j["anonymous"] = true;
  if (!c.deleteAfter.empty()) j["deleteAfter"] = c.deleteAfter;
  if (c.asked) j["asked"] = true;
  if (c.noMaps) j["noMaps"] = true;
  if (c.noLive) j["noLive"] = true;
  if (c.friday) j["friday"] = true;
  if (!c.guest.empty()) j["guest"] = c.guest;
  if (c.guestAuto) j["guestAuto"] = true;
  if (!c.guests.empty()) j["guests"] = c.guests;
  if (!c.reportsShared.empty()) j["reportsShared"] = c.reportsShared;
}

void fromJSON(const json& j, commConfig& c) {
  c = commConfig{};
  if (!j.is_object()) return;
  c.url = trimmed(foldText(j, "url"));
  c.alias = foldText(j, "alias");
  c.shareTimes = foldBool(j, "shareTimes");
  c.shareTraces = foldBool(j, "shareTraces") && c.shareTimes;
  c.shareReports = foldBool(j, "shareReports");
  c.nameKind = foldText(j, "nameKind");
  c.userID = foldText(j, "userId");
  c.token = foldText(j, "token");
  c.shared = static_cast<int>(foldInt(j, "shared"));
  c.lastErr = foldText(j, "lastErr");
  c.anonymous = foldBool(j, "anonymous");
  c.deleteAfter = foldText(j, "deleteAfter");
  c.asked = foldBool(j, "asked");
  c.noMaps = foldBool(j, "noMaps");
  c.noLive = foldBool(j, "noLive");
  c.friday = foldBool(j, "friday");
  c.guest = foldText(j, "guest");
  c.guestAuto = foldBool(j, "guestAuto");
  if (const json* g = foldMember(j, "guests"); g && g->is_array()) {
    for (const auto& v : *g) {
      if (v.is_string() && c.guests.size() < 30) c.guests.push_back(v.get<std::string>());
    }
  }
  if (const json* g = foldMember(j, "reportsShared"); g && g->is_array()) {
    for (const auto& v : *g) {
      if (v.is_string() && c.reportsShared.size() < kReportsRemembered) c.reportsShared.push_back(v.get<std::string>());
    }
  }
}

void loadCommunity() {
  commConfig c;
  if (auto text = readSecret(configPath())) fromJSON(json::parse(*text, nullptr, false), c);
  std::lock_guard l(gMu);
  gCfg = std::move(c);
}

commConfig communitySnapshot() {
  std::lock_guard l(gMu);
  return gCfg;
}

std::string cleanText(const std::string& in, size_t n) {
  std::string out;
  for (unsigned char ch : in) {
    if (ch >= 32 || ch == '\n') out += static_cast<char>(ch);
  }
  out = trimmed(out);
  if (out.size() > n) {
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = trimmed(out.substr(0, cut));
  }
  return out;
}

// ---- identity ----

std::string ensureRegistered() {
  // One registration at a time: two laps ending together must not make two identities.
  static std::mutex regMu;
  std::lock_guard reg(regMu);
  if (!commToken().empty()) return {};
  std::string alias;
  {
    std::lock_guard l(gMu);
    alias = gCfg.alias;
  }
  commReply r = commRequest("POST", "/community/register", json{{"alias", alias}}.dump(), "");
  if (!r.ok) return r.error;
  json j = json::parse(r.body, nullptr, false);
  std::string id = j.is_object() ? foldText(j, "id") : "", token = j.is_object() ? foldText(j, "token") : "";
  if (token.empty()) return "registration failed";
  std::lock_guard l(gMu);
  gCfg.userID = id;
  gCfg.token = token;
  saveLocked();
  return {};
}

void commNote(const std::string& error) {
  std::lock_guard l(gMu);
  if (!error.empty()) {
    gCfg.lastErr = error;
  } else {
    gCfg.lastErr.clear();
    gCfg.shared++;
  }
  saveLocked();
}

// ---- DRINKS mode ----

std::string setDrinks(bool on, const std::string& guest, bool guestAuto) {
  if (!accountIsAdmin()) return "only the admins of the server can use DRINKS mode";
  std::string name = cleanText(guest, 32);
  std::lock_guard l(gMu);
  gCfg.friday = on;
  gCfg.guest = name;
  gCfg.guestAuto = guestAuto;
  if (!name.empty()) {
    std::vector<std::string> list{name};
    for (const auto& g : gCfg.guests) {
      if (!equalsFold(g, name) && list.size() < 30) list.push_back(g);
    }
    gCfg.guests = std::move(list);
  }
  saveLocked();
  return {};
}

std::string fridayDriver() {
  vtAccount a = accountSnapshot();
  if (!a.signedIn() || !a.admin) return {};
  bool on, autoName;
  std::string guest;
  {
    std::lock_guard l(gMu);
    on = gCfg.friday;
    autoName = gCfg.guestAuto;
    guest = gCfg.guest;
  }
  if (!on) return {};
  if (autoName) {
    std::string text = sessionYAML();
    std::string idx = yamlField(text, "DriverCarIdx");
    std::string name = idx.empty() ? std::string() : yamlField(driverBlock(text, idx), "UserName");
    if (equalsFold(name, a.display)) return {};
    return cleanText(name, 32);
  }
  return cleanText(guest, 32);
}

json drinksState() {
  bool admin = accountIsAdmin();
  std::string driver = fridayDriver();
  std::lock_guard l(gMu);
  return json{{"admin", admin},          {"on", gCfg.friday}, {"guest", gCfg.guest}, {"guestAuto", gCfg.guestAuto},
              {"guests", gCfg.guests},   {"driver", driver}};
}

// ---- sharing laps and layouts ----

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
    std::lock_guard l(gMu);
    if (gCfg.noMaps) return;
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
      std::lock_guard l(gMu);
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
      std::lock_guard l(gMu);
      gLayouts[trackId] = known;
      return;
    }
    {
      std::lock_guard l(gMu);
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
    std::lock_guard l(gMu);
    shareTimes = gCfg.shareTimes;
    shareTraces = gCfg.shareTraces;
    anon = gCfg.anonymous;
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
    std::lock_guard l(gMu);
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

void shareRaceReport(const raceReport& report) {
  bool share, anon;
  {
    std::lock_guard l(gMu);
    share = gCfg.shareReports;
    anon = gCfg.anonymous;
  }
  if (!share || report.id.empty()) return;
  // The demo's races are not real results (the testing option shares them under the game "demo").
  const bool demo = report.game == "demo" || (report.game.empty() && telemetry().isDemo());
  if (demo && !cloudDemo()) return;
  if (std::string err = ensureRegistered(); !err.empty()) return commNote(err);
  const std::string game = demo ? "demo" : report.game.empty() ? "iracing" : report.game;
  json body{{"report", report}, {"anon", anon}, {"game", game}};
  commReply r = commCall("POST", "/reports", body.dump(-1, ' ', false, json::error_handler_t::replace), true);
  commNote(r.ok ? std::string() : r.error);
  if (!r.ok) return;
  const json reply = json::parse(r.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string()) return;
  {
    std::lock_guard l(gMu);
    auto& ids = gCfg.reportsShared;
    if (std::find(ids.begin(), ids.end(), report.id) != ids.end()) return;
    ids.push_back(report.id);
    if (ids.size() > kReportsRemembered) ids.erase(ids.begin(), ids.end() - kReportsRemembered);
    saveLocked();
  }
  // With DeleteAfter "now" the report leaves this PC as soon as the server holds it.
  pruneShared(nowMs());
}

size_t pruneShared(long long nowMs) {
  std::vector<std::string> confirmed;
  long long age = -1;
  {
    std::lock_guard l(gMu);
    if (!gCfg.shareReports) return 0;
    const std::string& d = gCfg.deleteAfter;
    age = d == "now" ? 0 : d == "1d" ? 24 : d == "2d" ? 48 : d == "7d" ? 168 : -1;
    confirmed = gCfg.reportsShared;
  }
  if (age < 0 || confirmed.empty()) return 0;
  const long long cutoff = nowMs - age * 3600 * 1000;
  // Only what the server confirmed goes: a report that never reached it is still the only copy.
  const size_t n = removeRaces([&](const raceReport& r) {
    return r.when > 0 && r.when <= cutoff && std::find(confirmed.begin(), confirmed.end(), r.id) != confirmed.end();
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

// ---- setups ----

std::string cleanSetupName(const std::string& in) {
  std::string s = trimmed(in);
  if (s.size() >= 4 && equalsFold(s.substr(s.size() - 4), ".sto")) s.resize(s.size() - 4);
  std::string out;
  for (char ch : s) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || std::string_view(" _-()+.,").find(ch) != std::string_view::npos) {
      out += ch;
    }
  }
  size_t b = out.find_first_not_of(" ."), e = out.find_last_not_of(" .");
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  if (out.size() > 60) out.resize(60);
  return out.empty() ? "setup" : out;
}

std::string installSetup(const std::string& root, const std::string& carPath, const std::string& name,
                         const std::string& alias, const std::string& bytes, std::string& err) {
  if (root.empty()) {
    err = "iRacing setups folder not found (Documents\\iRacing\\setups)";
    return {};
  }
  static const std::regex carRe("^[A-Za-z0-9 _.\\-]{1,80}$");
  if (!std::regex_match(carPath, carRe) || carPath.find("..") != std::string::npos) {
    err = "unknown car folder";
    return {};
  }
  if (bytes.empty() || bytes.size() > kSetupMax) {
    err = "setup file missing or too large";
    return {};
  }
  std::error_code ec;
  fs::path rootP = fs::weakly_canonical(root, ec);
  fs::path dir = rootP / carPath / "Vantor Community";
  std::string rel = fs::relative(dir, rootP, ec).string();
  if (ec || rel.empty() || rel.rfind("..", 0) == 0) {
    err = "bad folder";
    return {};
  }
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  std::string base = cleanSetupName(name);
  if (!alias.empty() && cleanSetupName(alias) != "setup") base += " (" + cleanSetupName(alias) + ")";
  for (int n = 1; n < 10000; ++n) {
    std::string file = n == 1 ? base + ".sto" : base + " " + std::to_string(n) + ".sto";
    fs::path p = dir / file;
    std::string relPath = carPath + "/Vantor Community/" + file;
    if (fs::exists(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == bytes) return relPath;
      continue;
    }
    // Whole or not at all: a failed write leaves no partial setup for the game to load.
    if (std::string werr = platform::replaceFile(p.string(), bytes, 0644, 0755); !werr.empty()) {
      logf("Could not write the setup %s: %s", p.c_str(), werr.c_str());
      err = "could not write the setup";
      return {};
    }
    return relPath;
  }
  err = "could not write the setup";
  return {};
}

namespace {

// A setup file named by `key` inside the setups folder; empty when it is not one.
std::string safeSetupPath(const std::string& root, const std::string& key) {
  if (root.empty() || key.empty() || key.front() == '/' || key.find('\\') != std::string::npos) return {};
  fs::path rel(key);
  for (const auto& part : rel) {
    if (part == ".." || part == ".") return {};
  }
  std::string ext = rel.extension().string();
  if (!equalsFold(ext, ".sto")) return {};
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::path(root) / rel, ec);
  fs::path r = fs::weakly_canonical(root, ec);
  std::string inside = fs::relative(full, r, ec).string();
  if (ec || inside.empty() || inside.rfind("..", 0) == 0) return {};
  return full.string();
}

void handleSetups(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "GET") {
    std::map<std::string, std::string> q;
    for (const char* k : {"car", "track", "q", "game"}) {
      if (std::string v = req.query(k); !v.empty()) q[k] = v;
    }
    std::string qs;
    for (auto& [k, v] : q) qs += (qs.empty() ? "?" : "&") + k + "=" + queryEscape(v);
    bool mine = req.query("mine") == "1";
    commReply r = commCall("GET", std::string(mine ? "/setups/mine" : "/setups") + qs, std::nullopt, mine);
    if (!r.ok) return jsonError(res, mine && r.error == "not registered" ? 400 : 502, r.error);
    return replyAsCame(res, r);
  }
  if (req.method != "POST") return httpError(res, 405, "GET or POST");
  if (req.body.size() > kSetupsBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  const std::string action = foldText(j, "action"), id = foldText(j, "id");
  if (action == "share") {
    std::string root = setupsRoot();
    std::string key = foldText(j, "key");
    std::string path = safeSetupPath(root, key);
    if (path.empty()) return jsonError(res, 400, "unknown setup");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    if (!in.good() && !in.eof()) bytes.clear();
    if (bytes.empty() || bytes.size() > kSetupMax) return jsonError(res, 400, "could not read the setup (max 400 KB)");
    std::string car = key.substr(0, key.find('/'));
    std::string name = foldText(j, "name");
    if (name.empty()) name = fs::path(key).stem().string();
    if (std::string err = ensureRegistered(); !err.empty()) return jsonError(res, 400, err);
    json body{{"carPath", car},
              {"car", setupCarName(car)},
              {"track", cleanText(foldText(j, "track"), 80)},
              {"name", cleanSetupName(name)},
              {"notes", cleanText(foldText(j, "notes"), 1000)},
              {"data", base64Encode(bytes)},
              {"sha", hexLower(sha256(bytes))}};
    commReply r = commCall("POST", "/setups", body.dump(), true);
    if (!r.ok) return jsonError(res, 400, r.error);
    return replyAsCame(res, r);
  }
  if (action == "install") {
    if (!validID(id)) return jsonError(res, 400, "bad id");
    commReply r = commCall("GET", "/setups/" + pathEscape(id), std::nullopt, false);
    if (!r.ok) return jsonError(res, 502, r.error);
    json rec = json::parse(r.body, nullptr, false);
    if (!rec.is_object()) return jsonError(res, 400, "damaged setup");
    auto bytes = base64Decode(foldText(rec, "Data"));
    if (!bytes) return jsonError(res, 400, "damaged setup");
    // A download is installed only when it matches its checksum; one without a checksum is refused too.
    std::string sha = foldText(rec, "Sha");
    if (sha.empty() || sha != hexLower(sha256(*bytes))) {
      return jsonError(res, 400, "the download does not match its checksum");
    }
    std::string err;
    std::string rel = installSetup(setupsRoot(), foldText(rec, "CarPath"), foldText(rec, "Name"),
                                   foldText(rec, "Alias"), *bytes, err);
    if (!err.empty()) return jsonError(res, 400, err);
    return writeJSON(res, json{{"installed", rel}});
  }
  if (action == "delete") {
    if (!validID(id)) return jsonError(res, 400, "bad id");
    commReply r = commCall("DELETE", "/setups/" + pathEscape(id), std::nullopt, true);
    if (!r.ok) return jsonError(res, 400, r.error);
    return writeJSON(res, json{{"deleted", true}});
  }
  jsonError(res, 400, "unknown action");
}

// The community's pages, read through this server.
Handler readThrough(std::string serverPath) {
  return [serverPath](const HttpRequest& req, HttpResponse& res) {
    std::string path = serverPath;
    std::string id = req.query("id");
    bool hasId = false;
    for (auto& [k, v] : parseQuery(req.rawQuery)) hasId = hasId || k == "id";
    bool hasTrack = false, hasCar = false, hasGame = false;
    for (auto& [k, v] : parseQuery(req.rawQuery)) {
      hasTrack = hasTrack || k == "trackId";
      hasCar = hasCar || k == "carId";
      hasGame = hasGame || k == "game";
    }
    if (hasId) {
      if (!validID(id)) return httpError(res, 400, "bad id");
      path += "/" + id;
    } else if (hasTrack || hasCar) {
      path += "?trackId=" + queryEscape(req.query("trackId")) + "&carId=" + queryEscape(req.query("carId")) +
              "&game=" + queryEscape(req.query("game"));
    } else if (hasGame) {
      path += "?game=" + queryEscape(req.query("game"));
    }
    commReply r = commRequest("GET", path, std::nullopt, "");
    if (!r.ok) return jsonError(res, 502, r.error);
    replyAsCame(res, r);
  };
}

void handleAdmin(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  if (req.body.size() > kAdminBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  std::string kind = foldText(j, "kind"), id = foldText(j, "id"), game = foldText(j, "game"),
              action = foldText(j, "action");
  if (kind != "laps" && kind != "setups" && kind != "reports" && kind != "trackmaps") {
    return httpError(res, 400, "unknown kind");
  }
  vtAccount a = accountSnapshot();
  if (!a.signedIn()) return jsonError(res, 403, "sign in with your Vantor account");
  commReply r = action == "uncut" && kind == "reports"
                    ? commRequest("POST", "/community/admin/reports/" + pathEscape(id) + "/uncut", std::nullopt, a.token)
                    : commRequest("DELETE", "/community/admin/" + kind + "/" + pathEscape(id) + "?game=" + queryEscape(game),
                                  std::nullopt, a.token);
  if (!r.ok) return jsonError(res, 502, r.error);
  replyAsCame(res, r);
}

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
    return replyAsCame(res, r);
  }
  if (!isThisPC(req)) return httpError(res, 403, "only from this PC");
  {
    std::lock_guard l(gMu);
    if (gCfg.noMaps) return writeJSON(res, json{{"kept", "sharing track layouts is off"}});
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

json statusJSON() {
  vtAccount a = accountSnapshot();
  std::string driver = fridayDriver();
  std::string base = commBase();
  std::lock_guard l(gMu);
  return json{{"alias", gCfg.alias},
              {"url", gCfg.url},
              {"defaultUrl", defaultServiceURL()},
              {"server", base},
              {"ready", !base.empty()},
              {"shareTimes", gCfg.shareTimes},
              {"shareTraces", gCfg.shareTraces},
              {"shareReports", gCfg.shareReports},
              {"shareMaps", !gCfg.noMaps},
              {"liveWeb", !gCfg.noLive},
              {"live", liveStatusJSON()},
              {"friday", gCfg.friday},
              {"guest", gCfg.guest},
              {"guestAuto", gCfg.guestAuto},
              {"guests", gCfg.guests},
              {"fridayDriver", driver},
              {"anonymous", gCfg.anonymous},
              {"deleteAfter", gCfg.deleteAfter},
              {"asked", gCfg.asked},
              {"nameKind", gCfg.nameKind},
              {"account", a.signedIn()},
              {"registered", !gCfg.token.empty()},
              {"shared", gCfg.shared},
              {"error", gCfg.lastErr}};
}

bool validCommunityURL(const std::string& url) {
  if (url.empty()) return true;
  static const std::regex re(R"(^(https?)://([^/:?#]+)(:[0-9]{1,5})?(/[^\s]*)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(url, m, re)) return false;
  return equalsFold(m[1].str(), "https") || equalsFold(m[2].str(), "localhost");
}

void handleCommunity(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return writeJSON(res, statusJSON());
  if (req.body.size() > kCommunityBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  const std::string action = foldText(j, "action");
  if (action == "save") {
    std::string url = trimmed(foldText(j, "url"));
    if (!validCommunityURL(url)) return jsonError(res, 400, "the community server must be an https:// address");
    std::string kind = foldText(j, "nameKind"), alias = foldText(j, "alias");
    if (kind == "iracing") {
      alias = foldText(j, "iracingName");
      if (alias.empty()) return jsonError(res, 400, "sign in to iRacing first to use your iRacing name");
    } else {
      kind = "nick";
    }
    alias = cleanText(alias, 32);
    bool aliasChanged;
    bool registered;
    {
      std::lock_guard l(gMu);
      aliasChanged = alias != gCfg.alias;
      gCfg.nameKind = kind;
      gCfg.alias = alias;
      gCfg.url = url;
      gCfg.shareTimes = foldBool(j, "shareTimes");
      gCfg.shareTraces = gCfg.shareTimes && foldBool(j, "shareTraces");
      gCfg.shareReports = foldBool(j, "shareReports");
      gCfg.anonymous = foldBool(j, "anonymous");
      gCfg.asked = true;
      if (auto v = foldOptBool(j, "shareMaps")) gCfg.noMaps = !*v;
      if (auto v = foldOptBool(j, "liveWeb")) gCfg.noLive = !*v;
      std::string d = foldText(j, "deleteAfter");
      gCfg.deleteAfter = d == "now" || d == "1d" || d == "2d" || d == "7d" ? d : "";
      registered = !gCfg.token.empty();
      saveLocked();
    }
    if (registered && aliasChanged) commCall("POST", "/me", json{{"alias", alias}}.dump(), true);
  } else if (action == "friday") {
    if (std::string err = setDrinks(foldBool(j, "friday"), foldText(j, "guest"), foldBool(j, "guestAuto")); !err.empty()) {
      return jsonError(res, 400, err);
    }
  } else if (action == "shareLap") {
    json body{{"sessionId", foldText(j, "sessionId")}, {"lapId", foldText(j, "lapId")}, {"anon", foldBool(j, "anon")},
              {"as", foldText(j, "as")}, {"iracingName", foldText(j, "iracingName")}};
    commReply r = commCall("POST", "/share-lap", body.dump(), true);
    if (!r.ok) return jsonError(res, 400, r.error);
    return replyAsCame(res, r);
  } else if (action == "deleteAll") {
    commReply r = commCall("DELETE", "/me", std::nullopt, true);
    if (!r.ok && r.error != "not registered") return jsonError(res, 400, r.error);
    std::lock_guard l(gMu);
    gCfg.userID.clear();
    gCfg.token.clear();
    gCfg.shared = 0;
    gCfg.shareTimes = gCfg.shareTraces = gCfg.shareReports = false;
    // The server no longer holds them: the reports on this PC are the only copies again.
    gCfg.reportsShared.clear();
    gSharedTimes.clear();
    gSharedTrace.clear();
    saveLocked();
  } else if (action == "liveTakeOver") {
    kickLive();  // this PC sends the live data again, in place of another PC of the account
  } else if (action == "nameCheck") {
    commReply r = commRequest("POST", "/community/name-check", json{{"name", foldText(j, "guest")}}.dump(), commToken());
    if (!r.ok) return jsonError(res, 400, r.error);
    return replyAsCame(res, r);
  }
  writeJSON(res, statusJSON());
}

}  // namespace

void registerCommunityRoutes(Router& r) {
  setCommunityURLSource([] {
    std::lock_guard l(gMu);
    return gCfg.url;
  });
  setCommunityTokenSource([] {
    vtAccount a = accountSnapshot();
    if (a.signedIn()) return a.token;
    std::lock_guard l(gMu);
    return gCfg.token;
  });
  setFridayDriverSource(fridayDriver);
  r.handle("/api/community", handleCommunity);
  r.handle("/api/community/season", readThrough("/community/season"));
  r.handle("/api/community/combos", readThrough("/community/combos"));
  r.handle("/api/community/laps", readThrough("/community/laps"));
  r.handle("/api/community/model", readThrough("/community/model"));
  r.handle("/api/community/reports", readThrough("/community/reports"));
  r.handle("/api/community/setups", handleSetups);
  r.handle("/api/community/admin", handleAdmin);
  r.handle("/api/trackmap", handleTrackmap);
}

}  // namespace vt
