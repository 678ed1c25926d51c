// Stand-ins for the converters' factories while the program is built without them: a converter's own
// definition replaces these weak ones at link time.
#include "telemetry/sources.h"

namespace vt {

__attribute__((weak)) std::unique_ptr<Source> newACSource(bool) { return nullptr; }
__attribute__((weak)) std::unique_ptr<Source> newLMUSource() { return nullptr; }

}  // namespace vt
