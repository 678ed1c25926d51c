/*
 * Answers the core HTTP routes with JSON, the session text or an embedded web file.
 * registerCoreRoutes stores the hooks first and then binds each path to its handler, and the
 * handlers read those hooks on each request. Showing the window, quitting and setting the language
 * need a POST from this PC. The schema, session and snapshot handlers read the shared telemetry
 * state under its read lock.
 */
#include "live/routes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/app.h"
#include "core/embedded.h"
#include "core/lan.h"
#include "core/options.h"
#include "live/telemetry.h"
#include "platform/platform.h"
#include "core/profiles.h"
#include "live/queries.h"

namespace vt {

using json = nlohmann::json;

namespace {

// Starts as an empty string, not a null pointer, because uiLang dereferences it even before a
// language is posted. Swapping the whole pointer lets one thread store a language while another
// still copies the old text.
std::atomic<std::shared_ptr<const std::string>> gLang{std::make_shared<const std::string>()};
// Set by registerCoreRoutes and read by the handlers without a lock, so registration has to finish
// before requests are served.
coreRouteHooks gHooks;

void handleInfo(const HttpRequest& req, HttpResponse& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  json j{{"app", "Gantry"}, {"host", platform::hostName()}, {"version", kVersion}, {"stage", kStage}};
  // The pairing test must come before the remote test: a remote device that has yet to pair would
  // otherwise get the status.
  if (gHooks.mustPair && gHooks.mustPair(req)) {
    // A device on the network that still has to pair learns only who answers and that it must pair.
    j["pair"] = true;
  } else if (isRemote(req)) {
    j["status"] = currentStatus();
    j["remote"] = true;
    j["account"] = json{{"loggedIn", false}};
    j["overlays"] = false;
  } else {
    j["status"] = currentStatus();
    j["urls"] = lanURLs();
    j["os"] = platform::osName();
    j["account"] = gHooks.accountSummary ? gHooks.accountSummary() : json{{"loggedIn", false}};
    j["overlays"] = true;
    j["profile"] = activeID();
    j["profileName"] = activeName();
  }
  writeJSON(res, j);
}

void handleNow(const HttpRequest&, HttpResponse& res) {
  statusMsg s = currentStatus();
  json j{{"connected", s.connected}, {"demo", s.demo}, {"game", s.game}, {"source", s.source}};
  std::string session = sessionYAML();
  // Without session text the track and car keys are absent, not empty.
  if (!session.empty()) {
    carTrack c = currentCarTrack(session);
    j["track"] = c.track;
    j["car"] = c.car;
  }
  writeJSON(res, j);
}

bool localPost(const HttpRequest& req) { return req.method == "POST" && isThisPC(req); }

void handleShow(const HttpRequest& req, HttpResponse& res) {
  if (!localPost(req)) return httpError(res, 403, "only from this PC");
  // A hook that was not given and a hook that returns false get the same 404.
  if (!gHooks.showWindow || !gHooks.showWindow()) return httpError(res, 404, "no window");
  writeJSON(res, json{{"shown", true}});
}

void handleQuit(const HttpRequest& req, HttpResponse& res) {
  if (!localPost(req)) return httpError(res, 403, "only from this PC");
  writeJSON(res, json{{"quitting", true}});
  // Quit a moment later, so that the reply reaches the caller first.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quitApp();
  }).detach();
}

void handleLang(const HttpRequest& req, HttpResponse& res) {
  if (!localPost(req)) return httpError(res, 403, "forbidden");
  std::string l = req.query("l");
  // "both" is stored as "es". A value outside this list leaves the stored language alone and still
  // gets 204.
  if (l == "en" || l == "de" || l == "es" || l == "pt" || l == "both") {
    gLang.store(std::make_shared<const std::string>(l == "both" ? "es" : l));
  }
  res.status = 204;
}

void handleSchema(const HttpRequest&, HttpResponse& res) {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  // With no variable layout the reply is JSON null. The read lock is held until the list has been
  // written.
  if (!t.vars) return writeJSON(res, nullptr);
  writeJSON(res, *t.vars);
}

void handleSession(const HttpRequest&, HttpResponse& res) {
  std::string text;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    text = t.sessionText;
  }
  res.setHeader("Content-Type", "text/yaml; charset=utf-8");
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.body = std::move(text);
}

void handleSnapshot(const HttpRequest&, HttpResponse& res) {
  json j = json::object();
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    j["tick"] = t.latestTick;
    // Layout, bytes and length are read under one lock so that they belong together. Without
    // values the reply holds just the tick.
    if (t.valueLen > 0 && t.vars) {
      for (auto& v : *t.vars) j[v.name] = decodeValue(v, t.value.data(), t.valueLen);
    }
  }
  writeJSON(res, j);
}

void handleFiles(const HttpRequest& req, HttpResponse& res) {
  std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
  const EmbeddedFile* f = rel.empty() ? nullptr : findEmbedded(rel);
  if (!f) {
    // A missing index.html is a server error, while another unknown name is an ordinary 404.
    if (rel == "index.html") return httpError(res, 500, "missing app");
    res.setHeader("Cache-Control", "no-cache");
    return httpError(res, 404, "404 page not found");
  }
  serveEmbedded(req, res, *f, rel);
}

}  // namespace

std::string uiLang() { return *gLang.load(); }

void registerCoreRoutes(Router& r, coreRouteHooks hooks) {
  gHooks = std::move(hooks);
  r.handle("/api/info", handleInfo);
  r.handle("/api/now", handleNow);
  r.handle("/api/show", handleShow);
  r.handle("/api/quit", handleQuit);
  r.handle("/api/schema", handleSchema);
  r.handle("/api/session", handleSession);
  r.handle("/api/snapshot", handleSnapshot);
  r.handle("/api/lang", handleLang);
  r.handle("/", handleFiles);
}

}  // namespace vt
