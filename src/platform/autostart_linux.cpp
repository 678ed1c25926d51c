// Linux desktops start programs at sign-in from autostart entries (files of the XDG autostart folder),
// which the caller writes: there is no list of the system's own to change here.
#include "platform/autostart.h"

namespace vt::platform {

std::optional<std::string> setSignInStart(const std::string&, bool, const std::string&,
                                          const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace vt::platform
