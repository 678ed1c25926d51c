#pragma once
// Start with the desktop session: this program started minimised when the user signs in, through an XDG
// autostart entry ("vantor.desktop" in the autostart folder of the user's configuration folder) on
// Linux, through the "Vantor" value of the user's Run key on Windows (platform/autostart.h).
#include <string>

namespace vt {

// "$XDG_CONFIG_HOME/autostart/vantor.desktop" (~/.config when the variable is unset).
std::string autostartPath();

// One argument of an Exec line, quoted as the freedesktop.org desktop entry format asks: inside double quotes,
// `"`, "`", "$" and "\" get a backslash; every backslash is then doubled for the key file's own string
// escaping, which is undone first; "%" is written "%%". False for text that cannot be written on one line.
bool desktopExecArg(const std::string& arg, std::string& out);

// The entry's text for the program at `exe`; empty when the path cannot be written in an entry.
std::string autostartEntry(const std::string& exe);

// Writes the entry (atomically) or the Run value, or removes it; an error text, empty on success.
// Removing what is not there is no error.
std::string setStartWithWindows(bool on);

}  // namespace vt
