#pragma once
// Getting a simulation connected: what the program looks for and what it sees right now (per game: its
// memory, the Wine/Proton bridge, the reader's latest tick), and how to start the bridge: the Steam
// launch option for each supported game found in the Steam libraries, and the plain-Wine command.
// GET /api/connect reports it; POST /api/demo {"on": true|false} starts or stops the demo race, and both
// forms of /api/demo answer {"demo", "keeps"} (whether the demo's laps are recorded).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/router.h"
#include "platform/programs.h"

namespace vt {

// Everything the report is made of, gathered from the running program and this PC.
struct connectFacts {
  std::string pref;        // the game preference ("auto" or a game key)
  bool wipAllowed = false;  // the work-in-progress games may be used
  std::vector<std::string> memories;  // the game keys whose shared memory is there to read
  bool bridgeRunning = false;         // a vantor-bridge.exe process is running
  // The reader's record.
  bool connected = false;
  bool demo = false;
  std::string source;
  int32_t tick = 0;
  int tickRate = 0;
  std::vector<platform::steamGame> steam;
  std::vector<platform::winePrefix> prefixes;
  std::string exe;  // the running program's path
  std::function<bool(const std::string&)> exists;  // whether a file exists
};

// The Steam app id of a game key ("iracing" → "266410"); empty for anything else.
std::string steamAppId(std::string_view game);

// The folder that holds the bridge's launch script and vantor-bridge.exe for a program at `exe`: its own
// folder when the script lies there (an unpacked build), else the installed program's folder beside its
// "bin" (/usr/bin/vantor → /usr/lib/vantor), else its own folder.
std::string bridgeFolder(const std::string& exe, const std::function<bool(const std::string&)>& exists);

// A word for a POSIX shell: as it is when it holds only safe characters, else in single quotes.
std::string shellWord(const std::string& s);

// The report of GET /api/connect (see connect.cpp for its members).
nlohmann::json connectReport(const connectFacts& f);

// The facts of the running program.
connectFacts gatherConnectFacts();

void registerConnectRoutes(Router& r);

}  // namespace vt
