#include "server/server.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/dates.h"
#include "platform/memory.h"
#include "server/net.h"
#include "server/relay.h"

namespace vt::srv {

namespace {

std::mutex gLogMu;

std::string isoNow() {
  return dates::utcMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

std::string defaultDataDir() {
  const char* st = std::getenv("XDG_STATE_HOME");
  if (st && *st) return std::string(st) + "/vantor-server";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/vantor-server";
}

struct optDef {
  const char* name;
  const char* arg;  // nullptr for a flag
  const char* help;
};

const optDef kOpts[] = {
    {"data", "FOLDER|DATABASE",
     "folder for the SQLite database (default $XDG_STATE_HOME/vantor-server), or a PostgreSQL connection "
     "string (postgres://user@host/db or \"host=/run/postgresql dbname=vantor\")"},
    {"listen", "HOST:PORT", "address to serve on (default :8080, every interface)"},
    {"cert", "FILE", "PEM certificate chain: serve HTTPS (with -key)"},
    {"key", "FILE", "PEM private key of -cert"},
    {"url", "ADDRESS", "public address of this server, for links in mails (default: from the request)"},
    {"smtp", "URL", "SMTP server for mails, smtp://host:587 (STARTTLS) or smtps://host:465; none: no mails"},
    {"smtp-user", "NAME", "SMTP user name (the password is read from VANTOR_SMTP_PASSWORD)"},
    {"mail-from", "ADDRESS", "sender address of mails"},
    {"trust-proxy", nullptr, "take the client address from X-Forwarded-For (only behind a reverse proxy)"},
    {"threads", "N", "request worker threads (default 8)"},
    {"conns-per-address", "N",
     "connections one address may hold open at once (default 128, 0: no limit; not applied with -trust-proxy)"},
    {"viewers-per-account", "N", "live relay viewers one account may have at once (default 10, 0: no limit)"},
    {"relay-spill-mib", "N",
     "MiB of large live relay messages that wait in the database for the other server processes at most "
     "(PostgreSQL only; default 256)"},
    {"quiet", nullptr, "no log line per request"},
    {"downloads", "FOLDER", "serve the files of FOLDER under /dl/: the update download area of the program"},
};

}  // namespace

std::string serverUsage() {
  std::string out = "Usage: vantor-server [options]\n\n";
  for (const auto& o : kOpts) {
    std::string left = std::string("  -") + o.name + (o.arg ? std::string(" ") + o.arg : "");
    out += left + "\n      " + o.help + "\n";
  }
  return out;
}

std::string parseServerOptions(int argc, char** argv, serverOptions& out) {
  out.data = defaultDataDir();
  if (const char* pw = std::getenv("VANTOR_SMTP_PASSWORD")) out.smtpPassword = pw;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") return "help";
    if (a.size() < 2 || a[0] != '-') return "unexpected argument " + a;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const optDef* def = nullptr;
    for (const auto& o : kOpts) {
      if (name == o.name) def = &o;
    }
    if (!def) return "unknown option -" + name;
    if (def->arg && !hasValue) {
      if (i + 1 >= argc) return "option -" + name + " needs a value";
      value = argv[++i];
    }
    if (name == "data") out.data = value;
    else if (name == "listen") out.listen = value;
    else if (name == "cert") out.cert = value;
    else if (name == "key") out.key = value;
    else if (name == "url") out.url = value;
    else if (name == "smtp") out.smtp = value;
    else if (name == "smtp-user") out.smtpUser = value;
    else if (name == "mail-from") out.mailFrom = value;
    else if (name == "trust-proxy") out.trustProxy = !hasValue || value == "true" || value == "1";
    else if (name == "quiet") out.quiet = !hasValue || value == "true" || value == "1";
    else if (name == "downloads") out.downloads = value;
    else if (name == "conns-per-address") {
      try {
        out.connsPerAddress = std::stoi(value);
      } catch (const std::exception&) {
        return "-conns-per-address needs a number";
      }
      if (out.connsPerAddress < 0) return "-conns-per-address must not be negative";
    } else if (name == "relay-spill-mib") {
      try {
        out.relaySpillMiB = std::stoi(value);
      } catch (const std::exception&) {
        return "-relay-spill-mib needs a number";
      }
      if (out.relaySpillMiB < 1) return "-relay-spill-mib must be at least 1";
    } else if (name == "viewers-per-account") {
      try {
        out.viewersPerAccount = std::stoi(value);
      } catch (const std::exception&) {
        return "-viewers-per-account needs a number";
      }
      if (out.viewersPerAccount < 0) return "-viewers-per-account must not be negative";
    } else if (name == "threads") {
      try {
        out.threads = std::stoi(value);
      } catch (const std::exception&) {
        return "-threads needs a number";
      }
      if (out.threads < 1 || out.threads > 256) return "-threads must be 1 to 256";
    }
  }
  if (out.cert.empty() != out.key.empty()) return "-cert and -key go together";
  if (out.data.empty()) return "-data must not be empty";
  if (!out.smtp.empty() && out.mailFrom.empty()) return "-smtp needs -mail-from";
  while (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  return {};
}

void slog(std::string_view msg, const json& fields) {
  // Time and message first, then the fields in the order given.
  nlohmann::ordered_json line;
  line["t"] = isoNow();
  line["msg"] = msg;
  for (auto& [k, v] : fields.items()) line[k] = v;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard l(gLogMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// The entry of `path` in a map by route pattern, with the same matching as the router: the exact path,
// else the longest prefix pattern. Null when none matches.
template <class Map>
const typename Map::mapped_type* routeEntry(const Map& m, const std::string& path) {
  const typename Map::mapped_type* best = nullptr;
  size_t bestLen = 0;
  for (auto& [p, v] : m) {
    bool prefix = !p.empty() && p.back() == '/';
    bool hit = prefix ? path.compare(0, p.size(), p) == 0 : path == p;
    if (hit && (p.size() > bestLen || !prefix)) {
      best = &v;
      bestLen = prefix ? p.size() : SIZE_MAX;
    }
  }
  return best;
}

}  // namespace

uint64_t Server::bodyLimit(const std::string& method, const std::string& path) const {
  (void)method;
  const uint64_t* lim = routeEntry(bodyLimits, path);
  return lim ? *lim : kDefaultBody;
}

const Server::BodyGuard* Server::bodyGuard(const std::string& path) const {
  const BodyGuard* g = routeEntry(bodyGuards, path);
  return g && *g ? g : nullptr;
}

std::string clientIP(const Server& s, const HttpRequest& req) {
  if (s.opt.trustProxy) {
    std::string xff = req.header("X-Forwarded-For");
    if (!xff.empty()) {
      // The proxy appends the address it saw: the last entry is the one it vouches for.
      size_t comma = xff.rfind(',');
      std::string last = comma == std::string::npos ? xff : xff.substr(comma + 1);
      size_t b = last.find_first_not_of(' '), e = last.find_last_not_of(' ');
      if (b != std::string::npos) return last.substr(b, e - b + 1);
    }
  }
  const std::string& a = req.remoteAddr;
  if (!a.empty() && a.front() == '[') return a.substr(1, a.find(']') - 1);
  size_t colon = a.rfind(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

void fail(int status, std::string message) { throw apiError{status, std::move(message)}; }

json bodyObject(const HttpRequest& req) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) fail(400, "the request body is not valid JSON");
  if (!j.is_object()) fail(400, "the request body must be a JSON object");
  return j;
}

std::string strField(const json& o, const char* name, bool required, size_t maxLen) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) {
    if (required) fail(400, std::string(name) + " is missing");
    return {};
  }
  if (!it->is_string()) fail(400, std::string(name) + " must be a text");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > maxLen) fail(400, std::string(name) + " is too long");
  if (required && s.empty()) fail(400, std::string(name) + " is missing");
  return s;
}

bool boolField(const json& o, const char* name, bool def) {
  auto v = optBool(o, name);
  return v ? *v : def;
}

std::optional<bool> optBool(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) fail(400, std::string(name) + " must be true or false");
  return it->get<bool>();
}

int64_t intField(const json& o, const char* name, int64_t def, bool required) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) {
    if (required) fail(400, std::string(name) + " is missing");
    return def;
  }
  if (it->is_number_integer() || it->is_number_unsigned()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) fail(400, std::string(name) + " is too large");
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e18 && d < 9e18) return static_cast<int64_t>(d);
  }
  fail(400, std::string(name) + " must be a whole number");
}

void needMethod(const HttpRequest& req, std::initializer_list<const char*> methods) {
  for (const char* m : methods) {
    if (req.method == m) return;
  }
  fail(405, "method not allowed");
}

std::string bearer(const HttpRequest& req) {
  std::string h = req.header("Authorization");
  if (h.size() > 7 && equalsFold(h.substr(0, 7), "bearer ")) {
    std::string t = h.substr(7);
    size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  }
  return {};
}

void addRoute(Router& r, Server& s, const std::string& pattern, Handler h, uint64_t limit, Server::BodyGuard guard) {
  r.handle(pattern, std::move(h));
  s.bodyLimits[pattern] = limit;
  if (guard) s.bodyGuards[pattern] = std::move(guard);
}

Handler makeHandler(Server& s) {
  auto router = std::make_shared<Router>();
  registerHealthRoutes(*router, s);
  registerAccountRoutes(*router, s);
  registerSyncRoutes(*router, s);
  registerLapRoutes(*router, s);
  registerCommunityRoutes(*router, s);
  registerDownloadRoutes(*router, s);
  registerWebAppRoutes(*router, s);
  return [router, &s](const HttpRequest& req, HttpResponse& res) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      if (const Handler* h = router->match(req.path)) {
        (*h)(req, res);
      } else {
        jsonError(res, 404, "not found");
      }
    } catch (const apiError& e) {
      res = HttpResponse{};
      jsonError(res, e.status, e.message);
    } catch (const DbError& e) {
      res = HttpResponse{};
      slog("database error", {{"path", req.path}, {"error", e.what()}});
      jsonError(res, 503, "the server's database is not available; try again later");
    } catch (const std::exception& e) {
      res = HttpResponse{};
      slog("internal error", {{"path", req.path}, {"error", e.what()}});
      jsonError(res, 500, "internal error");
    }
    res.setHeader("Cache-Control", "no-store");
    if (!s.opt.quiet) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      // The path only: queries may carry one-time tokens (mail links).
      slog("request", {{"method", req.method},
                       {"path", req.path},
                       {"status", res.status},
                       {"ms", static_cast<double>(us / 100) / 10.0},
                       {"ip", clientIP(s, req)},
                       {"in", req.body.size()},
                       {"out", res.body.size()}});
    }
  };
}

int runServer(serverOptions opt) {
  // SIGTERM and SIGINT are taken by this thread alone (sigwait below), never by a worker.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Two malloc arenas instead of one per worker thread: after a burst of uploads the server keeps about a
  // quarter of the memory at rest, at no cost in throughput measured.
  platform::limitHeapArenas(2);
  // Large buffers (relayed messages, request bodies) go back to the system when freed, so that what
  // clients made the server hold does not stay with it after they leave.
  platform::returnLargeBlocks(256 * 1024);

  Server s;
  s.opt = std::move(opt);
  s.now = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  try {
    s.db = openDatabase(s.opt.data);
  } catch (const std::exception& e) {
    slog("could not open the database", {{"error", e.what()}});
    return 1;
  }
  if (!s.opt.smtp.empty()) s.mailer = makeSmtpMailer(s.opt);

  HttpServerOptions netOpt = netOptions(s.opt.threads);
  netOpt.bodyLimit = [&s](const HttpRequest& req) { return s.bodyLimit(req.method, req.path); };
  // Behind a proxy every connection comes from the proxy's address.
  if (!s.opt.trustProxy) netOpt.connectionsPerAddress = s.opt.connsPerAddress;
  netOpt.onRefused = [&s](const HttpRequest& req, int status) {
    if (!s.opt.quiet) {
      slog("request", {{"method", req.method}, {"path", req.path}, {"status", status}, {"ip", clientIP(s, req)}});
    }
  };
  HttpServer net(std::move(netOpt));
  if (!s.opt.cert.empty()) {
    if (auto err = net.useTLS(s.opt.cert, s.opt.key); !err.empty()) {
      slog("could not start", {{"error", err}});
      return 1;
    }
  }
  if (auto err = net.listen(s.opt.listen); !err.empty()) {
    slog("could not start", {{"error", err}});
    return 1;
  }
  Handler h = makeHandler(s);
  auto relay = makeRelayHub(s);
  std::unique_ptr<RelayBus> relayBus;
  if (isPostgresAddress(s.opt.data)) {
    // Several processes may share this database: their relay hubs meet through it.
    relayBus = makePgRelayBus(s.opt.data, relay, int64_t{s.opt.relaySpillMiB} * 1024 * 1024);
    setRelayBus(*relay, relayBus.get());
  }
  net.setWebSocket("/live", relayHandler(s, relay));
  // A large body is taken only from a caller its route accepts: a stranger is answered on the header lines.
  net.start(h, [&s](const HttpRequest& req, HttpResponse& res) {
    const Server::BodyGuard* g = s.bodyGuard(req.path);
    if (!g) return true;
    try {
      (*g)(req);
      return true;
    } catch (const apiError& e) {
      jsonError(res, e.status, e.message);
    } catch (const DbError& e) {
      slog("database error", {{"path", req.path}, {"error", e.what()}});
      jsonError(res, 503, "the server's database is not available; try again later");
    }
    res.setHeader("Cache-Control", "no-store");
    return false;
  });
  slog("listening", {{"addr", net.boundAddress()},
                     {"port", net.port()},
                     {"tls", net.tls()},
                     {"db", s.db->kind()},
                     {"schema", schemaVersion()},
                     {"mail", s.mail()}});

  // Expired sessions, sign-ins and attempt records are swept every ten minutes.
  std::mutex sweepMu;
  std::condition_variable sweepCv;
  bool stop = false;
  std::thread sweeper([&] {
    std::unique_lock l(sweepMu);
    while (!stop) {
      l.unlock();
      try {
        sweepExpired(s);
      } catch (const std::exception& e) {
        slog("sweep failed", {{"error", e.what()}});
      }
      platform::releaseFreeMemory();  // give memory freed since the last round back to the system
      l.lock();
      sweepCv.wait_for(l, std::chrono::minutes(10), [&] { return stop; });
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  slog("stopping", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
  s.draining = true;
  net.shutdown(std::chrono::seconds(30));
  {
    std::lock_guard l(sweepMu);
    stop = true;
  }
  sweepCv.notify_all();
  sweeper.join();
  slog("stopped");
  return 0;
}

}  // namespace vt::srv
