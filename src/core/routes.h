#pragma once
// The core routes: server identity and status, the main window's show and quit, the interface
// language, the telemetry routes and the embedded web files.
#include <string>

#include "core/router.h"

namespace vt {

void registerCoreRoutes(Router& r);
// The stored interface language ("" when none was stored).
std::string uiLang();

}  // namespace vt
