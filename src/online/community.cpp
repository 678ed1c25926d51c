// Membership of the community: the settings of the active profile, the community identity, DRINKS mode,
// the community's pages read through this server, the administrators' removals, and /api/community.
#include "online/community.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "core/secrets.h"
#include "core/text.h"
#include "live/queries.h"
#include "online/account.h"
#include "online/cloud.h"
#include "online/community_store.h"
#include "online/relay.h"
#include "online/service.h"
#include "telemetry/session.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One thread cannot take this mutex twice, so functions that lock it themselves, such as
// fridayDriver and communitySnapshot, must be called before it is taken. Functions whose names end
// in Locked expect the caller to hold it.
std::mutex gMu;  // the community lock: the settings and the memories of what was shared
commConfig gCfg;

// Separate from gMu, so hooks() can be called whether or not the settings are locked.
std::mutex gHooksMu;
communityHooks gHooks;

// Larger request bodies get a 400 before they are parsed.
constexpr size_t kCommunityBody = 4096;
constexpr size_t kAdminBody = 1024;

// Worked out at each call, so loading and saving follow the directory that activeDir() gives at
// that moment.
std::string configPath() { return (fs::path(activeDir()) / "community.json").string(); }

}  // namespace

// ---- what the parts share ----

namespace comm {

std::mutex& lock() { return gMu; }
// Use the reference only while lock() is held; it is the live object, not a copy.
commConfig& configLocked() { return gCfg; }

// The caller holds gMu. A failed write is only logged: the new settings stay in effect in memory,
// and the caller carries on. The text includes the token, hence the secret storage.
void saveLocked() {
  json j = gCfg;
  std::string err = writeSecret(configPath(), j.dump());
  if (!err.empty()) logf("Could not save the community settings: %s", err.c_str());
}

// Returns a copy, so the hooks run after gHooksMu is released and may themselves take it.
communityHooks hooks() {
  std::lock_guard l(gHooksMu);
  return gHooks;
}

std::string trimmed(std::string_view s) { return std::string(trimWhiteSpace(s)); }

// For replies with ok set, which the callers check first. The body is passed on unparsed.
void replyAsCame(HttpResponse& res, const commReply& r) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = r.body;
}

// readThrough puts the id into a path without escaping it, so the characters that would start
// another segment, a query or a fragment are refused, and with the dot also "..". 64 bytes pass,
// 65 do not.
bool validID(const std::string& id) {
  return !id.empty() && id.size() <= 64 && id.find_first_of("/?#.") == std::string::npos;
}

std::string pathEscape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // unsigned char matters: isalnum is undefined for negative values, and ch >> 4 must stay within
  // 0 to 15 to index hex. "a/b" becomes "a%2Fb", and a dot becomes %2E because it is not among the
  // characters kept.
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

}  // namespace comm

using comm::saveLocked;
using comm::trimmed;
using comm::kReportsRemembered;

void setCommunityHooks(communityHooks hooks) {
  std::lock_guard l(gHooksMu);
  gHooks = std::move(hooks);
}

// ---- settings ----

void to_json(json& j, const commConfig& c) {
  // Empty texts and lists and several unset flags are left out. noMaps and noLive are stored in
  // the negative, so a file without them means that maps and live data are shared.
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
  // Starts from the defaults, so a value that is not an object, such as the result of a failed
  // parse, leaves no old settings behind.
  c = commConfig{};
  if (!j.is_object()) return;
  c.url = trimmed(foldText(j, "url"));
  c.alias = foldText(j, "alias");
  c.shareTimes = foldBool(j, "shareTimes");
  // Traces are never shared without times: a file with shareTraces alone loads with both off.
  // saveSettings keeps the same rule.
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
      // Entries that are not text are skipped and do not count towards the 30, the limit setDrinks
      // keeps too.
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
  // The parse does not throw; damaged text ends in the defaults, as does a file that cannot be
  // read. All this happens before gMu is taken, so the lock covers only the swap.
  if (auto text = readSecret(configPath())) fromJSON(json::parse(*text, nullptr, false), c);
  std::lock_guard l(gMu);
  gCfg = std::move(c);
}

commConfig communitySnapshot() {
  std::lock_guard l(gMu);
  return gCfg;
}

// The limit n counts bytes, not characters.
std::string cleanText(const std::string& in, size_t n) {
  std::string out;
  for (unsigned char ch : in) {
    // Control characters are dropped except the line feed. Bytes from 128 up pass, so UTF-8 text
    // stays whole.
    if (ch >= 32 || ch == '\n') out += static_cast<char>(ch);
  }
  out = trimmed(out);
  if (out.size() > n) {
    // n may fall inside a UTF-8 character, whose later bytes have the form 10xxxxxx. Stepping back
    // over them ends on its first byte: with n = 32 and a two-byte character at positions 31 and
    // 32, cut becomes 31 and the character is left out whole.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The cut may have left a blank at the end, so the text is trimmed again.
    out = trimmed(out.substr(0, cut));
  }
  return out;
}

// ---- identity ----

std::string ensureRegistered() {
  // One registration at a time: two laps ending together must not make two identities.
  static std::mutex regMu;
  std::lock_guard reg(regMu);
  // Checked inside regMu: a second caller waits for the first registration, then finds its token
  // and returns without asking the server.
  if (!commToken().empty()) return {};
  std::string alias;
  {
    // Only the alias is copied under gMu, so the settings stay usable while the request below
    // waits for the server.
    std::lock_guard l(gMu);
    alias = gCfg.alias;
  }
  commReply r = commRequest("POST", "/community/register", json{{"alias", alias}}.dump(), "");
  if (!r.ok) return r.error;
  json j = json::parse(r.body, nullptr, false);
  std::string id = j.is_object() ? foldText(j, "id") : "", token = j.is_object() ? foldText(j, "token") : "";
  // Nothing is stored without a token, so the next call tries again.
  if (token.empty()) return "registration failed";
  std::lock_guard l(gMu);
  gCfg.userID = id;
  gCfg.token = token;
  saveLocked();
  return {};
}

// Records how a share went. A text is kept as the last error for the status; an empty one means
// success, which clears that error and raises the counter. Either way the settings are saved.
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
    // The new name moves to the front and its older spelling is dropped: with "Red" and "Blue"
    // stored, "blue" gives "blue", "Red". At 30 names the last one falls out. An empty name leaves
    // the list as it was.
    std::vector<std::string> list{name};
    for (const auto& g : gCfg.guests) {
      if (!equalsFold(g, name) && list.size() < 30) list.push_back(g);
    }
    gCfg.guests = std::move(list);
  }
  saveLocked();
  return {};
}

// Gives the guest's name, or an empty text when no guest counts: not signed in, not an
// administrator, the mode off, or no name known.
std::string fridayDriver() {
  vtAccount a = accountSnapshot();
  if (!a.signedIn() || !a.admin) return {};
  bool on, autoName;
  std::string guest;
  {
    // The three values are copied so that the session text is searched without holding gMu.
    std::lock_guard l(gMu);
    on = gCfg.friday;
    autoName = gCfg.guestAuto;
    guest = gCfg.guest;
  }
  if (!on) return {};
  if (autoName) {
    std::string text = sessionYAML();
    // DriverCarIdx picks the driver block of this PC, and UserName there is who drives. If that is
    // the account's own display name, it is no guest. A missing index or name also ends in an
    // empty result.
    std::string idx = yamlField(text, "DriverCarIdx");
    std::string name = idx.empty() ? std::string() : yamlField(driverBlock(text, idx), "UserName");
    if (equalsFold(name, a.display)) return {};
    return cleanText(name, 32);
  }
  return cleanText(guest, 32);
}

json drinksState() {
  bool admin = accountIsAdmin();
  // fridayDriver takes gMu itself, so it has to run before the lock below; the other order would
  // deadlock.
  std::string driver = fridayDriver();
  std::lock_guard l(gMu);
  return json{{"admin", admin},          {"on", gCfg.friday}, {"guest", gCfg.guest}, {"guestAuto", gCfg.guestAuto},
              {"guests", gCfg.guests},   {"driver", driver}};
}

// ---- routes ----

namespace {

using comm::replyAsCame;
using comm::validID;
using comm::pathEscape;

// The community's pages, read through this server.
Handler readThrough(std::string serverPath) {
  // The path is captured by value, because the handler is called long after readThrough has
  // returned.
  return [serverPath](const HttpRequest& req, HttpResponse& res) {
    std::string path = serverPath;
    std::string id = req.query("id");
    bool hasId = false;
    // Asks whether the name is present at all, not whether it has a value: "?id=" counts as an id
    // and is then refused by validID, instead of being answered with the whole list.
    for (auto& [k, v] : parseQuery(req.rawQuery)) hasId = hasId || k == "id";
    bool hasTrack = false, hasCar = false, hasGame = false;
    for (auto& [k, v] : parseQuery(req.rawQuery)) {
      hasTrack = hasTrack || k == "trackId";
      hasCar = hasCar || k == "carId";
      hasGame = hasGame || k == "game";
    }
    // An id wins over the filters, and a track or car over the game alone. With a track or car all
    // three filters are sent, so "?trackId=5" on laps asks for
    // "/community/laps?trackId=5&carId=&game=".
    if (hasId) {
      if (!validID(id)) return httpError(res, 400, "bad id");
      path += "/" + id;
    } else if (hasTrack || hasCar) {
      path += "?trackId=" + queryEscape(req.query("trackId")) + "&carId=" + queryEscape(req.query("carId")) +
              "&game=" + queryEscape(req.query("game"));
    } else if (hasGame) {
      path += "?game=" + queryEscape(req.query("game"));
    }
    // The empty last argument means that these pages are read without a token.
    commReply r = commRequest("GET", path, std::nullopt, "");
    if (!r.ok) return jsonError(res, 502, r.error);
    replyAsCame(res, r);
  };
}

// An administrator's removal (or, for a report, the undoing of a cut) on the community server.
void handleAdmin(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  if (req.body.size() > kAdminBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  std::string kind = foldText(j, "kind"), id = foldText(j, "id"), game = foldText(j, "game"),
              action = foldText(j, "action");
  // kind goes into the server path as it is, so only these four words may pass; id and game are
  // escaped below.
  if (kind != "laps" && kind != "setups" && kind != "reports" && kind != "trackmaps") {
    return httpError(res, 400, "unknown kind");
  }
  vtAccount a = accountSnapshot();
  // Only the sign-in is checked here. The account's token goes along with the request, and a
  // failed request comes back as a 502 with its error.
  if (!a.signedIn()) return jsonError(res, 403, "sign in with your Vantor account");
  // "uncut" applies only to reports. Any other combination, including "uncut" with the kind
  // "laps", becomes a DELETE.
  commReply r = action == "uncut" && kind == "reports"
                    ? commRequest("POST", "/community/admin/reports/" + pathEscape(id) + "/uncut", std::nullopt, a.token)
                    : commRequest("DELETE", "/community/admin/" + kind + "/" + pathEscape(id) + "?game=" + queryEscape(game),
                                  std::nullopt, a.token);
  if (!r.ok) return jsonError(res, 502, r.error);
  replyAsCame(res, r);
}

json statusJSON() {
  vtAccount a = accountSnapshot();
  // Fetched before the lock: fridayDriver takes gMu, and so does the address source set in
  // registerCommunityRoutes.
  std::string driver = fridayDriver();
  std::string base = commBase();
  std::lock_guard l(gMu);
  // The token itself stays out; the page gets only whether one exists. noMaps and noLive are
  // turned round into shareMaps and liveWeb. liveStatusJSON runs under gMu here, so it must not
  // take that lock.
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

void replyStatus(HttpResponse& res) { writeJSON(res, statusJSON()); }

bool validCommunityURL(const std::string& url) {
  // An empty address is allowed and clears the setting.
  if (url.empty()) return true;
  static const std::regex re(R"(^(https?)://([^/:?#]+)(:[0-9]{1,5})?(/[^\s]*)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(url, m, re)) return false;
  return equalsFold(m[1].str(), "https") || equalsFold(m[2].str(), "localhost");
}

// The actions of /api/community, one job each. Each writes the reply; most answer with the status.

// The settings page's form: server address, public name and what is shared.
void saveSettings(const json& j, HttpResponse& res) {
  std::string url = trimmed(foldText(j, "url"));
  if (!validCommunityURL(url)) return jsonError(res, 400, "the community server must be an https:// address");
  std::string kind = foldText(j, "nameKind"), alias = foldText(j, "alias");
  // Any kind other than "iracing" is stored as "nick".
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
    // Compared before the old alias is overwritten, and after cleanText, so added blanks around
    // the name do not count as a change.
    aliasChanged = alias != gCfg.alias;
    gCfg.nameKind = kind;
    gCfg.alias = alias;
    gCfg.url = url;
    gCfg.shareTimes = foldBool(j, "shareTimes");
    gCfg.shareTraces = gCfg.shareTimes && foldBool(j, "shareTraces");
    gCfg.shareReports = foldBool(j, "shareReports");
    gCfg.anonymous = foldBool(j, "anonymous");
    gCfg.asked = true;
    // These two stay as they are when the request leaves them out, whereas the flags read with
    // foldBool are set by each save.
    if (auto v = foldOptBool(j, "shareMaps")) gCfg.noMaps = !*v;
    if (auto v = foldOptBool(j, "liveWeb")) gCfg.noLive = !*v;
    std::string d = foldText(j, "deleteAfter");
    // Any other value is stored as empty.
    gCfg.deleteAfter = d == "now" || d == "1d" || d == "2d" || d == "7d" ? d : "";
    registered = !gCfg.token.empty();
    saveLocked();
  }
  // Sent after gMu is released, so a slow server does not hold up the settings. The save stands
  // whatever the server answers.
  if (registered && aliasChanged) commCall("POST", "/me", json{{"alias", alias}}.dump(), true);
  replyStatus(res);
}

void switchDrinks(const json& j, HttpResponse& res) {
  if (std::string err = setDrinks(foldBool(j, "friday"), foldText(j, "guest"), foldBool(j, "guestAuto")); !err.empty()) {
    return jsonError(res, 400, err);
  }
  replyStatus(res);
}

// One lap of the lap store shared by hand.
void shareLapByHand(const json& j, HttpResponse& res) {
  // The body is built from these members alone, so nothing else the page sent is passed on.
  json body{{"sessionId", foldText(j, "sessionId")}, {"lapId", foldText(j, "lapId")}, {"anon", foldBool(j, "anon")},
            {"as", foldText(j, "as")}, {"iracingName", foldText(j, "iracingName")}};
  commReply r = commCall("POST", "/share-lap", body.dump(), true);
  if (!r.ok) return jsonError(res, 400, r.error);
  replyAsCame(res, r);
}

// Removes everything of this PC's identity from the server, then the identity itself.
void leaveCommunity(const json&, HttpResponse& res) {
  // The server comes first, because the request needs the identity that is cleared below. If it
  // fails, the identity stays and leaving can be tried again.
  commReply r = commCall("DELETE", "/me", std::nullopt, true);
  // "not registered" is no obstacle: the settings on this PC are still cleared.
  if (!r.ok && r.error != "not registered") return jsonError(res, 400, r.error);
  {
    std::lock_guard l(gMu);
    gCfg.userID.clear();
    gCfg.token.clear();
    gCfg.shared = 0;
    gCfg.shareTimes = gCfg.shareTraces = gCfg.shareReports = false;
    // The server no longer holds them: the reports on this PC are the only copies again.
    gCfg.reportsShared.clear();
    // Runs inside the block because it needs gMu held.
    comm::forgetSharedLocked();
    saveLocked();
  }
  replyStatus(res);
}

void takeOverLive(const json&, HttpResponse& res) {
  kickLive();  // this PC sends the live data again, in place of another PC of the account
  replyStatus(res);
}

void checkGuestName(const json& j, HttpResponse& res) {
  // Only asks the server; the name is stored by switchDrinks.
  commReply r = commRequest("POST", "/community/name-check", json{{"name", foldText(j, "guest")}}.dump(), commToken());
  if (!r.ok) return jsonError(res, 400, r.error);
  replyAsCame(res, r);
}

void handleCommunity(const HttpRequest& req, HttpResponse& res) {
  // Any other method reads the status and changes nothing.
  if (req.method != "POST") return replyStatus(res);
  if (req.body.size() > kCommunityBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  using action = void (*)(const json&, HttpResponse&);
  // A new action needs a function with this signature and an entry here. The function must write
  // the reply itself, as nothing is added after the call.
  static const std::map<std::string, action> actions = {
      {"save", saveSettings},          {"friday", switchDrinks},        {"shareLap", shareLapByHand},
      {"deleteAll", leaveCommunity},   {"liveTakeOver", takeOverLive},  {"nameCheck", checkGuestName},
  };
  auto it = actions.find(foldText(j, "action"));
  // An unknown action changes nothing and answers with the status.
  if (it == actions.end()) return replyStatus(res);
  it->second(j, res);
}

}  // namespace

void registerCommunityRoutes(Router& r) {
  // The sources read the settings at each call, so a new address or token applies without
  // registering again. They take gMu, so nothing that asks them may run while it is held.
  setCommunityURLSource([] {
    std::lock_guard l(gMu);
    return gCfg.url;
  });
  setCommunityTokenSource([] {
    vtAccount a = accountSnapshot();
    // A signed-in account goes before the identity of this PC, whose token is used only without
    // one.
    if (a.signedIn()) return a.token;
    std::lock_guard l(gMu);
    return gCfg.token;
  });
  // Through this source queueLap learns that a guest is driving and leaves the lap out of the
  // outbox.
  setFridayDriverSource(fridayDriver);
  r.handle("/api/community", handleCommunity);
  for (const char* page : {"season", "combos", "laps", "model", "reports"}) {
    // Each page maps to the same name on the server: /api/community/laps reads /community/laps.
    r.handle(std::string("/api/community/") + page, readThrough(std::string("/community/") + page));
  }
  r.handle("/api/community/admin", handleAdmin);
  comm::registerSetupRoutes(r);
  comm::registerSharingRoutes(r);
}

}  // namespace vt
