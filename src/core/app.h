#pragma once
// The one way out of the process, and the steps it runs.
#include <functional>

namespace vt {

// Ends the process: runs the quit steps (stop the tunnel, close the overlays) and exits with status 0.
[[noreturn]] void quitApp();
// Adds a step that quitApp runs before exiting, in the order added.
void onQuit(std::function<void()> step);

}  // namespace vt
