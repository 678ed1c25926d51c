// Bearer tokens, sessions and sign-in limits.
#include "server/crypto.h"
#include "server/server.h"

namespace vt::srv {

namespace {

// Failed sign-ins counted over this window; over the limit, further tries are refused until old ones age out.
constexpr int64_t kWindowMs = 15 * 60 * 1000;
constexpr int64_t kAccountLimit = 10;  // "acct:<id>": wrong passwords or codes for one account
constexpr int64_t kAddressLimit = 30;  // "ip:<address>": failures from one address
constexpr int64_t kRegisterLimit = 10; // "reg:<address>": registrations from one address
constexpr int64_t kMailLimit = 5;      // "mail:<id>": mails sent for one account

int64_t limitFor(const std::string& k) {
  if (k.rfind("acct:", 0) == 0) return kAccountLimit;
  if (k.rfind("reg:", 0) == 0) return kRegisterLimit;
  if (k.rfind("mail:", 0) == 0) return kMailLimit;
  return kAddressLimit;
}

// A session's last use is written at most this often (not on every request).
constexpr int64_t kTouchMs = 60 * 1000;

}  // namespace

std::string newSession(Server& s, Conn& c, const std::string& account, const std::string& device,
                       const std::string& ip) {
  std::string token = randomHex(32);
  int64_t now = s.now();
  c.exec("INSERT INTO sessions (id, token_hash, account, device, ip, created, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?)",
         {randomHex(8), sha256Hex(token), account, device.substr(0, 100), ip, now, now});
  return token;
}

caller needSession(Server& s, const HttpRequest& req) {
  std::string token = bearer(req);
  if (token.empty()) fail(401, "sign in first");
  if (token.size() > 200) fail(401, "sign in again");
  Lease c = s.db->acquire();
  Rows r = c->query("SELECT id, account, last_seen FROM sessions WHERE token_hash = ?", {sha256Hex(token)});
  int64_t now = s.now();
  if (r.empty() || r.num(0, 2) + kSessionIdleMs < now) fail(401, "sign in again");
  caller out{r.text(0, 1), r.text(0, 0), "owner"};
  if (r.num(0, 2) + kTouchMs < now) {
    c->exec("UPDATE sessions SET last_seen = ? WHERE id = ?", {now, out.sessionID});
  }
  return out;
}

caller needLapAccess(Server& s, const HttpRequest& req) {
  std::string token = bearer(req);
  if (token.empty()) fail(401, "sign in first");
  if (token.size() > 200) fail(401, "sign in again");
  std::string h = sha256Hex(token);
  Lease c = s.db->acquire();
  Rows r = c->query("SELECT id, account, last_seen FROM sessions WHERE token_hash = ?", {h});
  int64_t now = s.now();
  if (!r.empty()) {
    if (r.num(0, 2) + kSessionIdleMs < now) fail(401, "sign in again");
    caller out{r.text(0, 1), r.text(0, 0), "owner"};
    if (r.num(0, 2) + kTouchMs < now) c->exec("UPDATE sessions SET last_seen = ? WHERE id = ?", {now, out.sessionID});
    return out;
  }
  Rows k = c->query("SELECT account, role FROM lap_keys WHERE key_hash = ?", {h});
  if (k.empty()) fail(401, "unknown key; check the key or sign in again");
  return caller{k.text(0, 0), "", k.text(0, 1)};
}

void checkLimits(Server& s, const std::vector<std::string>& keys) {
  Lease c = s.db->acquire();
  int64_t since = s.now() - kWindowMs;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    Rows r = c->query("SELECT COUNT(*) FROM attempts WHERE k = ? AND at > ?", {k, since});
    if (r.num(0, 0) < limitFor(k)) continue;
    if (k.rfind("mail:", 0) == 0) fail(429, "too many mails; wait 15 minutes and try again");
    if (k.rfind("reg:", 0) == 0) fail(429, "too many registrations from this address; try again later");
    fail(429, "too many failed sign-in attempts; wait 15 minutes and try again");
  }
}

void recordFailure(Server& s, const std::vector<std::string>& keys) {
  Lease c = s.db->acquire();
  int64_t now = s.now();
  for (const auto& k : keys) {
    if (!k.empty()) c->exec("INSERT INTO attempts (k, at) VALUES (?, ?)", {k, now});
  }
}

void clearFailures(Server& s, const std::string& key) {
  Lease c = s.db->acquire();
  c->exec("DELETE FROM attempts WHERE k = ?", {key});
}

void sweepExpired(Server& s) {
  Lease c = s.db->acquire();
  int64_t now = s.now();
  c->exec("DELETE FROM attempts WHERE at < ?", {now - kWindowMs});
  c->exec("DELETE FROM pending_logins WHERE created < ?", {now - kPendingMs});
  c->exec("DELETE FROM sessions WHERE last_seen < ?", {now - kSessionIdleMs});
  c->exec("DELETE FROM mail_tokens WHERE created < ?", {now - 7LL * 24 * 3600 * 1000});
}

}  // namespace vt::srv
