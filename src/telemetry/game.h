#pragma once
// The games: their keys and names, which of them are work in progress, and the key under which
// per-car-and-track records are kept. Which one is read is chosen in live/choice.h.
#include <functional>
#include <string>
#include <string_view>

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

// "car:track" for iRacing (or no game), "game:car:track" for the others.
std::string gameKey(std::string_view game, int carId, int trackId);

}  // namespace vt
