#pragma once
// The one way out of the process, and the steps it runs.
#include <chrono>
#include <functional>

namespace vt {

// The longest the quit steps may take together; after it the process ends whatever is still running.
inline constexpr std::chrono::seconds kQuitLimit{8};

// Ends the process: runs the quit steps (stop the tunnel, close the overlays, finish what is pending) and
// exits with status 0. The first call runs them; a call made meanwhile from another task waits for that
// exit. A step that hangs does not keep the process alive past kQuitLimit.
[[noreturn]] void quitApp();
// Adds a step that quitApp runs before exiting, in the order added.
void onQuit(std::function<void()> step);

}  // namespace vt
