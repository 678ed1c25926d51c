#pragma once
// Starting a program when the user signs in, where the system keeps that list itself: on Windows the
// values of the user's "Run" key (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run), each
// a name and the command line the shell starts at sign-in. Linux desktops read autostart entries instead,
// files their caller writes; there these calls have nothing to do.
#include <optional>
#include <string>
#include <vector>

namespace vt::platform {

// Registers `exe` started with `args` under `name` (replacing what that name started before), or with
// `on` false removes `name`; removing a name that is not there is no error. The error text, empty on
// success; nullopt where the system keeps no such list (the caller then writes its autostart entry).
std::optional<std::string> setSignInStart(const std::string& name, bool on, const std::string& exe,
                                          const std::vector<std::string>& args);

}  // namespace vt::platform
