#pragma once
// The session module: the desktop session's D-Bus services (the notification service and the Secret
// Service) through GLib and libsecret, built as a shared module of its own ("vantor-session.so" beside
// the executable) that the program loads the first time it shows a notification or asks the Secret
// Service for its protection key. A process that does neither never maps GLib's libraries.
//
// The program and the module meet through one table of functions, returned by the module's only
// exported symbol; its version and the sizes it carries reject a module from another build.
#include <cstddef>
#include <string>

#include "platform/notify.h"

namespace vt::platform {

// Raise whenever the table or a type it passes changes.
constexpr int kSessionModuleVersion = 2;
constexpr const char* kSessionModuleFile = "vantor-session.so";
constexpr const char* kSessionModuleEntry = "vantor_session_module";

// Called for each secret the Secret Service shows (unlocked items only): true takes it and ends the
// search.
using SecretAccept = bool (*)(const char* text, size_t len, void* ctx);

struct SessionModule {
  int version = kSessionModuleVersion;
  size_t noteSize = sizeof(DesktopNote);
  size_t moduleSize = sizeof(SessionModule);

  bool (*showDesktopNote)(const DesktopNote& note);
  // Looks the protection key up in the Secret Service: 1 one was taken by `accept`, 0 it holds none,
  // -1 it did not answer in time, -2 it holds one in a locked collection (`lockedItem` gets that item's
  // D-Bus object path), -3 there is none to ask or it refused (`why` says why with -1 and -3). A locked
  // keyring is never unlocked here.
  int (*secretLookup)(SecretAccept accept, void* ctx, std::string* lockedItem, std::string* why);
  // Stores the protection key (its text) in the Secret Service's default collection; false with `why` set.
  bool (*secretStore)(const std::string& keyText, std::string* why);
  // Waits on the session bus until the item at `lockedItem` is unlocked (1), or until the Secret Service
  // shows a change worth another look (0): it changed hands, or something of it changed while no item
  // was given. With `prompt` set it first asks the Secret Service to unlock the item, which prompts
  // the user. -1 when the bus cannot be reached (`why` set). `stopped` is asked once the wait is set
  // up; secretStopWaiting ends a wait under way (0).
  int (*secretAwaitUnlock)(const std::string& lockedItem, bool prompt, bool (*stopped)(), std::string* why);
  void (*secretStopWaiting)();
};

using SessionModuleEntry = const SessionModule* (*)();

// The module, loaded on the first call; null with `error` set when it cannot be used.
const SessionModule* sessionModule(std::string* error = nullptr);

// The module's own implementations (inside the module only).
namespace dbus {
bool showDesktopNote(const DesktopNote& note);
int secretLookup(SecretAccept accept, void* ctx, std::string* lockedItem, std::string* why);
bool secretStore(const std::string& keyText, std::string* why);
int secretAwaitUnlock(const std::string& lockedItem, bool prompt, bool (*stopped)(), std::string* why);
void secretStopWaiting();
}  // namespace dbus

}  // namespace vt::platform
