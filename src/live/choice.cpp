/*
 * Picks the simulator to read and opens its source. The preference is reduced to a usable game key
 * or "auto", and openGame then tries its candidates in order and keeps the first whose Open
 * returns an empty error text. Settings and the telemetry record are shared, so both are read
 * under their mutexes.
 */
#include "live/choice.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "live/telemetry.h"
#include "platform/procs.h"
#include "telemetry/sim_source.h"
#include "telemetry/sources.h"

namespace vt {

std::string gamePref() {
  std::string game;
  {
    // Only the copy is made under the lock; the checks below run without it.
    std::lock_guard lock(settingsMu());
    game = settingsLocked().game;
  }
  game = toLower(game);
  if (isGameKey(game) && (!gameIsWIP(game) || wipAllowed())) return game;
  return "auto";
}

std::string currentGame() {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  if (isGameKey(t.sourceName)) return t.sourceName;
  return "iracing";
}

namespace {

bool allowed(std::string_view key) { return !gameIsWIP(key) || wipAllowed(); }

std::unique_ptr<Source> makeSource(std::string_view key) {
  if (key == "iracing") return std::make_unique<simSource>();
  if (key == "lmu") return newLMUSource();
  if (key == "acc") return newACSource(true);
  if (key == "ac") return newACSource(false);
  return nullptr;
}

}  // namespace

std::unique_ptr<Source> openGame(std::string_view pref) {
  std::vector<std::string_view> candidates;
  // A named game is tried alone, with no work-in-progress check; gamePref has already made that
  // one.
  if (pref == "ac" || pref == "acc" || pref == "lmu" || pref == "iracing") {
    candidates.push_back(pref);
  } else {
    candidates.push_back("iracing");
    if (allowed("lmu")) candidates.push_back("lmu");
    // The candidates are views, so the literals are pushed below: this string ends with the block.
    std::string ac = runningAC();
    if (ac == "acc" && allowed("acc")) {
      candidates.push_back("acc");
    } else if (ac == "ac" && allowed("ac")) {
      candidates.push_back("ac");
    }
  }
  for (std::string_view key : candidates) {
    std::unique_ptr<Source> s = makeSource(key);
    if (!s) continue;
    if (s->Open().empty()) return s;
    // A candidate that did not open is dropped without Close.
  }
  return nullptr;
}

std::string runningAC() {
  bool ac = false;
  for (const std::string& name : platform::processNames()) {
    std::string n = toLower(name);
    // Returns at once, so "acc" wins even when an "ac" process was seen earlier.
    if (n == "ac2-win64-shipping.exe") return "acc";
    if (n == "acs.exe" || n == "acs_x86.exe") ac = true;
  }
  return ac ? "ac" : "";
}

}  // namespace vt
