// The overlay-window process. Its window arrives with the overlay windows; until then the process
// has nothing to show and ends.
#include "windows/overlay_process.h"

namespace vt {

int runOverlayProcess(const Options&) { return 1; }

}  // namespace vt
