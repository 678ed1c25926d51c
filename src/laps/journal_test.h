#pragma once
// A private profile folder for the journal tests: a fresh configuration folder (no session bus, so no
// real keyring or notification service is touched), the first profile, and the journal, race list and
// Discord settings loaded from it.
#include <filesystem>
#include <optional>
#include <string>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "laps/book.h"
#include "laps/discord.h"
#include "laps/racejournal.h"
#include "platform/keystore.h"
#include "testutil.h"

namespace vt::lapsim {

struct journalHome {
  test::TempHome temp;
  std::string dir = temp.path;

  journalHome() {
    temp.setEnv("XDG_CONFIG_HOME", dir);
    temp.setEnv("XDG_RUNTIME_DIR", dir);
    temp.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    platform::forgetProtectionKeys();
    initProfiles();
    loadJournal();
    loadRaceJournal();
    loadDiscord();
  }
  ~journalHome() {
    loadJournalFrom("");
    loadRaceJournalFrom("");
  }
  journalHome(const journalHome&) = delete;
  journalHome& operator=(const journalHome&) = delete;

  std::string file(const std::string& name) const { return (std::filesystem::path(activeDir()) / name).string(); }
  std::string bytes(const std::string& name) const { return readFile(file(name)).value_or("<missing>"); }
};

}  // namespace vt::lapsim
