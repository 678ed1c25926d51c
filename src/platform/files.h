#pragma once
// File-system operations beyond what the standard library offers.
#include <string>

namespace vt::platform {

// Puts the folder `from` in the place of `to` in one step: when `to` exists the two are exchanged
// atomically (so `from` then holds the old folder, for the caller to remove); otherwise `from` is
// renamed to `to`. Both must be on the same file system. Returns an error text, empty on success.
std::string swapFolderIn(const std::string& from, const std::string& to);

}  // namespace vt::platform
