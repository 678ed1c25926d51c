#pragma once
// What Vantor costs the computer the simulation runs on (GET /api/cost): the processor share and
// proportional memory of the program and of every process it started (its windows' web engine processes,
// its overlay windows and theirs), per process, per part and in total, next to the simulation's own frame
// rate and processor figures.
#include "core/router.h"

namespace vt {

void registerCostRoutes(Router& r);

}  // namespace vt
