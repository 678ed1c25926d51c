// The game preference. Until the settings record exists every source is looked for ("auto").
#include "core/telemetry.h"

namespace vt {

std::string gamePref() { return "auto"; }

}  // namespace vt
