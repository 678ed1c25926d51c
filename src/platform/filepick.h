#pragma once
// The desktop's own open-file window ("browse for a program"), shown by the main process.
#include <string>
#include <vector>

namespace vt::platform {

struct pickResult {
  bool cancelled = false;
  std::string path;
  std::string error;  // the window could not be shown
};

// Shows the open-file window on the window thread (through the desktop portal where there is one) with
// one filter of `patterns` under `filterName` plus "All files", starting in `folder`, and waits for the
// driver's choice. Without a running main window it fails.
pickResult pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder);

}  // namespace vt::platform
