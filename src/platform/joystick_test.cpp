#include "platform/joystick.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

// A controller played by a FIFO where the program looks for devices, fed the driver's 8-byte records.
class Joystick : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-joy-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTOR_INPUT_DIR", dir.c_str(), 1);
    closeJoysticks();
  }
  void TearDown() override {
    closeJoysticks();
    if (fd >= 0) ::close(fd);
    fs::remove_all(dir);
  }
  void plug(int id) {
    std::string path = (dir / ("js" + std::to_string(id))).string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // never blocks, never broken
    ASSERT_GE(fd, 0);
  }
  void send(uint8_t type, uint8_t number, int16_t value, size_t cut = sizeof(js_event)) {
    js_event e{};
    e.type = type;
    e.number = number;
    e.value = value;
    ASSERT_EQ(::write(fd, &e, cut), static_cast<ssize_t>(cut));
  }
  void sendRest(uint8_t type, uint8_t number, int16_t value, size_t from) {
    js_event e{};
    e.type = type;
    e.number = number;
    e.value = value;
    ASSERT_EQ(::write(fd, reinterpret_cast<char*>(&e) + from, sizeof e - from), static_cast<ssize_t>(sizeof e - from));
  }
  size_t poll() { return pollJoysticks(states, kMaxJoysticks); }

  fs::path dir;
  int fd = -1;
  joyState states[kMaxJoysticks];
};

TEST_F(Joystick, ButtonsHeldAtPluggingInNeverCountAsPressed) {
  plug(3);
  send(JS_EVENT_BUTTON | JS_EVENT_INIT, 4, 1);  // button 5 already down
  send(JS_EVENT_AXIS | JS_EVENT_INIT, 0, 300);
  ASSERT_EQ(poll(), 1u);
  EXPECT_EQ(states[0].id, 3);
  EXPECT_TRUE(states[0].held.test(4));
  EXPECT_TRUE(states[0].pressed.none());

  send(JS_EVENT_BUTTON, 4, 0);
  send(JS_EVENT_BUTTON, 4, 1);  // released and pressed again: fires
  send(JS_EVENT_BUTTON, 9, 1);
  send(JS_EVENT_BUTTON, 9, 0);  // a tap within one poll still counts
  ASSERT_EQ(poll(), 1u);
  EXPECT_TRUE(states[0].pressed.test(4));
  EXPECT_TRUE(states[0].pressed.test(9));
  EXPECT_FALSE(states[0].held.test(9));
  ASSERT_EQ(poll(), 1u);
  EXPECT_TRUE(states[0].pressed.none());  // reported once

  // A record that arrives in two pieces.
  send(JS_EVENT_BUTTON, 1, 1, 3);
  ASSERT_EQ(poll(), 1u);
  EXPECT_TRUE(states[0].pressed.none());
  sendRest(JS_EVENT_BUTTON, 1, 1, 3);
  ASSERT_EQ(poll(), 1u);
  EXPECT_TRUE(states[0].pressed.test(1));
  EXPECT_EQ(states[0].pressed.count(), 1u);
}

TEST_F(Joystick, DevicesAreListed) {
  EXPECT_TRUE(joystickNames().empty());
  EXPECT_EQ(poll(), 0u);
  plug(0);
  auto names = joystickNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].id, 0);
  EXPECT_EQ(names[0].name, "");  // a FIFO has no product name
}

}  // namespace
}  // namespace vt::platform
