#pragma once
// Factories of the telemetry sources, so that the reader and the game selection need not know their types.
#include <memory>
#include <string>

#include "telemetry/source.h"

namespace vt {

// The simulated demo race (Name() "demo"). Null when this build has no demo source.
std::unique_ptr<Source> newDemoSource();

// The converters of the other simulations (Assetto Corsa or ACC, Le Mans Ultimate).
std::unique_ptr<Source> newACSource(bool acc);
std::unique_ptr<Source> newLMUSource();

// A recorded telemetry file (.ibt) played as if it were live at `rate` times its speed (Name() "replay").
std::unique_ptr<Source> newReplaySource(const std::string& path, double rate);

}  // namespace vt
