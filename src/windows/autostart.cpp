#include "windows/autostart.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/jsonio.h"
#include "platform/autostart.h"
#include "platform/platform.h"

namespace vt {

std::string autostartPath() {
  std::string base = platform::configDir();
  if (base.empty()) return {};
  return (std::filesystem::path(base) / "autostart" / "vantor.desktop").string();
}

bool desktopExecArg(const std::string& arg, std::string& out) {
  out.assign(1, '"');
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F) return false;  // no control characters (a line break would end the key)
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";  // the quoting's backslash, written "\\" in the key file
        out += static_cast<char>(c);
        break;
      case '\\':
        out += "\\\\\\\\";  // the quoting's "\\", each written "\\" in the key file
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  out += "\"";
  return true;
}

std::string autostartEntry(const std::string& exe) {
  std::string quoted;
  if (exe.empty() || !desktopExecArg(exe, quoted)) return {};
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantor - Telemetry & Coach\n"
      "Comment=Sim-racing telemetry and coach\n";
  entry.append("Exec=").append(quoted).append(" -minimized\n");
  entry.append("Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  return entry;
}

std::string setStartWithWindows(bool on) {
  std::string exe = on ? platform::executablePath() : std::string();
  if (on && exe.empty()) return "the program's path is unknown";
  // Where the system keeps the list of programs started at sign-in itself (Windows' Run key), there.
  if (auto err = platform::setSignInStart("Vantor", on, exe, {"-minimized"})) return *err;
  std::string path = autostartPath();
  if (path.empty()) return "no configuration folder";
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec ? ec.message() : std::string();
  }
  std::string entry = autostartEntry(exe);
  if (entry.empty()) return "the program's path cannot be written in an autostart entry";
  return writeFileAtomic(path, entry, 0644, 0755);
}

}  // namespace vt
