#pragma once
// vantor-server: what the endpoint groups share (options, the database, mail, the clock, the log) and the
// registration of the groups. Each group lives in its own file and registers its routes with the router
// through one `register…Routes(Router&, Server&)` function; a route declares its body limit beside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/router.h"
#include "server/db.h"

namespace vt::srv {

using json = nlohmann::json;

struct serverOptions {
  std::string data;       // folder of the SQLite file, or a PostgreSQL connection string
  std::string listen = ":8080";
  std::string cert, key;  // PEM files: HTTPS when both are set
  std::string url;        // public base address, for links in mails ("" = from the request's Host)
  std::string smtp;       // "smtp://host:587" or "smtps://host:465"; "" = no mail
  std::string smtpUser;   // the password comes from VANTOR_SMTP_PASSWORD
  std::string smtpPassword;
  std::string mailFrom;
  bool trustProxy = false;  // take the client address from X-Forwarded-For (behind a reverse proxy)
  int threads = 8;
  int connsPerAddress = 128;  // connections one address may hold open (not applied behind a proxy)
  int viewersPerAccount = 10;  // live relay viewers one account may have at once (0: no limit)
  int relaySpillMiB = 256;     // large relay messages kept for the other processes (PostgreSQL), in MiB
  bool quiet = false;       // no line per request
  std::string downloads;    // folder served under /dl/ (the update download area); "" = none
};

// Parses the command line into `out`. Returns an error text, "" on success, or "help" when -h was given.
std::string parseServerOptions(int argc, char** argv, serverOptions& out);
std::string serverUsage();

// One structured log line: a JSON object with the time, the message and the fields, on standard output.
void slog(std::string_view msg, const json& fields = json::object());

// Sends mail; set up when the options name an SMTP server.
class Mailer {
 public:
  virtual ~Mailer() = default;
  // Returns an error text, empty when the server accepted the message.
  virtual std::string send(const std::string& to, const std::string& subject, const std::string& body) = 0;
};
std::unique_ptr<Mailer> makeSmtpMailer(const serverOptions& o);

struct Server {
  serverOptions opt;
  std::unique_ptr<Db> db;
  std::unique_ptr<Mailer> mailer;  // null: this server sends no mail
  // Unix time in milliseconds; tests of the logic may replace it.
  std::function<int64_t()> now;
  std::atomic<bool> draining{false};

  // Body limits by route pattern (exact path, or a prefix ending in "/"); others get kDefaultBody.
  std::map<std::string, uint64_t> bodyLimits;
  uint64_t bodyLimit(const std::string& method, const std::string& path) const;
  // Who may send a body to a route, judged on the header lines before the body is read: throws apiError
  // to refuse. Routes without one take bodies of anyone, within their limit.
  using BodyGuard = std::function<void(const HttpRequest&)>;
  std::map<std::string, BodyGuard> bodyGuards;
  const BodyGuard* bodyGuard(const std::string& path) const;

  bool mail() const { return mailer != nullptr; }
  int64_t nowSec() const { return now() / 1000; }
};

constexpr uint64_t kDefaultBody = 64 * 1024;

// The caller's address, without port (X-Forwarded-For's last entry when trusted).
std::string clientIP(const Server& s, const HttpRequest& req);

// ---- request helpers shared by the endpoint groups ----

// A refusal that the router turns into {"error": message} with that status.
struct apiError {
  int status;
  std::string message;
};
[[noreturn]] void fail(int status, std::string message);

// The body as a JSON object; 400 for anything else.
json bodyObject(const HttpRequest& req);
// Members of a request object: missing → `def` (or 400 when `required`); wrong type → 400.
std::string strField(const json& o, const char* name, bool required = false, size_t maxLen = 1024);
bool boolField(const json& o, const char* name, bool def = false);
int64_t intField(const json& o, const char* name, int64_t def = 0, bool required = false);
std::optional<bool> optBool(const json& o, const char* name);

// Only `method`: anything else is answered 405.
void needMethod(const HttpRequest& req, std::initializer_list<const char*> methods);

// The bearer token of the request ("" when none).
std::string bearer(const HttpRequest& req);

// ---- accounts and keys (auth.cpp) ----

struct caller {
  std::string account;    // the account the request acts for
  std::string sessionID;  // set for an account session token
  std::string role;       // "owner" (session token), "writer" or "viewer" (lap-store keys)
};
// The account session of the bearer token; 401 "sign in again" when unknown or expired.
caller needSession(Server& s, const HttpRequest& req);
// A session token or a lap-store key; 401 when neither.
caller needLapAccess(Server& s, const HttpRequest& req);

// A new session for `account`; returns the token (stored only hashed).
std::string newSession(Server& s, Conn& c, const std::string& account, const std::string& device,
                       const std::string& ip);

// Sign-in limits: a failure is recorded per account and per address; a key over its limit is refused
// with 429. Keys: "acct:<id>", "ip:<address>".
void checkLimits(Server& s, const std::vector<std::string>& keys);
void recordFailure(Server& s, const std::vector<std::string>& keys);
void clearFailures(Server& s, const std::string& key);

// Deletes expired sessions, pending sign-ins, mail tokens and old attempt records.
void sweepExpired(Server& s);

// Sessions unused this long end.
constexpr int64_t kSessionIdleMs = 180LL * 24 * 3600 * 1000;
constexpr int64_t kPendingMs = 300 * 1000;

// Registers `h` for `pattern` (as the router matches it) with the largest body it accepts and, for a route
// that takes large bodies, who may send one (checked again by the handler).
void addRoute(Router& r, Server& s, const std::string& pattern, Handler h, uint64_t bodyLimit = kDefaultBody,
              Server::BodyGuard guard = nullptr);

// ---- the endpoint groups ----
void registerHealthRoutes(Router& r, Server& s);
void registerAccountRoutes(Router& r, Server& s);
void registerSyncRoutes(Router& r, Server& s);
void registerLapRoutes(Router& r, Server& s);
void registerCommunityRoutes(Router& r, Server& s);
void registerDownloadRoutes(Router& r, Server& s);
void registerWebAppRoutes(Router& r, Server& s);

// Every route of the server, wrapped so that apiError and database errors become JSON replies.
Handler makeHandler(Server& s);

// Runs the server until SIGTERM or SIGINT. Returns the process exit code.
int runServer(serverOptions opt);

}  // namespace vt::srv
