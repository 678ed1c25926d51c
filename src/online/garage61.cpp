#include "online/garage61.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/dates.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/secrets.h"
#include "platform/platform.h"

namespace vt::g61 {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;  // the Garage 61 lock: the token and the user object; no request runs under it
std::string gToken;
std::optional<json> gUser;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Now as RFC 3339 text with the local offset.
std::string localTimeText() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return dates::withOffset(now, platform::utcOffsetSeconds(now));
}

struct snapshot {
  std::string token;
  std::optional<json> user;
};

snapshot current() {
  std::lock_guard lock(gMu);
  return {gToken, gUser};
}

json statusJSON(const snapshot& s) {
  return json{{"connected", !s.token.empty()}, {"user", s.user ? *s.user : json(nullptr)}};
}

// Asks Garage 61 who the token belongs to; the user object, or nullopt with `err` set.
std::optional<json> fetchMe(const std::string& token, std::string& err) {
  g61Reply r = g61Get("me", "", token);
  if (!r.error.empty()) {
    err = r.error;
    return std::nullopt;
  }
  if (r.status != 200 || !isJSONReply(r.contentType, r.body)) {
    err = "Garage 61 did not accept this token";
    return std::nullopt;
  }
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) {
    err = "Garage 61 did not accept this token";
    return std::nullopt;
  }
  return j;
}

void handleStatus(const HttpRequest&, HttpResponse& res) {
  snapshot s = current();
  if (!s.token.empty() && !s.user) {
    std::string err;
    if (auto u = fetchMe(s.token, err)) {
      std::lock_guard lock(gMu);
      if (gToken == s.token) gUser = *u;
      s.user = std::move(u);
    }
  }
  writeJSON(res, statusJSON(s));
}

void handleToken(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  if (req.body.size() > 16384) return jsonError(res, 400, "bad request");
  json j = json::parse(req.body, nullptr, false);
  std::string token;
  if (j.is_object()) jget(j, "token", token);
  token = trim(token);
  std::string path = linkPath();
  if (token.empty()) {
    {
      std::lock_guard lock(gMu);
      gToken.clear();
      gUser.reset();
      std::error_code ec;
      fs::remove(path, ec);
    }
    return writeJSON(res, json{{"connected", false}});
  }
  std::string err;
  std::optional<json> user = fetchMe(token, err);
  if (!user) return jsonError(res, 400, err);
  {
    std::lock_guard lock(gMu);
    gToken = token;
    gUser = *user;
    std::string e = writeSecret(path, json{{"token", token}, {"saved", localTimeText()}}.dump());
    if (!e.empty()) logf("Could not save the Garage 61 link: %s", e.c_str());
  }
  writeJSON(res, json{{"connected", true}, {"user", *user}});
}

void handleRelay(const HttpRequest& req, HttpResponse& res) {
  static const std::string prefix = "/api/g61/";
  std::string path = req.path.size() > prefix.size() ? req.path.substr(prefix.size()) : std::string();
  if (path.empty() || path.find("..") != std::string::npos) return httpError(res, 400, "missing path");
  for (char c : path) {
    // A decoded "?", "#" or blank would change the address that is asked.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#' || c == '\\' || c == 0x7f) {
      return httpError(res, 400, "missing path");
    }
  }
  std::string token = current().token;
  if (token.empty()) return jsonError(res, 401, "Garage 61 is not connected");
  g61Reply r = g61Get(path, req.rawQuery, token);
  res.setHeader("Cache-Control", "no-store");
  if (!r.error.empty()) return jsonError(res, r.status, r.error);
  if (!isJSONReply(r.contentType.empty() ? "application/json" : r.contentType, r.body)) {
    // Only JSON is served on this origin: a page or script of the remote service never is.
    int status = r.status >= 400 ? r.status : 502;
    if (r.status == 429) return jsonError(res, 429, "Garage 61 asks to slow down, try again in a minute");
    return jsonError(res, status, strf("Garage 61 sent a reply that is not JSON (HTTP %d)", r.status));
  }
  res.status = r.status >= 200 && r.status < 600 ? r.status : 502;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(r.body);
}

}  // namespace

std::string linkPath() { return (fs::path(activeDir()) / "garage61.json").string(); }

void loadG61() {
  std::string path = linkPath();
  std::lock_guard lock(gMu);
  gToken.clear();
  gUser.reset();
  auto text = readSecret(path);
  if (!text) return;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  jget(j, "token", gToken);
}

g61Reply g61Get(const std::string& pathIn, const std::string& query, const std::string& token) {
  std::string path = pathIn;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string base = services().garage61;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ClientRequest req;
  req.url = base + "/" + path;
  if (!query.empty()) req.url += "?" + query;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.timeoutMs = 25000;
  req.maxBody = kMaxReply;
  req.maxRedirects = 5;
  req.acceptGzip = true;
  ClientResponse r = httpDo(req);
  g61Reply out;
  if (!r.ok()) {
    out.status = 502;
    out.error = r.error == "reply too large" ? "Garage 61's reply is too large" : "could not reach Garage 61";
    return out;
  }
  out.status = r.status;
  out.contentType = r.header("Content-Type");
  out.body = std::move(r.body);
  return out;
}

bool isJSONReply(const std::string& contentType, const std::string& body) {
  std::string type = toLower(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  bool jsonType = type == "application/json" ||
                  (type.size() > 5 && type.rfind("application/", 0) == 0 && type.compare(type.size() - 5, 5, "+json") == 0);
  return jsonType && json::accept(body);
}

void registerG61Routes(Router& r) {
  r.handle("/api/g61/status", handleStatus);
  r.handle("/api/g61/token", handleToken);
  r.handle("/api/g61/", handleRelay);
}

}  // namespace vt::g61
