// Game controllers on Windows through winmm's joystick interface (joyGetPosEx), which every wheel and
// button box with a DirectInput driver answers: up to 16 devices, 32 buttons each.
#include "platform/joystick.h"

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <chrono>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

struct device {
  bool attached = false;
  bool seen = false;  // polled once: its first state is taken as held
  std::bitset<kMaxJoyButtons> held;
};

std::array<device, kMaxJoysticks> gDevices;
std::chrono::steady_clock::time_point gNextScan{};

bool read(UINT id, JOYINFOEX& info) {
  info = {};
  info.dwSize = sizeof info;
  info.dwFlags = JOY_RETURNBUTTONS;
  return joyGetPosEx(id, &info) == JOYERR_NOERROR;
}

}  // namespace

std::string joystickDir() { return {}; }

size_t pollJoysticks(joyState* out, size_t cap) {
  const auto now = std::chrono::steady_clock::now();
  const bool scan = now >= gNextScan;
  if (scan) gNextScan = now + std::chrono::seconds(1);
  const UINT count = joyGetNumDevs();
  size_t n = 0;
  for (UINT id = 0; id < count && id < static_cast<UINT>(kMaxJoysticks); ++id) {
    device& d = gDevices[id];
    // Devices that were not there are looked for again only about once a second: asking for a
    // missing device costs the driver a scan.
    if (!d.attached && !scan) continue;
    JOYINFOEX info;
    if (!read(id, info)) {
      d = {};
      continue;
    }
    d.attached = true;
    std::bitset<kMaxJoyButtons> now;
    for (int b = 0; b < 32; ++b)
      if (info.dwButtons & (1u << b)) now.set(static_cast<size_t>(b));
    std::bitset<kMaxJoyButtons> pressed = d.seen ? (now & ~d.held) : std::bitset<kMaxJoyButtons>{};
    d.held = now;
    d.seen = true;
    if (n < cap) {
      out[n].id = static_cast<int>(id);
      out[n].held = now;
      out[n].pressed = pressed;
      ++n;
    }
  }
  return n;
}

void closeJoysticks() {
  gDevices = {};
  gNextScan = {};
}

std::vector<joyName> joystickNames() {
  std::vector<joyName> out;
  const UINT count = joyGetNumDevs();
  for (UINT id = 0; id < count && id < static_cast<UINT>(kMaxJoysticks); ++id) {
    JOYINFOEX info;
    if (!read(id, info)) continue;
    JOYCAPSW caps{};
    joyName j;
    j.id = static_cast<int>(id);
    if (joyGetDevCapsW(id, &caps, sizeof caps) == JOYERR_NOERROR) j.name = win::utf8(caps.szPname);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vt::platform
