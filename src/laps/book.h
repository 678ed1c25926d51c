#pragma once
// The journal: the driver's track book (per car and track: laps driven, best clean lap, average fuel,
// tank size, races), kept in memory under the journal lock and written whole to "trackbook.json" in the
// active profile's folder at every change.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "live/queries.h"

namespace vt {

struct bookEntry {
  std::string car;
  std::string carPath;
  int carId = 0;
  std::string track;
  int trackId = 0;
  int laps = 0;
  double best = 0;
  double fuel = 0;
  int fuelN = 0;
  double tank = 0;
  int races = 0;
  std::string updated;  // RFC 3339
  std::string game;     // empty for iRacing
};

void to_json(nlohmann::json& j, const bookEntry& e);
void fromJSON(const nlohmann::json& j, bookEntry& e);

// Book key → entry (the key is gameKey of the car and track).
using trackBook = std::map<std::string, bookEntry>;

// The path of `name` in the active profile's folder.
std::string journalFile(const std::string& name);

// Reads the journal files of the active profile into fresh values and puts them in place under the
// journal lock. A missing file gives an empty book; a file that cannot be read as a book also does, and
// is first kept beside it as "<name>.bad" so that a later write does not destroy it.
void loadJournal();
// The same for the profile folder `dir`; an empty `dir` gives an empty journal that is never written.
void loadJournalFrom(const std::string& dir);

// Books one finished lap under the car and track of the session it was driven in (`where`, with the
// game key of that session; "iracing" or empty for iRacing) and writes the book.
void recordBookLap(const carTrack& where, std::string_view game, bool clean, double time, double fuel);

// The journal lock and the book it guards (for the journal's other users).
std::mutex& journalMu();
trackBook& bookLocked();
// Writes the whole book to "trackbook.json"; the caller holds the journal lock. Returns success.
bool saveBookLocked();

// A copy of the book, taken under the journal lock.
trackBook bookCopy();

}  // namespace vt
