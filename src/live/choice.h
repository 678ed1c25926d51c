#pragma once
// Which simulation to read: the user's game preference, the order in which sources are tried, and the
// game of the source that publishes the shared record now.
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/game.h"
#include "telemetry/source.h"

namespace vt {

// The game preference: the settings' game in lower case when it is a game key that may be used, else "auto".
std::string gamePref();

// The key of the current source when it is one of the games; otherwise (none, or the demo) "iracing".
std::string currentGame();

// Creates and opens the source for a preference ("auto" tries every allowed game in order); null when none opens.
std::unique_ptr<Source> openGame(std::string_view pref);

// "acc", "ac" or "" from the running processes.
std::string runningAC();

}  // namespace vt
