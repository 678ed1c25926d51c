#pragma once
// A private profile folder for the journal tests: a fresh configuration folder (no session bus, so no
// real keyring or notification service is touched), the first profile, and the journal, race list and
// Discord settings loaded from it.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "laps/book.h"
#include "laps/discord.h"
#include "laps/racejournal.h"
#include "platform/keystore.h"

namespace vt::lapsim {

struct journalHome {
  std::string dir;

  journalHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantor-journal-XXXXXX").string();
    dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    platform::forgetProtectionKeys();
    initProfiles();
    loadJournal();
    loadRaceJournal();
    loadDiscord();
  }
  ~journalHome() {
    loadJournalFrom("");
    loadRaceJournalFrom("");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  journalHome(const journalHome&) = delete;
  journalHome& operator=(const journalHome&) = delete;

  std::string file(const std::string& name) const { return (std::filesystem::path(activeDir()) / name).string(); }
  std::string bytes(const std::string& name) const { return readFile(file(name)).value_or("<missing>"); }
};

}  // namespace vt::lapsim
