#include "access/guard.h"

#include <string>

#include "core/callers.h"
#include "access/pairing.h"
#include "access/share.h"
#include "access/tickets.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace vt {

namespace {

// Paths refused in the engineer view, checked in this order; GET of the settings and of the track
// maps stays open (reading only).
const char* const kDenied[] = {
    "/api/account", "/api/iracing/", "/api/g61/",     "/api/overlay/", "/api/share",   "/api/demo",
    "/api/config",  "/api/map",      "/api/profile",  "/api/apps",     "/api/haptics", "/api/cloud",
    "/api/setups",  "/api/cars",     "/api/radio",    "/api/voicepack", "/api/races",  "/api/notes",
    "/api/trackbook", "/api/discord", "/api/update",  "/api/news",     "/api/devices", "/api/community",
    "/api/sync",    "/api/recorded",
};

const char kExpiredPage[] =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Vantor</title>"
    "<style>body{font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;background:#11151b;"
    "color:#e7ebf1;padding:24px;margin:0}</style></head>"
    "<body><h1>Vantor</h1>"
    "<p>This link has expired. Ask the driver for a new one.<br>"
    "Este enlace ha caducado. Pide uno nuevo al piloto.</p>"
    "</body></html>\n";

// Splits "host:port" or "[v6]:port" the way a URL host is split; false when there is no port to split
// off (a bare name, a bare IPv6 address, or a malformed value).
bool splitHostPort(std::string_view hp, std::string_view& host) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    return true;
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) return false;
  host = hp.substr(0, colon);
  return true;
}

bool isIPLiteral(const std::string& s) { return platform::parseAddress(s).has_value(); }

// The host (with its port) of an Origin value such as "http://pc.local:8484"; false when the value
// cannot be read as an address with a host.
bool originHost(std::string_view origin, std::string& host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = origin[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  for (char c : origin) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view auth = origin.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return false;
  // A port, when there is one, is digits only.
  std::string_view afterHost = auth;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    afterHost = auth.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') return false;
  } else {
    size_t colon = auth.find(':');
    afterHost = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
    if (colon == 0) return false;
  }
  if (!afterHost.empty()) {
    for (char c : afterHost.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  host.assign(auth);
  return true;
}

// The engineer view's checks; true when the request may go on to the route table.
bool engineerView(const HttpRequest& req, HttpResponse& res) {
  std::string key = shareKey();
  std::string k = req.query("k");
  bool byQuery = !key.empty() && constantTimeEquals(k, key);
  bool authorised = byQuery || (!key.empty() && constantTimeEquals(req.cookie("gn_k"), key));
  if (!authorised) {
    res.status = 403;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = kExpiredPage;
    return false;
  }
  if (byQuery) res.addHeader("Set-Cookie", "gn_k=" + key + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  bool get = req.method == "GET";
  if (!get && req.method != "HEAD") {
    httpError(res, 403, "read-only engineer view");
    return false;
  }
  for (const char* prefix : kDenied) {
    if (!req.path.starts_with(prefix)) continue;
    std::string_view p = prefix;
    if (get && (p == "/api/config" || p == "/api/map")) continue;
    httpError(res, 403, "not available in the engineer view");
    return false;
  }
  return true;
}

}  // namespace

bool localWindow(HttpResponse& res, const HttpRequest& req) {
  std::string lt = req.query("lt");
  if (!lt.empty() && useTicket(lt)) {
    res.addHeader("Set-Cookie", "gn_lt=" + localCookieValue() + "; Path=/; HttpOnly; SameSite=Strict");
    return true;
  }
  bool found = false;
  std::string c = req.cookie("gn_lt", &found);
  if (!found) return false;
  return isLocalCookie(c);
}

namespace {

// The host part of a Host value, lower-cased: the port split off, brackets trimmed.
std::string hostPart(std::string_view value) {
  std::string lower = toLower(value);
  std::string_view h = lower;
  std::string_view split;
  if (splitHostPort(h, split)) h = split;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

// Every rule that needs nothing of the computer's own names.
bool admittedByForm(const std::string& host) {
  if (host.empty() || host == "localhost" || host.find('.') == std::string::npos) return true;
  if (isIPLiteral(host)) return true;
  static const char* const suffixes[] = {".local", ".lan", ".home", ".internal", ".home.arpa", ".localhost"};
  for (const char* s : suffixes) {
    if (host.ends_with(s)) return true;
  }
  std::string tunnel = toLower(tunnelDomain());
  return !tunnel.empty() && host.ends_with("." + tunnel);
}

// The computer's name followed by a dot counts only with the computer's own DNS domain after it: a name
// such as "<computer>.attacker.example" can be made to resolve to this PC by anyone.
bool admittedAsThisComputer(const std::string& host, std::string_view computer, std::string_view dnsDomain) {
  if (computer.empty() || dnsDomain.empty()) return false;
  std::string me = toLower(computer) + "." + toLower(dnsDomain);
  return host == me;
}

}  // namespace

bool hostAllowed(std::string_view value) {
  std::string host = hostPart(value);
  if (admittedByForm(host)) return true;
  // Only dotted names that nothing above admitted cost a look at the computer's names.
  platform::computerNames me = platform::thisComputer();
  return admittedAsThisComputer(host, me.name, me.dnsDomain);
}

bool hostAllowedAs(std::string_view value, std::string_view computer, std::string_view dnsDomain) {
  std::string host = hostPart(value);
  return admittedByForm(host) || admittedAsThisComputer(host, computer, dnsDomain);
}

bool admitRequest(const HttpRequest& req, HttpResponse& res) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("X-Frame-Options", "SAMEORIGIN");

  if (!hostAllowed(req.host())) {
    httpError(res, 403, "blocked: unknown host name");
    return false;
  }

  if (req.method != "GET" && req.method != "HEAD") {
    std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "null") {
      std::string host;
      if (!originHost(origin, host) || host != req.host()) {
        httpError(res, 403, "blocked: request from another website");
        return false;
      }
    }
  }

  if (needsPairing(res, req)) {
    if (req.path.starts_with("/api/")) {
      jsonError(res, 401, "pair this device with the PIN shown on the PC");
    } else {
      res.status = 302;
      res.setHeader("Location", "/pair?next=" + queryEscape(req.target));
    }
    return false;
  }

  if (isRemote(req)) return engineerView(req, res);
  return true;
}

void guard(const HttpRequest& req, HttpResponse& res, const Handler& next) {
  if (admitRequest(req, res)) next(req, res);
}

}  // namespace vt
