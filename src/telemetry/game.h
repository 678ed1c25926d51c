#pragma once
// Which simulation to read: the game keys and their names, the user's game preference, the order in
// which sources are tried, and the key under which per-car-and-track records are kept.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/source.h"

namespace vt {

// The display name of a game key ("iracing" → "iRacing"); empty for anything else (the demo).
std::string_view gameDisplayName(std::string_view key);

// Whether a game key is one of the four games ("iracing", "lmu", "acc", "ac").
bool isGameKey(std::string_view key);

// Whether a game is still work in progress (every game but iRacing).
bool gameIsWIP(std::string_view key);

// Work-in-progress features are offered only to a signed-in administrator account.
bool wipAllowed();
// Set once at start-up by the account store's owner: whether a signed-in administrator account is present.
void setWipGate(std::function<bool()> allowed);

// The game preference: the settings' game in lower case when it is a game key that may be used, else "auto".
std::string gamePref();

// The key of the current source when it is one of the games; otherwise (none, or the demo) "iracing".
std::string currentGame();

// "car:track" for iRacing (or no game), "game:car:track" for the others.
std::string gameKey(std::string_view game, int carId, int trackId);

// Creates and opens the source for a preference ("auto" tries every allowed game in order); null when none opens.
std::unique_ptr<Source> openGame(std::string_view pref);

// "acc", "ac" or "" from the running processes.
std::string runningAC();

}  // namespace vt
