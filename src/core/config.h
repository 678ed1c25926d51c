#pragma once
// The shared settings record ("settings.json" of the active profile) with its settings version: read by the
// live stream, the overlays, the game preference and the car profiles; served by /api/config.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

class Router;

struct Config {
  bool autoStart = false;
  std::optional<std::vector<std::string>> autoWidgets;  // null when none
  bool closeOnExit = true;
  std::string engine = "webview";  // "webview" or "edge"
  bool edit = false;
  int alpha = 255;  // 40 to 255
  bool lock = false;
  double scale = 1;  // 0.5 to 2
  bool startWithWindows = false;
  std::map<std::string, std::array<int, 4>> positions;  // widget → left, top, width, height
  nlohmann::json ui = nlohmann::json::object();          // the web application's widget settings, kept as they are
  std::string game;
  // How the main window draws its page: "auto" (composited only on a GPU's OpenGL), "on" or "off". Read
  // when the window opens.
  std::string windowCompositing = "auto";

  // Overlays are click-through only while layout editing is off.
  bool effectiveLock() const { return lock && !edit; }
};

// The record with all fields empty, false or 0 (what a posted body is decoded over).
Config zeroConfig();

void to_json(nlohmann::json& j, const Config& c);
// Decodes `j` over `c`. Lenient: members of the wrong type are skipped. Strict: such a member (or a `j` that
// is not an object or null) is an error; false is then returned and `c` holds what was filled.
bool decodeConfig(const nlohmann::json& j, Config& c, bool strict);
// The file form: the fields in their fixed order, two blanks of indentation, dictionaries sorted (text that
// is not valid UTF-8 replaced, logged once for `path`).
std::string encodeConfigFile(const Config& c, const std::string& path = "settings.json");

// The settings lock and what it guards.
std::mutex& settingsMu();
Config& settingsLocked();
uint64_t settingsVersionLocked();

// "settings.json" in the active profile's folder.
std::string cfgPath();

// Resets to the defaults, raises the version and reads the file over them (a missing or broken file leaves
// the defaults). Called when a profile's stores are loaded.
void loadSettings();
// Writes the record (the caller holds the settings lock); logs "Could not save settings:" on failure.
// Raises the version in every case.
void saveSettingsLocked();
// Raises the settings version so that every screen receives the settings again.
void bumpConfig();

struct settingsSnap {
  Config config;
  uint64_t version = 0;
};
settingsSnap settingsSnapshot();
uint64_t settingsVersion();

// Called after /api/config stored new settings, with the record before and after (outside the lock).
// The overlay windows and start with Windows register here.
void onSettingsStored(std::function<void(const Config& before, const Config& after)> fn);

// /api/config.
void registerConfigRoutes(Router& r);

// ---- Outside services: the addresses the program reaches, machine-wide in "services.json" in the data
// directory. Each empty member falls back to its default when read. ----
struct serviceAddrs {
  std::string iracingAuth = "https://oauth.iracing.com/oauth2/token";  // iRacing's OAuth token endpoint
  std::string iracingData = "https://members-ng.iracing.com/data/";    // iRacing's data API
  std::string garage61 = "https://garage61.net/api/v1/";               // Garage 61's API, version 1
  std::string news = "https://www.iracing.com/feed/";                  // iRacing's news feed (RSS)
  std::string downloads;       // the update download area ("…/dl/"); empty: the build's own, if any
  std::string tunnelDomain = "trycloudflare.com";  // the quick-tunnel service's domain
  // Where the tunnel program is downloaded from (its file name is appended), and the SHA-256 of that
  // file; a download that does not match is never run.
  std::string tunnelDownload = "https://github.com/cloudflare/cloudflared/releases/download/2026.5.1/";
  std::string tunnelSHA256 = "3c6a5ba995a258dbe90f98e5fdb2c2620b7be72c3ca761614f6eb52aee252cea";
};

void to_json(nlohmann::json& j, const serviceAddrs& a);

// "services.json" in the data directory.
std::string servicesPath();
// A copy of the addresses, under their own lock.
serviceAddrs services();
// Reads the file over the defaults (a missing or broken file leaves the defaults) and hands the tunnel
// domain to the caller predicates. Called once at start-up.
void loadServices();
// Checks `patch` (members of serviceAddrs; an empty text restores the default) and, when every member is
// fine, stores and saves the result. Returns an error text, empty on success.
std::string updateServices(const nlohmann::json& patch);

// /api/services: GET the addresses (not through the tunnel); POST a patch (this PC only).
void registerServiceRoutes(Router& r);

}  // namespace vt
