#pragma once
// The core routes: server identity and status, the main window's show and quit, the interface
// language, the telemetry routes and the embedded web files.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http.h"

#include "core/router.h"

namespace vt {

// What the core routes ask of the parts above them, given at start-up.
struct coreRouteHooks {
  // True for a device on the network that still has to pair (it learns only who answers).
  std::function<bool(const HttpRequest&)> mustPair;
  // Brings the main window to the front; false when there is none.
  std::function<bool()> showWindow;
  // The iRacing account summary shown in /api/info ({"loggedIn": false} when not given).
  std::function<nlohmann::json()> accountSummary;
};

void registerCoreRoutes(Router& r, coreRouteHooks hooks);
// The stored interface language ("" when none was stored).
std::string uiLang();

}  // namespace vt
