// Game controllers through the Linux joystick interface: each /dev/input/js<N> delivers 8-byte records
// (time, value, type, number); on opening, the driver first reports every button's state with the
// "initial" flag set.
#include "platform/joystick.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace vt::platform {

namespace {

struct device {
  int fd = -1;
  std::bitset<kMaxJoyButtons> held, pressed;
  unsigned char part[sizeof(js_event)] = {};
  size_t partLen = 0;
};

device gDevs[kMaxJoysticks];
int gSinceScan = 0;
constexpr int kScanEvery = 33;  // polls between looks for new devices (about a second at 30 ms)

// Made without allocating: the folder is looked for about once a second while polling.
void devicePath(int id, char* buf, size_t n) {
  const char* v = std::getenv("VANTOR_INPUT_DIR");
  std::snprintf(buf, n, "%s/js%d", v && *v ? v : "/dev/input", id);
}

void closeDev(device& d) {
  if (d.fd >= 0) ::close(d.fd);
  d = device{};
}

void apply(device& d, const js_event& e) {
  if ((e.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || e.number >= kMaxJoyButtons) return;
  d.held.set(e.number, e.value != 0);
  if (e.value != 0 && !(e.type & JS_EVENT_INIT)) d.pressed.set(e.number);
}

// Reads everything the device has; false when it is gone.
bool drain(device& d) {
  unsigned char buf[64 * sizeof(js_event)];
  for (;;) {
    ssize_t n = ::read(d.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return true;  // a FIFO without a writer: nothing now
    size_t at = 0;
    size_t len = static_cast<size_t>(n);
    if (d.partLen) {
      size_t take = std::min(sizeof(js_event) - d.partLen, len);
      std::memcpy(d.part + d.partLen, buf, take);
      d.partLen += take;
      at = take;
      if (d.partLen == sizeof(js_event)) {
        js_event e;
        std::memcpy(&e, d.part, sizeof e);
        apply(d, e);
        d.partLen = 0;
      }
    }
    for (; at + sizeof(js_event) <= len; at += sizeof(js_event)) {
      js_event e;
      std::memcpy(&e, buf + at, sizeof e);
      apply(d, e);
    }
    if (at < len) {
      d.partLen = len - at;
      std::memcpy(d.part, buf + at, d.partLen);
    }
  }
}

}  // namespace

std::string joystickDir() {
  const char* v = std::getenv("VANTOR_INPUT_DIR");
  return v && *v ? std::string(v) : std::string("/dev/input");
}

size_t pollJoysticks(joyState* out, size_t cap) {
  if (gSinceScan-- <= 0) {
    gSinceScan = kScanEvery;
    for (int id = 0; id < kMaxJoysticks; ++id) {
      if (gDevs[id].fd >= 0) continue;
      char path[512];
      devicePath(id, path, sizeof path);
      int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) gDevs[id].fd = fd;
    }
  }
  size_t n = 0;
  for (int id = 0; id < kMaxJoysticks; ++id) {
    device& d = gDevs[id];
    if (d.fd < 0) continue;
    if (!drain(d)) {
      closeDev(d);
      continue;
    }
    if (n < cap) {
      out[n].id = id;
      out[n].held = d.held;
      out[n].pressed = d.pressed;
      ++n;
    }
    d.pressed.reset();
  }
  return n;
}

void closeJoysticks() {
  for (auto& d : gDevs) closeDev(d);
  gSinceScan = 0;
}

std::vector<joyName> joystickNames() {
  std::vector<joyName> out;
  for (int id = 0; id < kMaxJoysticks; ++id) {
    char path[512];
    devicePath(id, path, sizeof path);
    if (::access(path, F_OK) != 0) continue;
    joyName j;
    j.id = id;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char name[128] = {};
      if (::ioctl(fd, JSIOCGNAME(sizeof name - 1), name) >= 0) j.name = name;
      ::close(fd);
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vt::platform
