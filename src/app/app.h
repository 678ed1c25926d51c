#pragma once
// Start-up wiring: which stores load on a profile switch, which workers start, which routes register.

namespace vt {

// The program's entry point: parses the options and runs the chosen process mode.
int runApp(int argc, char** argv);

// Loads every per-profile store of the active profile, in a fixed order.
void loadProfileState();

}  // namespace vt
