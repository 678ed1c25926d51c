#pragma once
#include "core/options.h"

namespace vt {

// Runs one overlay window (overlay-window mode) and returns the process's exit status when it ends.
int runOverlayProcess(const Options& o);

}  // namespace vt
