// The account endpoints: registration, sign-in with an optional second factor, sessions, the public name,
// mail confirmation, password change, deletion and the lap-store keys of an account.
//
// The server never sees a password: it receives `auth`, a credential the PC derives from the password, and
// stores it as an Argon2id hash. The data key arrives wrapped under a key the server never sees. The
// second-factor secret is kept sealed under the credential (for sign-in and switching it off) and, while
// it is being set up, under the session token that set it up, so a copy of the database reveals none.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "server/account.h"
#include "server/crypto.h"
#include "server/server.h"

namespace vt::srv {

namespace {

constexpr int kRecoveryCodes = 10;
constexpr int kPendingTries = 5;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string needAuth(const json& o, const char* name) {
  std::string a = strField(o, name, true, 200);
  if (!isHex64(a)) fail(400, std::string(name) + " must be 64 lowercase hexadecimal digits");
  return a;
}

std::string needWrappedKey(const json& o) {
  std::string w = strField(o, "wrappedKey", true, 200);
  auto raw = unbase64(w);
  // Nonce, the 32-byte data key and the tag.
  if (!raw || raw->size() != 60) fail(400, "wrappedKey is not a sealed data key");
  return w;
}

// Sign-in limits count per address; an IPv6 caller by its /64 network (one machine usually has many).
std::string addressKey(const std::string& ip) {
  unsigned char buf[16];
  if (ip.find(':') != std::string::npos && inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    return "ip:" + toHex(std::string_view(reinterpret_cast<char*>(buf), 8)) + "::/64";
  }
  return "ip:" + ip;
}

std::string acctKey(const std::string& id) { return "acct:" + id; }

// The reply of every sign-in. `mailed` is there exactly when this server sends mail: the PC reads its
// presence as "mail can be asked for" (registration sets it to whether the confirmation went out).
json loginReply(Server& s, Conn& c, const std::string& id, const std::string& token) {
  Rows r = c.query("SELECT display, name_kind, wrapped_key, admin, verified, totp_on FROM accounts WHERE id = ?", {id});
  if (r.empty()) fail(401, "sign in again");
  json out{{"id", id},
              {"token", token},
              {"display", r.text(0, 0)},
              {"nameKind", r.text(0, 1)},
              {"wrappedKey", r.text(0, 2)},
              {"admin", r.num(0, 3) != 0},
              {"verified", r.num(0, 4) != 0},
              {"twoFactor", r.num(0, 5) != 0}};
  if (s.mail()) out["mailed"] = false;
  return out;
}

struct accountRow {
  std::string id, email, authHash, totpSecret, totpSetup, totpSetupAuth;
  bool totpOn = false, verified = false, admin = false;
};

std::optional<accountRow> loadAccount(Conn& c, const char* where, const std::string& key) {
  Rows r = c.query(std::string("SELECT id, email, auth_hash, totp_on, totp_secret, totp_setup, totp_setup_auth, "
                               "verified, admin FROM accounts WHERE ") +
                       where + " = ?",
                   {key});
  if (r.empty()) return std::nullopt;
  accountRow a;
  a.id = r.text(0, 0);
  a.email = r.text(0, 1);
  a.authHash = r.text(0, 2);
  a.totpOn = r.num(0, 3) != 0;
  a.totpSecret = r.text(0, 4);
  a.totpSetup = r.text(0, 5);
  a.totpSetupAuth = r.text(0, 6);
  a.verified = r.num(0, 7) != 0;
  a.admin = r.num(0, 8) != 0;
  return a;
}

accountRow mustAccount(Server& s, const std::string& id) {
  Lease c = s.db->acquire();
  auto a = loadAccount(*c, "id", id);
  if (!a) fail(401, "sign in again");
  return *a;
}

// Checks the account's credential for an action that needs the password again; counts failures like a
// sign-in.
// The limits an action of a signed-in account counts against: the account's and the caller's address's.
std::vector<std::string> actionKeys(Server& s, const HttpRequest& req, const std::string& account) {
  return {acctKey(account), addressKey(clientIP(s, req))};
}

void provePassword(Server& s, const HttpRequest& req, const accountRow& a, const std::string& auth) {
  std::vector<std::string> keys = actionKeys(s, req, a.id);
  checkLimits(s, keys);
  if (!checkCredential(a.authHash, auth)) {
    recordFailure(s, keys);
    fail(403, "wrong password");
  }
}

std::string normCode(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The time step whose TOTP code `code` (normalised, six characters) is: this step or one either side, the
// later first; nothing when none.
std::optional<int64_t> totpMatch(Server& s, const std::string& secret, const std::string& code) {
  if (code.size() != 6) return std::nullopt;
  int64_t now = totpStep(s.nowSec());
  for (int64_t step = now + 1; step >= now - 1; --step) {
    if (sameText(totpCode(secret, step), code)) return step;
  }
  return std::nullopt;
}

// A TOTP code (this step or one either side, never a step at or before the last one used) or an unused
// recovery code, which is used up.
bool checkSecondFactor(Server& s, const std::string& account, const std::string& secret, const std::string& code) {
  std::string c = normCode(code);
  if (c.empty() || c.size() > 64) return false;
  Lease conn = s.db->acquire();
  if (c.size() == 6 && std::all_of(c.begin(), c.end(), ::isdigit)) {
    std::optional<int64_t> step = totpMatch(s, secret, c);
    return step &&
           conn->exec("UPDATE accounts SET totp_last = ? WHERE id = ? AND totp_last < ?", {*step, account, *step}) == 1;
  }
  return conn->exec("DELETE FROM recovery_codes WHERE account = ? AND code_hash = ?", {account, sha256Hex(c)}) == 1;
}

std::string newRecoveryCode() {
  std::string b = base32(randomBytes(10));  // 16 characters, 80 bits
  std::transform(b.begin(), b.end(), b.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
  return b.substr(0, 4) + "-" + b.substr(4, 4) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4);
}

std::string publicBase(Server& s, const HttpRequest& req) {
  if (!s.opt.url.empty()) return s.opt.url;
  std::string host = req.host();
  bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!ok) host = "localhost";
  std::string scheme = s.opt.cert.empty() ? "http" : "https";
  if (s.opt.trustProxy) {
    std::string p = req.header("X-Forwarded-Proto");
    if (p == "https" || p == "http") scheme = p;
  }
  return scheme + "://" + host;
}

// Mails are limited per account, so the server cannot be used to flood an inbox.
void checkMailLimit(Server& s, const std::string& account) {
  std::string k = "mail:" + account;
  checkLimits(s, {k});
  recordFailure(s, {k});
}

std::string sendConfirmation(Server& s, const HttpRequest& req, const std::string& account, const std::string& email) {
  std::string token = randomHex(24);
  {
    Lease c = s.db->acquire();
    c->exec("INSERT INTO mail_tokens (token_hash, account, email, created) VALUES (?, ?, ?, ?)",
            {sha256Hex(token), account, email, s.now()});
  }
  std::string link = publicBase(s, req) + "/account/verify?t=" + token;
  return s.mailer->send(email, "Confirm your email address for Vantor",
                        "Hello,\r\n\r\nplease confirm that this is your email address for your Vantor account by "
                        "opening this link:\r\n\r\n" +
                            link +
                            "\r\n\r\nIf you did not create a Vantor account, you can ignore this mail.\r\n");
}

void reply(HttpResponse& res, const json& j) { writeJSON(res, j); }

const json kOK = json{{"ok", true}};

}  // namespace

std::string normEmail(std::string_view s) {
  std::string out = trim(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

bool validEmail(const std::string& e) {
  if (e.size() < 3 || e.size() > 254) return false;
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : e) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')') return false;
  }
  std::string domain = e.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string::npos;
}

std::string cleanName(std::string_view s) {
  std::string t;
  for (unsigned char c : s) {
    if (c >= 32 && c != 0x7f) t += static_cast<char>(c);
  }
  t = trim(t);
  // At most 32 characters (code points), never cutting one in half.
  size_t cps = 0, i = 0;
  for (; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (cps == 32) break;
      ++cps;
    }
  }
  return trim(t.substr(0, i));
}

namespace {

// ---- what several routes share ----

// The public name of a registration or a change of it: its kind ("nick" unless given) and the name.
struct publicName {
  std::string kind, display;
};
publicName needPublicName(const json& o, bool displayRequired) {
  publicName n;
  n.kind = strField(o, "nameKind", false, 20);
  if (n.kind.empty()) n.kind = "nick";
  if (n.kind != "nick" && n.kind != "iracing") fail(400, "nameKind must be nick or iracing");
  n.display = cleanName(strField(o, "display", displayRequired, 400));
  if (n.display.empty()) fail(400, "choose a nickname");
  return n;
}

// A POST of a signed-in account with a JSON object as its body.
struct signedInPost {
  caller who;
  json body;
};
signedInPost needSignedInPost(Server& s, const HttpRequest& req) {
  needMethod(req, {"POST"});
  caller who = needSession(s, req);
  return {std::move(who), bodyObject(req)};
}

// The caller's account, once the password (`auth`) has been proven again.
accountRow provenAccount(Server& s, const HttpRequest& req, const caller& who, const std::string& auth) {
  accountRow a = mustAccount(s, who.account);
  provePassword(s, req, a, auth);
  return a;
}

// The second-factor secret, sealed under the account's credential.
std::string totpSecretOf(const accountRow& a, const std::string& auth) {
  auto secret = unseal(auth, "totp", a.totpSecret);
  if (!secret) fail(500, "the second factor of this account cannot be read");
  return *secret;
}

void needMail(Server& s) {
  if (!s.mail()) fail(400, "this server does not send email");
}

void sentOrFail(const std::string& err) {
  if (!err.empty()) fail(502, "could not send the mail: " + err);
}

// Deletes the row of `table` (sessions, lap keys) that the body's "id" names, if the caller's account owns
// it; 404 with `missing` otherwise.
void revokeOwn(Server& s, const HttpRequest& req, HttpResponse& res, const char* table, const char* missing) {
  auto [who, o] = needSignedInPost(s, req);
  std::string id = strField(o, "id", true, 100);
  Lease c = s.db->acquire();
  if (c->exec(std::string("DELETE FROM ") + table + " WHERE id = ? AND account = ?", {id, who.account}) != 1) {
    fail(404, missing);
  }
  reply(res, kOK);
}

// ---- registration and sign-in ----

void handleRegister(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"POST"});
  json o = bodyObject(req);
  std::string email = normEmail(strField(o, "email", true, 320));
  if (!validEmail(email)) fail(400, "write a valid email");
  std::string auth = needAuth(o, "auth");
  std::string wrapped = needWrappedKey(o);
  publicName name = needPublicName(o, false);
  std::string device = strField(o, "device", false, 200);
  std::string lang = strField(o, "lang", false, 16);
  std::string ip = clientIP(s, req);
  std::string regKey = "reg:" + addressKey(ip).substr(3);
  checkLimits(s, {regKey});

  std::string hash = hashCredential(auth);
  std::string id = randomHex(8);
  auto [token, out] = inTx(*s.db, [&](Conn& c) {
    // Registrations take turns, so exactly one first account becomes the administrator.
    if (s.db->kind() == "postgres") c.script("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE");
    if (!c.query("SELECT id FROM accounts WHERE email = ?", {email}).empty()) {
      fail(409, "this email is already registered; sign in instead");
    }
    bool first = c.query("SELECT id FROM accounts LIMIT 1").empty();
    c.exec("INSERT INTO accounts (id, email, auth_hash, wrapped_key, display, name_kind, lang, admin, created) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {id, email, hash, wrapped, name.display, name.kind, lang, int64_t(first ? 1 : 0), s.now()});
    std::string t = newSession(s, c, id, device, ip);
    return std::make_pair(t, loginReply(s, c, id, t));
  });
  recordFailure(s, {regKey});
  slog("registered", {{"account", id}, {"admin", out["admin"]}});
  if (s.mail()) {
    std::string err = sendConfirmation(s, req, id, email);
    if (!err.empty()) slog("mail failed", {{"account", id}, {"error", err}});
    out["mailed"] = err.empty();
  }
  reply(res, out);
}

void handleLogin(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"POST"});
  json o = bodyObject(req);
  std::string email = normEmail(strField(o, "email", true, 320));
  std::string auth = needAuth(o, "auth");
  std::string device = strField(o, "device", false, 200);
  std::string ip = clientIP(s, req);
  std::optional<accountRow> a;
  {
    Lease c = s.db->acquire();
    a = loadAccount(*c, "email", email);
  }
  std::vector<std::string> keys{addressKey(ip)};
  if (a) keys.push_back(acctKey(a->id));
  checkLimits(s, keys);
  if (!a) {
    burnCredentialCheck(auth);
    recordFailure(s, keys);
    fail(401, "wrong email or password");
  }
  if (!checkCredential(a->authHash, auth)) {
    recordFailure(s, keys);
    fail(401, "wrong email or password");
  }
  if (credentialNeedsRehash(a->authHash)) {
    // Made with an older, lower cost: stored again at today's while the credential is at hand.
    std::string hash = hashCredential(auth);
    Lease c = s.db->acquire();
    c->exec("UPDATE accounts SET auth_hash = ? WHERE id = ? AND auth_hash = ?", {hash, a->id, a->authHash});
  }
  if (a->totpOn) {
    std::string secret = totpSecretOf(*a, auth);
    std::string pending = randomHex(32);
    Lease c = s.db->acquire();
    c->exec("INSERT INTO pending_logins (id_hash, account, secret, device, tries, created) VALUES (?, ?, ?, ?, 0, ?)",
            {sha256Hex(pending), a->id, seal(pending, "pending", secret), device, s.now()});
    reply(res, json{{"twoFactor", true}, {"pending", pending}});
    return;
  }
  clearFailures(s, acctKey(a->id));
  json out = inTx(*s.db, [&](Conn& c) { return loginReply(s, c, a->id, newSession(s, c, a->id, device, ip)); });
  reply(res, out);
}

void handleLoginSecondFactor(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"POST"});
  json o = bodyObject(req);
  std::string pending = strField(o, "pending", true, 200);
  std::string code = strField(o, "code", true, 100);
  std::string ip = clientIP(s, req);
  std::string h = sha256Hex(pending);
  Rows p;
  {
    Lease c = s.db->acquire();
    p = c->query("SELECT account, secret, device, tries, created FROM pending_logins WHERE id_hash = ?", {h});
  }
  if (p.empty() || p.num(0, 4) + kPendingMs < s.now()) fail(401, "sign in again");
  std::string account = p.text(0, 0);
  std::vector<std::string> keys{addressKey(ip), acctKey(account)};
  checkLimits(s, keys);
  auto secret = unseal(pending, "pending", p.text(0, 1));
  if (!secret) fail(401, "sign in again");
  if (!checkSecondFactor(s, account, *secret, code)) {
    recordFailure(s, keys);
    Lease c = s.db->acquire();
    c->exec("UPDATE pending_logins SET tries = tries + 1 WHERE id_hash = ?", {h});
    c->exec("DELETE FROM pending_logins WHERE id_hash = ? AND tries >= ?", {h, int64_t(kPendingTries)});
    fail(401, "wrong code");
  }
  json out = inTx(*s.db, [&](Conn& c) {
    // The pending sign-in is good for one session only.
    if (c.exec("DELETE FROM pending_logins WHERE id_hash = ?", {h}) != 1) fail(401, "sign in again");
    return loginReply(s, c, account, newSession(s, c, account, p.text(0, 2), ip));
  });
  clearFailures(s, acctKey(account));
  reply(res, out);
}

void handleLogout(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"POST"});
  caller who = needSession(s, req);
  // No members; an empty body is fine, anything else must still be a JSON object.
  if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) (void)bodyObject(req);
  Lease c = s.db->acquire();
  c->exec("DELETE FROM sessions WHERE id = ?", {who.sessionID});
  reply(res, kOK);
}

// ---- the account ----

void handleDelete(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string auth = needAuth(o, "auth");
  accountRow a = provenAccount(s, req, who, auth);
  inTx(*s.db, [&](Conn& c) {
    for (const char* t : {"laps", "lap_sessions"}) c.exec(std::string("DELETE FROM ") + t + " WHERE owner = ?", {a.id});
    for (const char* t : {"lap_keys", "sync_blobs", "recovery_codes", "pending_logins", "mail_tokens", "sessions"}) {
      c.exec(std::string("DELETE FROM ") + t + " WHERE account = ?", {a.id});
    }
    c.exec("DELETE FROM attempts WHERE k = ?", {acctKey(a.id)});
    c.exec("DELETE FROM accounts WHERE id = ?", {a.id});
  });
  slog("account deleted", {{"account", a.id}});
  reply(res, kOK);
}

void handlePassword(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string auth = needAuth(o, "auth");
  std::string newAuth = needAuth(o, "newAuth");
  std::string wrapped = needWrappedKey(o);
  accountRow a = provenAccount(s, req, who, auth);
  std::string secret;
  if (a.totpOn) {
    auto plain = unseal(auth, "totp", a.totpSecret);
    if (plain) secret = seal(newAuth, "totp", *plain);
  }
  std::string hash = hashCredential(newAuth);
  inTx(*s.db, [&](Conn& c) {
    c.exec("UPDATE accounts SET auth_hash = ?, wrapped_key = ?, totp_secret = ?, totp_setup = '', "
           "totp_setup_auth = '' WHERE id = ?",
           {hash, wrapped, a.totpOn ? secret : std::string(), a.id});
    // Other devices sign in again with the new password; this one stays signed in.
    c.exec("DELETE FROM sessions WHERE account = ? AND id <> ?", {a.id, who.sessionID});
    c.exec("DELETE FROM pending_logins WHERE account = ?", {a.id});
  });
  reply(res, kOK);
}

// The account as the PC shows it; a POST changes the public name first.
void handleMe(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"GET", "POST"});
  caller who = needSession(s, req);
  Lease c = s.db->acquire();
  if (req.method == "POST") {
    json o = bodyObject(req);
    publicName name = needPublicName(o, true);
    auto anon = optBool(o, "anon");
    if (anon) {
      c->exec("UPDATE accounts SET display = ?, name_kind = ?, anon = ? WHERE id = ?",
              {name.display, name.kind, int64_t(*anon ? 1 : 0), who.account});
    } else {
      c->exec("UPDATE accounts SET display = ?, name_kind = ? WHERE id = ?", {name.display, name.kind, who.account});
    }
  }
  Rows r = c->query("SELECT id, email, display, name_kind, admin, verified, totp_on, anon, created FROM accounts "
                    "WHERE id = ?",
                    {who.account});
  if (r.empty()) fail(401, "sign in again");
  Rows left = c->query("SELECT COUNT(*) FROM recovery_codes WHERE account = ?", {who.account});
  reply(res, json{{"id", r.text(0, 0)},
                  {"email", r.text(0, 1)},
                  {"display", r.text(0, 2)},
                  {"nameKind", r.text(0, 3)},
                  {"admin", r.num(0, 4) != 0},
                  {"verified", r.num(0, 5) != 0},
                  {"mail", s.mail()},
                  {"twoFactor", r.num(0, 6) != 0},
                  {"recoveryLeft", r.num(0, 6) != 0 ? left.num(0, 0) : 0},
                  {"anon", r.num(0, 7) != 0},
                  {"created", r.num(0, 8)}});
}

// ---- sessions ----

void handleSessions(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"GET"});
  caller who = needSession(s, req);
  Lease c = s.db->acquire();
  Rows r = c->query("SELECT id, device, ip, created, last_seen FROM sessions WHERE account = ? AND last_seen >= ? "
                    "ORDER BY last_seen DESC",
                    {who.account, s.now() - kSessionIdleMs});
  json list = json::array();
  for (size_t i = 0; i < r.size(); ++i) {
    list.push_back(json{{"id", r.text(i, 0)},
                        {"device", r.text(i, 1)},
                        {"ip", r.text(i, 2)},
                        {"created", r.num(i, 3)},
                        {"lastSeen", r.num(i, 4)},
                        {"current", r.text(i, 0) == who.sessionID}});
  }
  reply(res, json{{"sessions", list}});
}

void handleSessionRevoke(Server& s, const HttpRequest& req, HttpResponse& res) {
  revokeOwn(s, req, res, "sessions", "no such session");
}

// ---- mail ----

void handleVerifyResend(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  (void)strField(o, "email", false, 320);
  (void)strField(o, "lang", false, 16);
  needMail(s);
  accountRow a = mustAccount(s, who.account);
  if (a.verified) fail(400, "your email address is already confirmed");
  checkMailLimit(s, a.id);
  sentOrFail(sendConfirmation(s, req, a.id, a.email));
  reply(res, json{{"ok", true}, {"mailed", true}});
}

// The link of the confirmation mail, opened in a browser.
void handleVerify(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"GET"});
  std::string t = req.query("t");
  bool ok = false;
  if (!t.empty() && t.size() < 200) {
    ok = inTx(*s.db, [&](Conn& c) {
      Rows r = c.query("SELECT account, email, created FROM mail_tokens WHERE token_hash = ?", {sha256Hex(t)});
      if (r.empty() || r.num(0, 2) + 7LL * 24 * 3600 * 1000 < s.now()) return false;
      c.exec("DELETE FROM mail_tokens WHERE token_hash = ?", {sha256Hex(t)});
      return c.exec("UPDATE accounts SET verified = 1 WHERE id = ? AND email = ?", {r.text(0, 0), r.text(0, 1)}) == 1;
    });
  }
  res.status = ok ? 200 : 400;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::string("<!doctype html><meta charset=utf-8><title>Vantor</title><p>") +
             (ok ? "Your email address is confirmed. You can close this page."
                 : "This link is not valid any more. Ask for a new mail in Vantor.") +
             "</p>\n";
}

void handleMailTest(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string to = normEmail(strField(o, "email", false, 320));
  (void)strField(o, "lang", false, 16);
  needMail(s);
  accountRow a = mustAccount(s, who.account);
  if (to.empty()) to = a.email;
  if (!validEmail(to)) fail(400, "write a valid email");
  if (to != a.email && !a.admin) fail(403, "only an administrator can send a test mail to another address");
  checkMailLimit(s, a.id);
  sentOrFail(s.mailer->send(to, "Vantor test mail",
                            "Hello,\r\n\r\nthis is a test mail from your Vantor server. Mail works.\r\n"));
  reply(res, json{{"ok", true}, {"sent", to}});
}

// ---- the second factor ----

void handleSecondFactorSetup(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string auth = needAuth(o, "auth");
  accountRow a = provenAccount(s, req, who, auth);
  if (a.totpOn) fail(400, "two-factor sign-in is already on");
  std::string secret = randomBytes(20);
  std::string b32 = base32(secret);
  Lease c = s.db->acquire();
  c->exec("UPDATE accounts SET totp_setup = ?, totp_setup_auth = ? WHERE id = ?",
          {seal(bearer(req), "totp-setup", secret), seal(auth, "totp", secret), a.id});
  std::string url = "otpauth://totp/Vantor:" + queryEscape(a.email) + "?secret=" + b32 +
                    "&issuer=Vantor&algorithm=SHA1&digits=6&period=30";
  reply(res, json{{"secret", b32}, {"url", url}});
}

void handleSecondFactorEnable(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string code = normCode(strField(o, "code", true, 100));
  accountRow a = mustAccount(s, who.account);
  if (a.totpOn) fail(400, "two-factor sign-in is already on");
  if (a.totpSetup.empty()) fail(400, "set up two-factor sign-in first");
  auto secret = unseal(bearer(req), "totp-setup", a.totpSetup);
  if (!secret) fail(400, "set up two-factor sign-in again on this device");
  std::vector<std::string> keys = actionKeys(s, req, a.id);
  checkLimits(s, keys);
  int64_t used = totpMatch(s, *secret, code).value_or(0);
  if (!used) {
    recordFailure(s, keys);
    fail(400, "wrong code");
  }
  std::vector<std::string> codes;
  for (int i = 0; i < kRecoveryCodes; ++i) codes.push_back(newRecoveryCode());
  inTx(*s.db, [&](Conn& c) {
    if (c.exec("UPDATE accounts SET totp_on = 1, totp_secret = totp_setup_auth, totp_setup = '', "
               "totp_setup_auth = '', totp_last = ? WHERE id = ? AND totp_on = 0 AND totp_setup = ?",
               {used, a.id, a.totpSetup}) != 1) {
      fail(409, "two-factor sign-in changed meanwhile; set it up again");
    }
    c.exec("DELETE FROM recovery_codes WHERE account = ?", {a.id});
    for (const auto& rc : codes) {
      c.exec("INSERT INTO recovery_codes (account, code_hash) VALUES (?, ?)", {a.id, sha256Hex(normCode(rc))});
    }
  });
  reply(res, json{{"ok", true}, {"codes", codes}});
}

void handleSecondFactorDisable(Server& s, const HttpRequest& req, HttpResponse& res) {
  auto [who, o] = needSignedInPost(s, req);
  std::string auth = needAuth(o, "auth");
  std::string code = strField(o, "code", true, 100);
  accountRow a = provenAccount(s, req, who, auth);
  if (!a.totpOn) fail(400, "two-factor sign-in is not on");
  std::string secret = totpSecretOf(a, auth);
  if (!checkSecondFactor(s, a.id, secret, code)) {
    recordFailure(s, actionKeys(s, req, a.id));
    fail(400, "wrong code");
  }
  inTx(*s.db, [&](Conn& c) {
    c.exec("UPDATE accounts SET totp_on = 0, totp_secret = '', totp_setup = '', totp_setup_auth = '' WHERE id = ?",
           {a.id});
    c.exec("DELETE FROM recovery_codes WHERE account = ?", {a.id});
  });
  reply(res, kOK);
}

// ---- lap-store keys ----

// Makes a key: the body's own (one the PC made itself) or a new one. The key is shown this once.
void createKey(Server& s, Conn& c, const caller& who, const HttpRequest& req, HttpResponse& res) {
  json o = bodyObject(req);
  std::string role = strField(o, "role", false, 20);
  if (role.empty()) role = "viewer";
  if (role != "viewer" && role != "writer") fail(400, "role must be viewer or writer");
  std::string label = cleanName(strField(o, "label", false, 200));
  std::string key = strField(o, "key", false, 200);
  if (!key.empty() && (key.size() < 32 || !std::all_of(key.begin(), key.end(), [](char ch) {
                         return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
                       }))) {
    fail(400, "key must be at least 32 letters and digits");
  }
  if (key.empty()) key = randomHex(24);
  Rows n = c.query("SELECT COUNT(*) FROM lap_keys WHERE account = ?", {who.account});
  if (n.num(0, 0) >= 50) fail(400, "too many keys; revoke one first");
  std::string id = randomHex(6);
  if (c.exec("INSERT INTO lap_keys (id, key_hash, account, role, label, created) VALUES (?, ?, ?, ?, ?, ?) "
             "ON CONFLICT (key_hash) DO NOTHING",
             {id, sha256Hex(key), who.account, role, label, s.now()}) != 1) {
    fail(409, "this key is already in use");
  }
  reply(res, json{{"id", id}, {"key", key}, {"role", role}, {"label", label}});
}

// Keys for the lap store of an account: "writer" keys upload and read, "viewer" keys only read. A GET
// lists them (never the keys themselves), a POST makes one.
void handleKeys(Server& s, const HttpRequest& req, HttpResponse& res) {
  needMethod(req, {"GET", "POST"});
  caller who = needSession(s, req);
  Lease c = s.db->acquire();
  if (req.method == "POST") return createKey(s, *c, who, req, res);
  Rows k = c->query("SELECT id, role, label, created FROM lap_keys WHERE account = ? ORDER BY created", {who.account});
  json list = json::array();
  for (size_t i = 0; i < k.size(); ++i) {
    list.push_back(json{{"id", k.text(i, 0)}, {"role", k.text(i, 1)}, {"label", k.text(i, 2)}, {"created", k.num(i, 3)}});
  }
  reply(res, json{{"keys", list}});
}

void handleKeyRevoke(Server& s, const HttpRequest& req, HttpResponse& res) {
  revokeOwn(s, req, res, "lap_keys", "no such key");
}

}  // namespace

void registerAccountRoutes(Router& r, Server& s) {
  using handler = void (*)(Server&, const HttpRequest&, HttpResponse&);
  static constexpr std::pair<const char*, handler> kRoutes[] = {
      {"/account/register", handleRegister},
      {"/account/login", handleLogin},
      {"/account/login/2fa", handleLoginSecondFactor},
      {"/account/logout", handleLogout},
      {"/account/delete", handleDelete},
      {"/account/password", handlePassword},
      {"/account/me", handleMe},
      {"/account/sessions", handleSessions},
      {"/account/sessions/revoke", handleSessionRevoke},
      {"/account/verify/resend", handleVerifyResend},
      {"/account/verify", handleVerify},
      {"/account/mail/test", handleMailTest},
      {"/account/2fa/setup", handleSecondFactorSetup},
      {"/account/2fa/enable", handleSecondFactorEnable},
      {"/account/2fa/disable", handleSecondFactorDisable},
      {"/account/keys", handleKeys},
      {"/account/keys/revoke", handleKeyRevoke},
  };
  for (const auto& [path, h] : kRoutes) {
    addRoute(r, s, path, [&s, h = h](const HttpRequest& req, HttpResponse& res) { h(s, req, res); });
  }
}

}  // namespace vt::srv
