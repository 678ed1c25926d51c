#pragma once
// Where the program keeps its files: the data directory (with its per-profile folders) and the local
// state folder (log, browser data).
#include <string>

namespace vt {

// The data directory: the user's configuration folder joined with "Vantor" ("Vantor" in the current
// folder when the platform cannot name one). Not created here.
std::string dataDir();
// The old data directory "Gantry" beside it.
std::string oldDataDir();
// One-time move of the old data directory to the new name.
void migrateDataDir();
// The folder of profile `id`.
std::string profileDir(const std::string& id);
// The local state folder of the program ("Vantor" in the platform's local state folder).
std::string localStateDir();

}  // namespace vt
