// A profile switch while a lap is driven: the lap belongs to the profile it began in, so it never lands
// in the track book (or with any other lap consumer) of the profile that is active when it ends.
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/datadir.h"
#include "core/profiles.h"
#include "laps/book.h"
#include "laps/lapdriver_test.h"
#include "laps/recorder.h"
#include "testutil.h"
#include "profiles/profiles.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::atomic<int> gConsumed{0};

TEST(ProfileSwitch, ALapThatStraddlesASwitchIsWrittenNowhere) {
  test::TempHome home;
  setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  initProfiles();
  setProfileReload([] { loadJournal(); });
  loadJournal();
  addLapConsumer([](const finishedLap&) { ++gConsumed; });
  std::string second = createProfile("Second driver", "").first.id;

  // Lap 1 begins in profile 1; the switch comes before its lap-end task finishes it.
  lapsim::rig before;
  before.drive(1, 0, 999);
  before.cross(1);
  ASSERT_EQ(before.ended.size(), 1u);
  ASSERT_EQ(switchProfile(second), "");
  lapEnd e = std::move(before.ended[0]);
  finishLap(std::move(e.lap), e.fuelNow, 25.0, e.session, e.where);
  EXPECT_TRUE(bookCopy().empty());
  EXPECT_EQ(gConsumed, 0);
  EXPECT_FALSE(fs::exists(fs::path(profileDir(second)) / "trackbook.json"));
  EXPECT_FALSE(fs::exists(fs::path(profileDir("p1")) / "trackbook.json"));

  // A lap driven wholly in the second profile is booked there.
  lapsim::rig after;
  after.drive(1, 0, 999);
  after.cross(1);
  ASSERT_EQ(after.ended.size(), 1u);
  e = std::move(after.ended[0]);
  finishLap(std::move(e.lap), e.fuelNow, 25.0, e.session, e.where);
  EXPECT_EQ(bookCopy().size(), 1u);
  EXPECT_EQ(gConsumed, 1);
  EXPECT_TRUE(fs::exists(fs::path(profileDir(second)) / "trackbook.json"));

  // Switching back shows profile 1's own (empty) book again.
  ASSERT_EQ(switchProfile("p1"), "");
  EXPECT_TRUE(bookCopy().empty());

  setProfileReload(nullptr);
  loadJournalFrom("");
}

}  // namespace
}  // namespace vt
