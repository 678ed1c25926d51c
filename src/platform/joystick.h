#pragma once
// Game controllers (wheels, button boxes) for the wheel-button bindings: the Linux joystick interface
// (/dev/input/js<N>, 8-byte event records). The device folder is /dev/input unless VANTOR_INPUT_DIR
// names another (the tests put FIFOs there).
#include <bitset>
#include <cstddef>
#include <string>
#include <vector>

namespace vt::platform {

constexpr int kMaxJoysticks = 16;
constexpr int kMaxJoyButtons = 128;

struct joyState {
  int id = -1;                           // device number (N of jsN)
  std::bitset<kMaxJoyButtons> held;      // buttons down now (bit i is button i+1)
  std::bitset<kMaxJoyButtons> pressed;   // buttons pressed since the previous poll
};

// The folder the devices are looked for in.
std::string joystickDir();

// Reads what every attached device reported since the previous call into `out` (at most `cap`
// devices) and returns how many there are. The state a device reports when it is opened (buttons
// already held when it is plugged in or first polled) is taken as held, never as pressed. Newly
// attached devices are looked for about once a second. No allocation.
size_t pollJoysticks(joyState* out, size_t cap);

// Closes every device (polling stops; the next poll opens them again).
void closeJoysticks();

struct joyName {
  int id = -1;
  std::string name;  // the product name; empty when the device does not tell
};
// The attached devices with their names.
std::vector<joyName> joystickNames();

}  // namespace vt::platform
