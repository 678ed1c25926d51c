#pragma once
// The race reports and track notes of the journal, kept in memory under the journal lock and written
// whole to "races.json" and "notes.json" in the active profile's folder at every change; the journal
// routes that the web application reads them through; and the announcements of a saved race (notice,
// desktop summary, Discord post).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "laps/report.h"

namespace vt {

class Router;

struct cornerNote {
  int n = 0;
  double dist = 0;
  std::string name;
  std::string note;
};

struct trackNotes {
  int trackId = 0;
  std::string track;
  std::string general;
  std::vector<cornerNote> corners;
  std::string updated;  // RFC 3339
};

void to_json(nlohmann::json& j, const cornerNote& c);
void to_json(nlohmann::json& j, const trackNotes& n);

// Reads "races.json" and "notes.json" of the active profile (or of `dir`) into the journal. Missing files
// give empty lists; a file that cannot be read is kept beside it as "<name>.bad".
void loadRaceJournal();
void loadRaceJournalFrom(const std::string& dir);

// Stores a report (replacing one with the same id, which then is not counted again in the track book),
// writes the files, announces it as a notice, and starts the desktop summary and the automatic Discord
// post.
void saveRace(const raceReport& report);

// Called (on a task of its own) with every report saveRace stores; one receiver, set at start-up.
void onRaceSaved(std::function<void(const raceReport&)> fn);

// Removes the reports `drop` picks, under the journal lock, and writes "races.json" when any went;
// returns how many were removed.
size_t removeRaces(const std::function<bool(const raceReport&)>& drop);

// Copies taken under the journal lock: all reports, oldest first; the notes by track id.
std::vector<raceReport> racesCopy();
std::map<int, trackNotes> notesCopy();

// Marks the stored report with that id as posted to Discord and writes "races.json"; false when there
// is no such report.
bool markRacePosted(const std::string& id);

// Cleans a posted notes record and stores it (or deletes the track's entry when nothing is left).
// Returns false, storing nothing, when `body` is not a notes record or its track id is below 1.
bool postNotes(const std::string& body);

// The headline of a report ("DNF", "P3 (+4)", "P2 (-1)", "P5") and the desktop summary of a saved race.
std::string raceHeadline(const raceReport& report);
void notifyRaceSummary(const raceReport& report);

// /api/trackbook, /api/races and /api/notes.
void registerJournalRoutes(Router& r);

}  // namespace vt
