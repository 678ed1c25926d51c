#pragma once
// What Vantor costs the computer the simulation runs on (GET /api/cost): its own processor share and
// memory, its overlay processes' included, next to the simulation's own frame rate and processor figures.
#include "core/router.h"

namespace vt {

void registerCostRoutes(Router& r);

}  // namespace vt
