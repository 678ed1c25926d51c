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

}  // namespace vt
