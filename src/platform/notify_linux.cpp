// Desktop notifications: shown by the session module, loaded with the first notification.
#include "platform/notify.h"

#include "platform/session_module.h"

namespace vt::platform {

bool showDesktopNote(const DesktopNote& note) {
  const SessionModule* m = sessionModule();
  return m && m->showDesktopNote(note);
}

}  // namespace vt::platform
