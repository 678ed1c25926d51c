#pragma once
// The variable tables that synthesised images publish: names, types, units and descriptions follow
// iRacing's own telemetry so that every consumer reads other simulations the same way.
#include <vector>

#include "telemetry/writer.h"

namespace vt {

// The common table: session, player car, engine, weather and the per-car (64-element) arrays.
std::vector<demoVar> commonVars();
// The tyre table: per tyre LF, RF, LR, RR the carcass temperatures, tread, cold pressure and brake line
// pressure.
std::vector<demoVar> tyreVars();
// The common table followed by the tyre table (what the demo race publishes).
std::vector<demoVar> demoVars();
// The converters' table: common and tyre tables, driver aids and energy, live tyre pressures and brake
// temperatures (Le Mans Ultimate).
std::vector<demoVar> converterVars();
// The converters' table with the extra values of Assetto Corsa and ACC.
std::vector<demoVar> acVars();

}  // namespace vt
