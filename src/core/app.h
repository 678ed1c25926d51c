#pragma once
// Process start-up and the one way out.
#include <functional>

namespace vt {

// The program's entry point: parses the options and runs the chosen process mode.
int runApp(int argc, char** argv);

// Ends the process: runs the quit steps (stop the tunnel, close the overlays) and exits with status 0.
[[noreturn]] void quitApp();
// Adds a step that quitApp runs before exiting, in the order added.
void onQuit(std::function<void()> step);

}  // namespace vt
