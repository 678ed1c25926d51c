/*
 * Builds a note from the title, the body and the icon kept under gIconMu, then shows it from a
 * detached thread, so the caller does not wait for the desktop.
 */
#include "core/notify.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "platform/notify.h"

namespace vt {

namespace {

std::mutex gIconMu;
std::shared_ptr<const std::vector<uint8_t>> gIcon;
int gIconSize = 0;

}  // namespace

void setNotifyIcon(int size, std::vector<uint8_t> rgba) {
  std::lock_guard lock(gIconMu);
  gIconSize = size;
  gIcon = std::make_shared<const std::vector<uint8_t>>(std::move(rgba));
}

void notify(const std::string& title, const std::string& body) {
  platform::DesktopNote note;
  note.app = "Vantor";
  note.title = title;
  note.body = body;
  {
    std::lock_guard lock(gIconMu);
    if (gIcon) {
      note.iconSize = gIconSize;
      note.iconRGBA = *gIcon;
    }
  }
  try {
    std::thread([note = std::move(note)] { platform::showDesktopNote(note); }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started; the notification is then dropped with this
    // log line.
    logf("Could not show a notification: %s", e.what());
  }
}

}  // namespace vt
