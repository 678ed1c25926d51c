#pragma once
// Track maps: the circuit outlines with best and ideal lines that the web application builds from the
// driver's laps, one file per map in the folder "maps" of the data directory (shared by all profiles).
// The server reads only a map's `laps` (how many laps went into it) and stores the rest as sent.
#include <optional>
#include <string>
#include <string_view>

#include "core/router.h"

namespace vt {

// Whether `key` may name a map file: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool mapKeyOK(std::string_view key);

// The file of the map `key` ("<data directory>/maps/<key>.json").
std::string mapPath(const std::string& key);

// The `laps` of a map text: the member when it is an integer, 0 when it is missing; nothing when the
// text is not a JSON object or `laps` is not an integer.
std::optional<long long> mapLaps(std::string_view text);

// GET and POST /api/map?key=<key>.
void registerTrackMapRoutes(Router& r);

}  // namespace vt
