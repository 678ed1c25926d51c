#pragma once
// Factories of the telemetry sources that the reader creates by name.
#include <memory>

#include "telemetry/source.h"

namespace vt {

// The simulated demo race.
std::unique_ptr<Source> newDemoSource();

}  // namespace vt
