/*
 * Checks how game keys are formed, what currentGame answers for each kind of source name, and
 * which settings gamePref accepts. The tests write to the process-wide telemetry record and
 * settings.
 */
#include "live/choice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "live/telemetry.h"

namespace vt {
namespace {

TEST(Games, KeysAndCurrentGame) {
  EXPECT_EQ(gameKey("iracing", 67, 9001), "67:9001");
  EXPECT_EQ(gameKey("", 67, 9001), "67:9001");
  EXPECT_EQ(gameKey("acc", 67, 9001), "acc:67:9001");
  {
    // Held only for the write: currentGame locks the same mutex, so it must be called after this
    // block.
    std::unique_lock lock(telemetry().mu);
    telemetry().sourceName = "demo";
  }
  EXPECT_EQ(currentGame(), "iracing");
  {
    std::unique_lock lock(telemetry().mu);
    telemetry().sourceName = "lmu";
  }
  EXPECT_EQ(currentGame(), "lmu");
  {
    std::unique_lock lock(telemetry().mu);
    telemetry().sourceName = "";
  }
  EXPECT_EQ(currentGame(), "iracing");
}

TEST(Games, PreferenceIsAGameKeyThatMayBeUsedOrAuto) {
  struct Case {
    const char* setting;
    bool admin;
    const char* want;
  } cases[] = {
      {"iRacing", false, "iracing"},  // written in any case, used in lower case
      {"acc", false, "auto"},         // work in progress without an administrator account
      {"ACC", true, "acc"},
      {"lmu", true, "lmu"},
      {"demo", true, "auto"},
      {"", false, "auto"},
  };
  for (const Case& c : cases) {
    setWipGate([admin = c.admin] { return admin; });
    {
      // Released before gamePref, which takes this mutex itself.
      std::lock_guard lock(settingsMu());
      settingsLocked().game = c.setting;
    }
    EXPECT_EQ(gamePref(), c.want) << c.setting << (c.admin ? " (administrator)" : "");
  }
  // The gate and the setting outlive the test, so both are put back for the tests that follow.
  setWipGate(nullptr);
  std::lock_guard lock(settingsMu());
  settingsLocked().game = "";
}

}  // namespace
}  // namespace vt
