#include "live/connect.h"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/jsonio.h"
#include "core/options.h"
#include "core/events.h"
#include "live/telemetry.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/procs.h"
#include "platform/shm.h"
#include "telemetry/ac_source.h"
#include "live/choice.h"
#include "telemetry/lmu_source.h"
#include "telemetry/sim_source.h"

namespace vt {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kGames[] = {"iracing", "lmu", "acc", "ac"};
constexpr const char* kLaunchScript = "vantor-bridge-launch.sh";
constexpr const char* kBridgeExe = "vantor-bridge.exe";

bool has(const std::vector<std::string>& list, std::string_view v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string launchOption(const std::string& script) { return shellWord(script) + " %command%"; }

}  // namespace

std::string steamAppId(std::string_view game) {
  if (game == "iracing") return "266410";
  if (game == "lmu") return "2399420";
  if (game == "acc") return "805550";
  if (game == "ac") return "244210";
  return "";
}

std::string bridgeFolder(const std::string& exe, const std::function<bool(const std::string&)>& exists) {
  fs::path own = fs::path(exe).parent_path();
  if (exists && exists((own / kLaunchScript).string())) return own.string();
  if (std::string installed = platform::installedModuleFolder(exe); !installed.empty()) return installed;
  return own.string();
}

std::string shellWord(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
           c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '=';
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// {
//   "connected", "demo", "source", "pref": the reader's state and the game preference,
//   "games": per game key {key, name, looked (the program looks for it now), wip, memory (its shared
//            memory is there), bridge (that memory is there and the bridge runs), current (the reader
//            follows it), inCar, tick (the latest tick while current, else null), tickRate, steam (the
//            Steam library it is installed in, or null)},
//   "bridge": {running, folder, script, scriptFound, exeFound},
//   "launchOption": the Steam launch option with the bridge,
//   "steam": the supported games found in the Steam libraries, each {key, name, appId, library, launchOption},
//   "wine": per plain Wine prefix (an example prefix when none is found) {prefix, found, command}
// }
json connectReport(const connectFacts& f) {
  json out;
  out["connected"] = f.connected;
  out["demo"] = f.demo;
  out["source"] = f.source;
  out["pref"] = f.pref;

  const std::string folder = bridgeFolder(f.exe, f.exists);
  const std::string script = (fs::path(folder) / kLaunchScript).string();
  const std::string bridgeExe = (fs::path(folder) / kBridgeExe).string();
  out["bridge"] = {
      {"running", f.bridgeRunning},
      {"folder", folder},
      {"script", script},
      {"scriptFound", f.exists && f.exists(script)},
      {"exeFound", f.exists && f.exists(bridgeExe)},
  };
  out["launchOption"] = launchOption(script);

  json steam = json::array();
  json games = json::array();
  for (const char* key : kGames) {
    const bool wip = gameIsWIP(key);
    const bool looked = f.pref == "auto" ? (!wip || f.wipAllowed) : f.pref == key;
    const bool memory = has(f.memories, key);
    const bool current = f.source == key;
    json g = {
        {"key", key},
        {"name", gameDisplayName(key)},
        {"looked", looked},
        {"wip", wip},
        {"memory", memory},
        {"bridge", memory && f.bridgeRunning},
        {"current", current},
        {"inCar", current && f.connected},
        {"tick", current ? json(f.tick) : json(nullptr)},
        {"tickRate", current ? f.tickRate : 0},
        {"steam", nullptr},
    };
    const std::string appId = steamAppId(key);
    auto it = std::find_if(f.steam.begin(), f.steam.end(), [&](const platform::steamGame& s) { return s.appId == appId; });
    if (it != f.steam.end()) {
      g["steam"] = {{"appId", appId}, {"name", it->name}, {"library", it->library}};
      steam.push_back({
          {"key", key},
          {"name", it->name},
          {"appId", appId},
          {"library", it->library},
          {"launchOption", launchOption(script)},
      });
    }
    games.push_back(std::move(g));
  }
  out["games"] = std::move(games);
  out["steam"] = std::move(steam);

  json wine = json::array();
  for (const platform::winePrefix& p : f.prefixes) {
    if (!p.appId.empty()) continue;  // a Proton prefix: its game starts the bridge through Steam
    wine.push_back({{"prefix", p.path}, {"found", true}, {"command", "WINEPREFIX=" + shellWord(p.path) + " wine " + shellWord(bridgeExe)}});
  }
  if (wine.empty()) {
    // No prefix of its own yet: the usual one as an example (the shell expands the ~).
    wine.push_back({{"prefix", "~/.wine"}, {"found", false}, {"command", "WINEPREFIX=~/.wine wine " + shellWord(bridgeExe)}});
  }
  out["wine"] = std::move(wine);
  return out;
}

namespace {

bool memoryThere(std::string_view name) {
  platform::sharedView v;
  return v.open(name) == platform::shmResult::ok;
}

}  // namespace

connectFacts gatherConnectFacts() {
  connectFacts f;
  f.pref = gamePref();
  f.wipAllowed = wipAllowed();
  if (memoryThere(kIRMemName)) f.memories.push_back("iracing");
  if (memoryThere(kLMUName) || memoryThere(kLMULocalName)) f.memories.push_back("lmu");
  bool bridge = false;
  bool acc = false, ac = false;
  for (const std::string& name : platform::processNames()) {
    std::string n = toLower(name);
    if (n == "vantor-bridge.exe") bridge = true;
    if (n == "ac2-win64-shipping.exe") acc = true;
    if (n == "acs.exe" || n == "acs_x86.exe") ac = true;
  }
  f.bridgeRunning = bridge;
  if (memoryThere(kACPhysicsName)) {
    // Both games publish the same memory; the running program tells which one (either, when none is seen).
    if (acc || !ac) f.memories.push_back("acc");
    if (ac || !acc) f.memories.push_back("ac");
  }
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    f.connected = t.connected;
    f.demo = t.demo;
    f.source = t.sourceName;
    f.tick = t.latestTick;
    f.tickRate = t.tickRate;
  }
  f.steam = platform::steamGames();
  f.prefixes = platform::winePrefixes();
  f.exe = platform::executablePath();
  f.exists = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  return f;
}

namespace {

void handleConnect(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return httpError(res, 405, "GET only");
  writeJSON(res, connectReport(gatherConnectFacts()));
}

void handleDemo(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") {
    constexpr size_t kMaxBody = 1024;
    if (req.body.size() > kMaxBody) return jsonError(res, 413, "the body is larger than 1 KiB");
    std::optional<json> body = parseJSONObject(req.body, kMaxBody);
    if (!body || !body->contains("on") || !(*body)["on"].is_boolean()) return jsonError(res, 400, "expected {\"on\": true or false}");
    telemetry().setDemo((*body)["on"].get<bool>());
    // The reader switches its source on its next round; the live streams hear of it then.
    notifyLive();
  } else if (req.method != "GET" && req.method != "HEAD") {
    return httpError(res, 405, "GET or POST only");
  }
  // `keeps`: the demo's laps, races and tracks are recorded (the program was started with -cloud-demo).
  writeJSON(res, json{{"demo", telemetry().isDemo()}, {"keeps", cloudDemo()}});
}

}  // namespace

void registerConnectRoutes(Router& r) {
  r.handle("/api/connect", handleConnect);
  r.handle("/api/demo", handleDemo);
}

}  // namespace vt
