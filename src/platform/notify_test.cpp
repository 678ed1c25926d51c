// Desktop notifications reach a freedesktop notification service on a private session bus with their
// texts unchanged, whether or not the service reads the body as markup.
#include "platform/notify.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "notify_service.h"

namespace vt::platform {
namespace {

using namespace std::chrono_literals;

const std::string kTricky =
    "Tom & Jerry <b>not bold</b> &amp; \"double\" 'single' \xE2\x80\x9Ctypographic\xE2\x80\x9D "
    "\xE2\x80\x98quotes\xE2\x80\x99 <a href=\"x\">link</a> \xC3\xB1 \xF0\x9F\x8F\x81";

// Points the program's bus lookup at `address` for the life of the object.
struct busEnv {
  explicit busEnv(const std::string& address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~busEnv() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

TEST(DesktopNotes, TextsArriveUnchangedWithAndWithoutBodyMarkup) {
  for (bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "service reads markup" : "service shows plain text");
    test::notifyService service(markup);
    ASSERT_FALSE(service.address().empty()) << "dbus-daemon did not start";
    busEnv env(service.address());

    DesktopNote n;
    n.app = "Vantor";
    n.title = "Race summary \xC2\xB7 P3 (+4) & <i>more</i> \"x\"";
    n.body = kTricky;
    n.iconSize = 2;
    n.iconRGBA.assign(2 * 2 * 4, 200);
    ASSERT_TRUE(showDesktopNote(n));

    const auto got = service.waitFor(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app, "Vantor");
    EXPECT_EQ(got[0].title, n.title);
    EXPECT_EQ(got[0].shownBody, kTricky);
    EXPECT_TRUE(got[0].hasImage);
    if (markup) {
      EXPECT_EQ(got[0].body.find('<'), std::string::npos) << got[0].body;
    }
  }
}

TEST(DesktopNotes, NoBusOrNoServiceShowsNothingAndFailsQuietly) {
  {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-vantor-test", 1);
    DesktopNote n{"Vantor", "t", "b", 0, {}};
    EXPECT_FALSE(showDesktopNote(n));
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  {
    test::notifyService bare(false, /*own=*/false);
    ASSERT_FALSE(bare.address().empty());
    busEnv env(bare.address());
    DesktopNote n{"Vantor", "t", "b", 0, {}};
    EXPECT_FALSE(showDesktopNote(n));
  }
}

}  // namespace
}  // namespace vt::platform
