#pragma once
// The laps this PC recorded: every finished lap with its trace, kept per profile so that the lap
// analyzer of the web application can compare laps of earlier sessions. The folder "laps" of the active
// profile holds one file per lap and "index.json", the list of lap summaries (oldest first); the newest
// kMaxStoredLaps laps are kept. Everything is written through the atomic writer under the store's lock.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/router.h"
#include "laps/recorder.h"

namespace vt {

inline constexpr size_t kMaxStoredLaps = 300;

// Reads the index of the active profile (called by loadProfileState).
void loadLapLog();
// The same for the profile folder `dir`, keeping the newest `keep` laps from now on; an empty `dir` gives
// an empty store that is never written.
void loadLapLogFrom(const std::string& dir, size_t keep = kMaxStoredLaps);

// Keeps one finished lap (the lap consumer). Laps without a trace are not kept.
void storeLap(const finishedLap& f);

// The file of a finished lap: {"lap": cloudLap with its trace, "session": cloudSession, "clean": bool}.
nlohmann::json lapFile(const finishedLap& f);
// The summary of a lap file as the index lists it: the lap without its trace, with `bins` (how many),
// `path` (whether it has one), `clean` and `session`.
nlohmann::json lapSummary(const nlohmann::json& file);

// The name of a lap's file in the folder: the lap identifier when it is a plain name, else a hash of it.
std::string lapFileName(std::string_view lapId);

// GET /api/recorded: {"laps": [summaries, newest first]}; GET /api/recorded?id=<lap id>: that lap as
// {"lap": cloudLap with its trace, "session": cloudSession, "clean": bool}.
void registerLapLogRoutes(Router& r);

}  // namespace vt
