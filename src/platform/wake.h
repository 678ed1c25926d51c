#pragma once
// Wake-ups from programs that cannot signal our named events. A simulation under Wine or Proton is
// republished by a small Windows program (bridge/) that cannot post a POSIX semaphore, but it can write
// to a FIFO through Wine's Z: drive. The reading side makes the FIFO "/dev/shm/vantor-wake-<Name>" for the
// Windows object name it follows (for example "Local\IRSDKDataValidEvent" or "acpmf_physics") and waits on
// it; the writer adds one byte per update.
#include <string>
#include <string_view>

#include "platform/shm.h"

namespace vt::platform {

struct wakeFifo {
  int fd = -1;
  std::string path;
};

// The FIFO's path for a Windows object name ("Local\IRSDKDataValidEvent" → "/dev/shm/vantor-wake-
// IRSDKDataValidEvent").
std::string wakeFifoPath(std::string_view windowsName);

// Makes (or takes over) the FIFO and opens it for reading without blocking. False when that fails; the
// caller then sleeps instead.
bool openWakeFifo(std::string_view windowsName, wakeFifo& out);
// Waits at most `ms` milliseconds for a byte and then empties the FIFO; true when one came. Without a FIFO
// it returns false at once.
bool waitWakeFifo(wakeFifo& w, int ms);
// Closes and removes the FIFO.
void closeWakeFifo(wakeFifo& w);

// Whether the object behind a view was shrunk below the mapped size, removed, or replaced by another object
// of the same name since it was mapped. Reading a shrunk object would fault; a removed or replaced one
// no longer changes.
bool sharedViewStale(std::string_view windowsName, const sharedView& v);

}  // namespace vt::platform
