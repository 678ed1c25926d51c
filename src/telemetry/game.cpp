#include "telemetry/game.h"

#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "core/telemetry.h"

namespace vt {

std::string_view gameDisplayName(std::string_view key) {
  if (key == "iracing") return "iRacing";
  if (key == "lmu") return "Le Mans Ultimate";
  if (key == "acc") return "Assetto Corsa Competizione";
  if (key == "ac") return "Assetto Corsa";
  return "";
}

bool isGameKey(std::string_view key) { return key == "iracing" || key == "lmu" || key == "acc" || key == "ac"; }

bool gameIsWIP(std::string_view key) { return key != "iracing"; }

bool wipAllowed() {
  // Work-in-progress games need a signed-in administrator account; until accounts exist nobody has one.
  return false;
}

std::string gamePref() { return "auto"; }

std::string currentGame() {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  if (isGameKey(t.sourceName)) return t.sourceName;
  return "iracing";
}

std::string gameKey(std::string_view game, int carId, int trackId) {
  if (game.empty() || game == "iracing") return strf("%d:%d", carId, trackId);
  return strf("%.*s:%d:%d", static_cast<int>(game.size()), game.data(), carId, trackId);
}

std::unique_ptr<Source> openGame(std::string_view) { return nullptr; }

std::string runningAC() { return ""; }

}  // namespace vt
