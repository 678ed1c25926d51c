#include "core/config.h"

#include <climits>
#include <filesystem>

#include "core/callers.h"
#include "core/datadir.h"
#include "core/events.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/router.h"
#include "core/profiles.h"

namespace vt {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex gMu;
Config gConfig;
uint64_t gVersion = 0;

std::mutex gHooksMu;
std::vector<std::function<void(const Config&, const Config&)>> gHooks;

constexpr size_t kMaxBody = 1 << 20;

// Reads one member. A missing or null member leaves `out` alone; a member of another type is skipped, and
// reported as a mismatch when strict.
template <class Fn>
bool member(const json& j, const char* key, Fn read) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  return read(*it);
}

bool readBool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readInt(const json& v, int& out) {
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > static_cast<unsigned long long>(INT_MAX)) return false;
    out = static_cast<int>(v.get<unsigned long long>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  long long x = v.get<long long>();
  if (x < INT_MIN || x > INT_MAX) return false;
  out = static_cast<int>(x);
  return true;
}

bool readString(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The sorted JSON of the web application's settings, re-made as an ordered value for the file.
ojson ordered(const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      ojson o = ojson::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = ordered(it.value());
      return o;
    }
    case json::value_t::array: {
      ojson a = ojson::array();
      for (auto& v : j) a.push_back(ordered(v));
      return a;
    }
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<long long>();
    case json::value_t::number_unsigned: return j.get<unsigned long long>();
    case json::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

// "on" and "off" as they are; anything else (a missing field too) is "auto".
std::string knownCompositing(const std::string& v) { return v == "on" || v == "off" ? v : "auto"; }

}  // namespace

Config zeroConfig() {
  Config c;
  c.closeOnExit = false;
  c.engine.clear();
  c.windowCompositing.clear();
  c.alpha = 0;
  c.scale = 0;
  c.ui = nullptr;
  return c;
}

void to_json(json& j, const Config& c) {
  json pos = json::object();
  for (auto& [k, r] : c.positions) pos[k] = r;
  j = json{{"autoStart", c.autoStart},
           {"autoWidgets", c.autoWidgets ? json(*c.autoWidgets) : json(nullptr)},
           {"closeOnExit", c.closeOnExit},
           {"engine", c.engine},
           {"edit", c.edit},
           {"alpha", c.alpha},
           {"lock", c.lock},
           {"scale", c.scale},
           {"startWithWindows", c.startWithWindows},
           {"positions", pos},
           {"ui", c.ui.is_object() ? c.ui : json::object()},
           {"game", c.game},
           {"windowCompositing", c.windowCompositing}};
}

bool decodeConfig(const json& j, Config& c, bool strict) {
  if (j.is_null()) return true;
  if (!j.is_object()) return !strict;
  bool ok = true;
  auto check = [&](bool fit) { ok = ok && fit; };
  check(member(j, "autoStart", [&](const json& v) { return readBool(v, c.autoStart); }));
  check(member(j, "autoWidgets", [&](const json& v) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    for (auto& e : v) {
      if (!e.is_string()) return false;
      list.push_back(e.get<std::string>());
    }
    c.autoWidgets = std::move(list);
    return true;
  }));
  check(member(j, "closeOnExit", [&](const json& v) { return readBool(v, c.closeOnExit); }));
  check(member(j, "engine", [&](const json& v) { return readString(v, c.engine); }));
  check(member(j, "edit", [&](const json& v) { return readBool(v, c.edit); }));
  check(member(j, "alpha", [&](const json& v) { return readInt(v, c.alpha); }));
  check(member(j, "lock", [&](const json& v) { return readBool(v, c.lock); }));
  check(member(j, "scale", [&](const json& v) {
    if (!v.is_number()) return false;
    c.scale = v.get<double>();
    return true;
  }));
  check(member(j, "startWithWindows", [&](const json& v) { return readBool(v, c.startWithWindows); }));
  check(member(j, "positions", [&](const json& v) {
    if (!v.is_object()) return false;
    bool fit = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const json& r = it.value();
      if (r.is_null()) continue;
      std::array<int, 4> rect{};
      bool good = r.is_array();
      for (size_t k = 0; good && k < r.size() && k < 4; ++k) good = readInt(r[k], rect[k]);
      if (good) {
        c.positions[it.key()] = rect;
      } else {
        fit = false;
      }
    }
    return fit;
  }));
  check(member(j, "ui", [&](const json& v) {
    if (!v.is_object()) return false;
    c.ui = v;
    return true;
  }));
  check(member(j, "game", [&](const json& v) { return readString(v, c.game); }));
  check(member(j, "windowCompositing", [&](const json& v) { return readString(v, c.windowCompositing); }));
  return ok || !strict;
}

std::string encodeConfigFile(const Config& c, const std::string& path) {
  ojson pos = ojson::object();
  for (auto& [k, r] : c.positions) pos[k] = r;  // std::map: alphabetical
  ojson o = ojson::object();
  o["autoStart"] = c.autoStart;
  o["autoWidgets"] = c.autoWidgets ? ojson(*c.autoWidgets) : ojson(nullptr);
  o["closeOnExit"] = c.closeOnExit;
  o["engine"] = c.engine;
  o["edit"] = c.edit;
  o["alpha"] = c.alpha;
  o["lock"] = c.lock;
  o["scale"] = c.scale;
  o["startWithWindows"] = c.startWithWindows;
  o["positions"] = pos;
  o["ui"] = c.ui.is_object() ? ordered(c.ui) : ojson::object();
  o["game"] = c.game;
  o["windowCompositing"] = c.windowCompositing;
  return encodeForFile(o, 2, path) + "\n";
}

std::mutex& settingsMu() { return gMu; }
Config& settingsLocked() { return gConfig; }
uint64_t settingsVersionLocked() { return gVersion; }

std::string cfgPath() { return (std::filesystem::path(activeDir()) / "settings.json").string(); }

void loadSettings() {
  std::string path = cfgPath();
  {
    std::lock_guard lock(gMu);
    gConfig = Config{};
    ++gVersion;
    if (auto j = readJSON(path)) {
      decodeConfig(*j, gConfig, false);
      if (!gConfig.ui.is_object()) gConfig.ui = json::object();
      if (gConfig.engine.empty()) gConfig.engine = "webview";
      gConfig.windowCompositing = knownCompositing(gConfig.windowCompositing);
      if (gConfig.alpha == 0) gConfig.alpha = 255;
      if (gConfig.scale == 0) gConfig.scale = 1;
    } else if (std::error_code ec; std::filesystem::exists(path, ec)) {
      // The defaults apply; a copy keeps what the file held for when the next change rewrites it.
      std::filesystem::copy_file(path, path + ".bad", std::filesystem::copy_options::overwrite_existing, ec);
      logf("Could not read %s; using the default settings (a copy is kept as settings.json.bad)", path.c_str());
    }
  }
  notifyLive();
}

void saveSettingsLocked() {
  ++gVersion;
  notifyLive();  // takes only the stream signal's own lock
  std::string path = cfgPath();
  std::string err = writeFileAtomic(path, encodeConfigFile(gConfig, path), 0644, 0755);
  if (!err.empty()) logf("Could not save settings: %s", err.c_str());
}

void bumpConfig() {
  {
    std::lock_guard lock(gMu);
    ++gVersion;
  }
  notifyLive();
}

settingsSnap settingsSnapshot() {
  std::lock_guard lock(gMu);
  return settingsSnap{gConfig, gVersion};
}

uint64_t settingsVersion() {
  std::lock_guard lock(gMu);
  return gVersion;
}

void onSettingsStored(std::function<void(const Config&, const Config&)> fn) {
  std::lock_guard lock(gHooksMu);
  gHooks.push_back(std::move(fn));
}

namespace {

void handleConfig(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") {
    settingsSnap s = settingsSnapshot();
    return writeJSON(res, json{{"config", s.config}, {"version", s.version}});
  }
  // Only a JSON object, read whole within the size and depth limits, is a settings record.
  std::optional<json> j = parseJSONObject(req.body, kMaxBody);
  Config next = zeroConfig();
  if (!j || !decodeConfig(*j, next, true)) return httpError(res, 400, "bad settings");
  Config before, after;
  uint64_t version;
  {
    std::lock_guard lock(gMu);
    before = gConfig;
    next.positions = gConfig.positions;  // positions are kept by the overlay windows, not by this route
    if (next.engine != "edge") next.engine = "webview";
    next.windowCompositing = knownCompositing(next.windowCompositing);
    if (next.alpha < 40 || next.alpha > 255) next.alpha = 255;
    if (next.scale < 0.5 || next.scale > 2) next.scale = 1;
    if (!next.ui.is_object()) next.ui = json::object();
    gConfig = std::move(next);
    saveSettingsLocked();
    after = gConfig;
    version = gVersion;
  }
  std::vector<std::function<void(const Config&, const Config&)>> hooks;
  {
    std::lock_guard lock(gHooksMu);
    hooks = gHooks;
  }
  for (auto& h : hooks) h(before, after);
  writeJSON(res, json{{"config", after}, {"version", version}});
}

}  // namespace

void registerConfigRoutes(Router& r) { r.handle("/api/config", handleConfig); }

// ---- outside service addresses ----

namespace {

std::mutex gServicesMu;
serviceAddrs gServices;

struct addrField {
  const char* key;
  std::string serviceAddrs::*field;
};
const addrField kAddrFields[] = {
    {"iracingAuth", &serviceAddrs::iracingAuth}, {"iracingData", &serviceAddrs::iracingData},
    {"garage61", &serviceAddrs::garage61},       {"news", &serviceAddrs::news},
    {"downloads", &serviceAddrs::downloads},     {"tunnelDomain", &serviceAddrs::tunnelDomain},
    {"tunnelDownload", &serviceAddrs::tunnelDownload}, {"tunnelSHA256", &serviceAddrs::tunnelSHA256},
};

bool isWebAddress(const std::string& s) {
  if (s.size() > 2000) return false;
  std::string l = toLower(s);
  size_t rest = l.rfind("https://", 0) == 0 ? 8 : l.rfind("http://", 0) == 0 ? 7 : 0;
  if (rest == 0 || rest >= s.size()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return s[rest] != '/';
}

bool isDomain(const std::string& s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.find('.') == std::string::npos) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isSHA256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks one member's new value; "" when fine.
std::string checkAddr(const std::string& key, const std::string& v) {
  if (v.empty()) return {};
  if (key == "tunnelDomain") return isDomain(v) ? "" : "the tunnel domain must be a domain name such as example.com";
  if (key == "tunnelSHA256") return isSHA256Hex(v) ? "" : "the checksum must be 64 hexadecimal digits";
  return isWebAddress(v) ? "" : key + " must be an http or https address";
}

}  // namespace

void to_json(json& j, const serviceAddrs& a) {
  j = json::object();
  for (auto& f : kAddrFields) j[f.key] = a.*f.field;
}

std::string servicesPath() { return (std::filesystem::path(dataDir()) / "services.json").string(); }

serviceAddrs services() {
  std::lock_guard lock(gServicesMu);
  return gServices;
}

namespace {

// Applies a patch over `base`; error text on the first bad member.
std::string applyAddrs(const json& patch, serviceAddrs& base, bool strict) {
  if (!patch.is_object()) return strict ? "bad request" : "";
  const serviceAddrs defaults;
  for (auto& f : kAddrFields) {
    auto it = patch.find(f.key);
    if (it == patch.end() || it->is_null()) continue;
    if (!it->is_string()) {
      if (strict) return std::string(f.key) + " must be a text";
      continue;
    }
    std::string v = it->get<std::string>();
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    if (f.key == std::string_view("tunnelDomain") || f.key == std::string_view("tunnelSHA256")) v = toLower(v);
    std::string err = checkAddr(f.key, v);
    if (!err.empty()) {
      if (strict) return err;
      continue;
    }
    base.*f.field = v.empty() ? defaults.*f.field : v;
  }
  return {};
}

}  // namespace

void loadServices() {
  serviceAddrs a;
  if (auto j = readJSON(servicesPath())) applyAddrs(*j, a, false);
  {
    std::lock_guard lock(gServicesMu);
    gServices = a;
  }
  setTunnelDomain(a.tunnelDomain);
}

std::string updateServices(const json& patch) {
  std::lock_guard lock(gServicesMu);
  serviceAddrs next = gServices;
  std::string err = applyAddrs(patch, next, true);
  if (!err.empty()) return err;
  err = saveJSON(servicesPath(), json(next), 2);
  if (!err.empty()) {
    logf("Could not save the service addresses: %s", err.c_str());
    return "could not save the addresses";
  }
  gServices = next;
  setTunnelDomain(next.tunnelDomain);
  return {};
}

void registerServiceRoutes(Router& r) {
  r.handle("/api/services", [](const HttpRequest& req, HttpResponse& res) {
    if (isRemote(req)) return httpError(res, 403, "not available in the engineer view");
    if (req.method == "POST") {
      if (!isThisPC(req)) return httpError(res, 403, "only from this PC");
      if (req.body.size() > 16384) return jsonError(res, 400, "bad request");
      json j = json::parse(req.body, nullptr, false);
      std::string err = updateServices(j);
      if (!err.empty()) return jsonError(res, 400, err);
    }
    writeJSON(res, json(services()));
  });
}

}  // namespace vt
