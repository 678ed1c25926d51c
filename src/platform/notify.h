#pragma once
// Desktop notifications: one message with a title line and a body line, shown by the desktop's
// notification service (on Linux the freedesktop service on the D-Bus session bus).
#include <cstdint>
#include <string>
#include <vector>

namespace vt::platform {

struct DesktopNote {
  std::string app;    // the application name shown with the message
  std::string title;  // plain text
  std::string body;   // plain text: whatever the service could read as markup is escaped here
  int iconSize = 0;   // square icon, `iconSize` by `iconSize` straight RGBA pixels; 0: none
  std::vector<uint8_t> iconRGBA;
};

// Shows one notification. Blocks for at most a few seconds; false when there is no session bus, no
// notification service, or the service refused.
bool showDesktopNote(const DesktopNote& note);

}  // namespace vt::platform
