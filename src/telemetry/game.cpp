#include "telemetry/game.h"

#include <mutex>

#include "core/log.h"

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

namespace {
std::mutex gWipMu;
std::function<bool()> gWipGate;
}  // namespace

void setWipGate(std::function<bool()> allowed) {
  std::lock_guard lock(gWipMu);
  gWipGate = std::move(allowed);
}

bool wipAllowed() {
  // Work-in-progress games need a signed-in administrator account.
  std::function<bool()> gate;
  {
    std::lock_guard lock(gWipMu);
    gate = gWipGate;
  }
  return gate && gate();
}

std::string gameKey(std::string_view game, int carId, int trackId) {
  if (game.empty() || game == "iracing") return strf("%d:%d", carId, trackId);
  return strf("%.*s:%d:%d", static_cast<int>(game.size()), game.data(), carId, trackId);
}

}  // namespace vt
