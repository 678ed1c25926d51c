// A stand-in for the demo source's factory, used only when the program is linked without the demo: the
// demo's own definition replaces this weak one at link time.
#include "telemetry/sources.h"

namespace vt {

__attribute__((weak)) std::unique_ptr<Source> newDemoSource() { return nullptr; }

}  // namespace vt
