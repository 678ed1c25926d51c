#pragma once
// Desktop notifications of the program (a saved race, a new version): a title line and a body line,
// shown under the name "Vantor" with the program's icon.
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// Shows one notification. Returns at once; the message is handed to the desktop on a task of its own,
// and nothing is reported back (no desktop service: nothing is shown).
void notify(const std::string& title, const std::string& body);

// The icon shown with the notifications: `size` by `size` straight RGBA pixels (set once at start-up).
void setNotifyIcon(int size, std::vector<uint8_t> rgba);

}  // namespace vt
