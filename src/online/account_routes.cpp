#include "online/account_routes.h"

#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/log.h"
#include "core/png.h"
#include "core/router.h"
#include "online/account.h"
#include "online/cloud.h"
#include "online/service.h"
#include "online/sync.h"
#include "online/vtcrypto.h"
#include "platform/platform.h"

namespace vt {

using json = nlohmann::json;

namespace {

using namespace std::chrono_literals;
using steadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kMaxBody = 8192;
constexpr size_t kMaxRelayBody = size_t(1) << 20;
constexpr auto kPendingLife = 300s;

// A sign-in waiting for its second factor; never saved.
struct pending2faT {
  std::string pending;
  std::string email;
  std::string wrap;
  steadyTime at{};
};

std::mutex g2faMu;  // the second-factor lock
std::optional<pending2faT> gPending;

std::mutex gHookMu;
std::function<std::optional<std::string>(std::string*)> gIracingName;
std::function<void(bool)> gAnonSink;
std::function<steadyTime()> gClock;

steadyTime now() {
  std::function<steadyTime()> fn;
  {
    std::lock_guard lock(gHookMu);
    fn = gClock;
  }
  return fn ? fn() : std::chrono::steady_clock::now();
}

// The outcome of an action: an error, a reply of its own, or (neither) the status object.
struct outcome {
  std::optional<std::string> error;
  std::optional<json> reply;
};

outcome fail(std::string text) { return outcome{std::move(text), std::nullopt}; }
outcome ok() { return outcome{}; }
outcome replyWith(json j) { return outcome{std::nullopt, std::move(j)}; }

// Control characters other than line feed removed, blanks trimmed, at most `max` characters.
std::string cleanShort(const std::string& text, size_t max) {
  std::string s;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32 && c != '\n') continue;
    s += c;
  }
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  s = s.substr(b, e - b + 1);
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max) break;
    ++chars;
  }
  s.resize(i);
  e = s.find_last_not_of(" \t\r\n");
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string checkPassword(const std::string& pw) {
  if (codePoints(pw) < 10) return "use at least 10 characters for the password";
  if (pw.size() > 200) return "password too long";
  return {};
}

bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!atext(s[i]) && static_cast<unsigned char>(s[i]) < 0x80) return false;
  }
  return true;
}

// One bare e-mail address without a display name: the local part a dot-atom or a quoted string, the
// domain a dot-atom or an address literal.
bool validEmail(std::string_view text) {
  std::string s = normEmail(text);
  size_t at = s.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local(s.data(), at), domain(s.data() + at + 1, s.size() - at - 1);
  bool localOK = dotAtom(local);
  if (!localOK && local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    localOK = true;
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        ++i;
        if (i + 1 >= local.size()) localOK = false;
        continue;
      }
      if (c == '"' || c < 32 || c == 127) localOK = false;
    }
  }
  if (!localOK) return false;
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 32) return false;
    }
    return true;
  }
  return dotAtom(domain);
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void emptyRecord() {
  std::lock_guard lock(accountMu());
  accountLocked() = vtAccount{};
  saveAccountLocked();
}

template <class Fn>
void changeRecord(Fn fn) {
  std::lock_guard lock(accountMu());
  fn(accountLocked());
  saveAccountLocked();
}

json parsedOr(const std::string& body, json fallback) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

outcome doLogin(const json& in) {
  const std::string email = foldText(in, "email");
  derivedKeys k = deriveKeys(email, foldText(in, "password"));
  if (!k.error.empty()) return fail(k.error);
  json body{{"email", normEmail(email)}, {"auth", k.auth}, {"device", platform::hostName()}};
  commReply r = commRequest("POST", "/account/login", body.dump(), "");
  {
    // A newer sign-in replaces any sign-in that still waits for its second factor.
    std::lock_guard lock(g2faMu);
    gPending.reset();
  }
  if (!r.ok) return fail(r.error);
  json reply = json::parse(r.body, nullptr, false);
  if (reply.is_object() && foldBool(reply, "twoFactor") && !foldText(reply, "pending").empty() &&
      foldText(reply, "token").empty()) {
    std::lock_guard lock(g2faMu);
    gPending = pending2faT{foldText(reply, "pending"), email, k.wrap, now()};
    return replyWith(json{{"twoFactor", true}});
  }
  std::string err = vtFinishLogin(r.body, email, k.wrap);
  if (!err.empty()) return fail(err);
  return ok();
}

outcome doLogin2fa(const json& in) {
  pending2faT p;
  {
    std::lock_guard lock(g2faMu);
    if (!gPending || now() - gPending->at > kPendingLife) {
      gPending.reset();
      return fail("sign in again");
    }
    p = *gPending;
  }
  std::string code = trimmed(foldText(in, "code"));
  json body{{"pending", p.pending}, {"code", code}};
  commReply r = commRequest("POST", "/account/login/2fa", body.dump(), "");
  if (!r.ok) return fail(r.error);
  {
    std::lock_guard lock(g2faMu);
    if (gPending && gPending->pending == p.pending) gPending.reset();
  }
  std::string err = vtFinishLogin(r.body, p.email, p.wrap);
  if (!err.empty()) return fail(err);
  return ok();
}

outcome doRegister(const json& in) {
  const std::string email = foldText(in, "email");
  if (!validEmail(email) || email.find('@') == std::string::npos) return fail("write a valid email");
  const std::string password = foldText(in, "password");
  if (std::string e = checkPassword(password); !e.empty()) return fail(e);
  publicNameT name = publicName(foldText(in, "nameKind"), foldText(in, "nick"));
  if (!name.error.empty()) return fail(name.error);
  derivedKeys k = deriveKeys(email, password);
  if (!k.error.empty()) return fail(k.error);
  std::string key = randomBytes(32);
  if (key.size() != 32) return fail("could not make a data key");
  std::string wrapped = sealAES(k.wrap, key);
  if (wrapped.empty()) return fail("could not seal the data key");
  json body{{"email", normEmail(email)}, {"auth", k.auth},          {"wrappedKey", wrapped},
            {"display", name.name},      {"nameKind", name.kind},   {"device", platform::hostName()},
            {"lang", foldText(in, "lang")}};
  commReply r = commRequest("POST", "/account/register", body.dump(), "");
  if (!r.ok) return fail(r.error);
  json reply = json::parse(r.body, nullptr, false);
  if (!reply.is_object() || foldText(reply, "token").empty()) return fail("the server sent no session token");
  std::string err = vtSignedIn(email, k.wrap, key, reply);
  if (!err.empty()) return fail(err);
  // The first push runs in the background; the page learns of it through the status.
  std::thread([] {
    std::lock_guard lock(syncMu());
    std::string e = syncPush(true);
    if (!e.empty()) logf("Sync: %s", e.c_str());
  }).detach();
  return ok();
}

outcome doPassword(const json& in) {
  const std::string newPassword = foldText(in, "newPassword");
  if (std::string e = checkPassword(newPassword); !e.empty()) return fail(e);
  const std::string email = vtEmail();
  derivedKeys oldK = deriveKeys(email, foldText(in, "password"));
  if (!oldK.error.empty()) return fail(oldK.error);
  derivedKeys newK = deriveKeys(email, newPassword);
  if (!newK.error.empty()) return fail(newK.error);
  std::string err;
  auto key = dataKey(&err);
  if (!key) return fail(err);
  std::string wrapped = sealAES(newK.wrap, *key);
  if (wrapped.empty()) return fail("could not seal the data key");
  json body{{"auth", oldK.auth}, {"newAuth", newK.auth}, {"wrappedKey", wrapped}};
  commReply r = vtCall("POST", "/password", body.dump());
  if (!r.ok) return fail(r.error);
  return ok();
}

outcome doName(const json& in) {
  publicNameT name = publicName(foldText(in, "nameKind"), foldText(in, "nick"));
  if (!name.error.empty()) return fail(name.error);
  std::optional<bool> anon = foldOptBool(in, "anon");
  json body{{"display", name.name}, {"nameKind", name.kind}};
  if (anon) body["anon"] = *anon;
  commReply r = vtCall("POST", "/me", body.dump());
  if (!r.ok) return fail(r.error);
  changeRecord([&](vtAccount& a) {
    a.display = name.name;
    a.nameKind = name.kind;
  });
  if (anon) {
    std::function<void(bool)> sink;
    {
      std::lock_guard lock(gHookMu);
      sink = gAnonSink;
    }
    if (sink) sink(*anon);
  }
  return ok();
}

outcome do2faSetup(const json& in) {
  derivedKeys k = deriveKeys(vtEmail(), foldText(in, "password"));
  if (!k.error.empty()) return fail(k.error);
  commReply r = vtCall("POST", "/2fa/setup", json{{"auth", k.auth}}.dump());
  if (!r.ok) return fail(r.error);
  json reply = json::parse(r.body, nullptr, false);
  const std::string secret = foldText(reply, "secret"), url = foldText(reply, "url");
  if (secret.empty() || url.empty()) return fail("the server sent a reply that could not be read");
  std::string png = qrPNG(url, 320, nullptr);
  return replyWith(json{{"secret", secret}, {"url", url}, {"qr", "data:image/png;base64," + base64Encode(png)}});
}

outcome do2faEnable(const json& in) {
  commReply r = vtCall("POST", "/2fa/enable", json{{"code", trimmed(foldText(in, "code"))}}.dump());
  if (!r.ok) return fail(r.error);
  json reply = json::parse(r.body, nullptr, false);
  json codes = json::array();
  if (const json* c = foldMember(reply, "codes"); c && c->is_array()) codes = *c;
  changeRecord([](vtAccount& a) { a.twoFactor = true; });
  return replyWith(json{{"ok", true}, {"codes", codes}});
}

outcome do2faDisable(const json& in) {
  derivedKeys k = deriveKeys(vtEmail(), foldText(in, "password"));
  if (!k.error.empty()) return fail(k.error);
  json body{{"auth", k.auth}, {"code", trimmed(foldText(in, "code"))}};
  commReply r = vtCall("POST", "/2fa/disable", body.dump());
  if (!r.ok) return fail(r.error);
  changeRecord([](vtAccount& a) { a.twoFactor = false; });
  return ok();
}

outcome doLogout(const json&) {
  vtCall("POST", "/logout", json::object().dump());
  emptyRecord();
  return ok();
}

outcome doDelete(const json& in) {
  derivedKeys k = deriveKeys(vtEmail(), foldText(in, "password"));
  if (!k.error.empty()) return fail(k.error);
  commReply r = vtCall("POST", "/delete", json{{"auth", k.auth}}.dump());
  if (!r.ok) return fail(r.error);
  emptyRecord();
  return ok();
}

outcome doVerify(const json& in) {
  commReply r = vtCall("POST", "/verify/resend", json{{"email", vtEmail()}, {"lang", foldText(in, "lang")}}.dump());
  return r.ok ? ok() : fail(r.error);
}

outcome doMailTest(const json& in) {
  json body{{"email", foldText(in, "email")}, {"lang", foldText(in, "lang")}};
  commReply r = vtCall("POST", "/mail/test", body.dump());
  if (!r.ok) return fail(r.error);
  return replyWith(parsedOr(r.body, json::object()));
}

outcome doSessions(const json&) {
  commReply r = vtCall("GET", "/sessions", std::nullopt);
  if (!r.ok) return fail(r.error);
  return replyWith(parsedOr(r.body, json::array()));
}

outcome doRevoke(const json& in) {
  commReply r = vtCall("POST", "/sessions/revoke", json{{"id", foldText(in, "id")}}.dump());
  return r.ok ? ok() : fail(r.error);
}

outcome doRefresh(const json&) {
  vtRefreshMe();
  return ok();
}

outcome doAutoSync(const json& in) {
  bool on = foldBool(in, "on");
  changeRecord([&](vtAccount& a) { a.autoSync = on; });
  return ok();
}

outcome doLapsToAccount(const json& in) {
  bool on = foldBool(in, "on");
  changeRecord([&](vtAccount& a) { a.noLaps = !on; });
  kickCloud();
  return ok();
}

outcome doPull(const json&) {
  std::lock_guard lock(syncMu());
  std::string e = syncPull();
  return e.empty() ? ok() : fail(e);
}

outcome doPush(const json&) {
  std::lock_guard lock(syncMu());
  std::string e = syncPush(true);
  return e.empty() ? ok() : fail(e);
}

outcome doSyncNow(const json&) {
  std::string e = syncNow();
  changeRecord([&](vtAccount& a) { a.syncErr = e; });
  return e.empty() ? ok() : fail(e);
}

// The actions of POST /api/sync by name, grouped by job.
using action = outcome (*)(const json& in);
const std::map<std::string_view, action> kActions = {
    // signing in and out, and registering
    {"login", doLogin},
    {"login2fa", doLogin2fa},
    {"register", doRegister},
    {"logout", doLogout},
    // the account: its record, password, address, sessions and public name
    {"delete", doDelete},
    {"password", doPassword},
    {"verify", doVerify},
    {"mailtest", doMailTest},
    {"sessions", doSessions},
    {"revoke", doRevoke},
    {"refresh", doRefresh},
    {"name", doName},
    // the second factor
    {"2fa-setup", do2faSetup},
    {"2fa-enable", do2faEnable},
    {"2fa-disable", do2faDisable},
    // sync of the settings and upload of laps to the account
    {"autosync", doAutoSync},
    {"laps", doLapsToAccount},
    {"pull", doPull},
    {"push", doPush},
    {"sync", doSyncNow},
};

outcome runAction(const std::string& name, const json& in) {
  auto it = kActions.find(name);
  return it == kActions.end() ? fail("unknown action") : it->second(in);
}

// GET ?embed=1: the server address and the account token, for the program's own windows only.
void sendEmbed(const HttpRequest& req, HttpResponse& res, const ownWindowCheck& ownWindow) {
  // The token opens the whole account: only the program's own windows receive it.
  if (!ownWindow || !ownWindow(res, req)) return jsonError(res, 403, "only in the Vantor window on this PC");
  std::string token;
  {
    std::lock_guard lock(accountMu());
    token = accountLocked().token;
  }
  writeJSON(res, json{{"server", commBase()}, {"token", token}});
}

void handleSync(const HttpRequest& req, HttpResponse& res, const ownWindowCheck& ownWindow) {
  loadVT();
  res.setHeader("Cache-Control", "no-store");
  if (req.method == "GET" && req.query("embed") == "1") return sendEmbed(req, res, ownWindow);
  if (req.method != "POST") return writeJSON(res, vtStatus());
  if (req.body.size() > kMaxBody) return jsonError(res, 400, "the request is too large");
  json in = json::parse(req.body, nullptr, false);
  if (!in.is_object()) return jsonError(res, 400, "bad request");
  outcome o = runAction(foldText(in, "action"), in);
  if (o.error) return jsonError(res, 400, *o.error);
  if (o.reply) return writeJSON(res, *o.reply);
  writeJSON(res, vtStatus());
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The paths the page may reach through the relay.
bool relayAllowed(const std::string& method, const std::string& p) {
  // A ".." written with percent escapes reaches the server as one too.
  if (p.find("..") != std::string::npos || urlDecode(p, false).find("..") != std::string::npos) return false;
  std::string_view path = std::string_view(p).substr(0, p.find('?'));
  if (method == "GET") {
    return startsWith(p, "/api/sessions") || startsWith(p, "/api/laps/") || startsWith(p, "/api/bests") ||
           startsWith(p, "/community/");
  }
  if (method == "POST") {
    return (startsWith(p, "/api/sessions/") && (endsWith(path, "/validate") || endsWith(path, "/incidents"))) ||
           (startsWith(p, "/api/laps/") && endsWith(path, "/valid"));
  }
  return false;
}

void handleRelay(const HttpRequest& req, HttpResponse& res) {
  loadVT();
  const std::string p = req.query("p");
  if (!relayAllowed(req.method, p)) return jsonError(res, 400, "not available");
  std::string token;
  {
    std::lock_guard lock(accountMu());
    token = accountLocked().token;
  }
  if (token.empty()) return jsonError(res, 401, "sign in with your Vantor account");
  std::optional<std::string> body;
  if (req.method == "POST") {
    json j = req.body.size() <= kMaxRelayBody ? json::parse(req.body, nullptr, false) : json();
    body = (j.is_object() ? j : json::object()).dump();
  }
  commReply r = commRequest(req.method, p, body, token);
  if (!r.ok) return jsonError(res, 502, r.error);
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(r.body);
}

}  // namespace

publicNameT publicName(const std::string& kind, const std::string& nick) {
  publicNameT out;
  if (kind == "iracing") {
    std::function<std::optional<std::string>(std::string*)> fn;
    {
      std::lock_guard lock(gHookMu);
      fn = gIracingName;
    }
    std::string err = "connect your iRacing account first to use your iRacing name";
    std::optional<std::string> name;
    if (fn) name = fn(&err);
    if (!name) {
      out.error = err;
      return out;
    }
    out.name = *name;
    out.kind = "iracing";
    return out;
  }
  out.name = cleanShort(nick, 32);
  out.kind = "nick";
  if (out.name.empty()) out.error = "choose a nickname";
  return out;
}

void setIracingNameSource(std::function<std::optional<std::string>(std::string*)> fn) {
  std::lock_guard lock(gHookMu);
  gIracingName = std::move(fn);
}

void setCommunityAnonSink(std::function<void(bool)> fn) {
  std::lock_guard lock(gHookMu);
  gAnonSink = std::move(fn);
}

void setAccountClock(std::function<steadyTime()> fn) {
  std::lock_guard lock(gHookMu);
  gClock = std::move(fn);
}

void registerAccountRoutes(Router& r, ownWindowCheck ownWindow) {
  r.handle("/api/sync", [ownWindow = std::move(ownWindow)](const HttpRequest& req, HttpResponse& res) {
    handleSync(req, res, ownWindow);
  });
  r.handle("/api/sync/get", handleRelay);
}

void registerVTRoutes(Router& r, ownWindowCheck ownWindow) {
  registerAccountRoutes(r, std::move(ownWindow));
  std::thread(syncWatcher).detach();
  std::thread(accountRefresher).detach();
}

}  // namespace vt
