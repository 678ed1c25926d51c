#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace vt::platform {

// The Windows heap already takes blocks above its own threshold (about half a megabyte) from the system
// on their own and gives them back when freed, and has one heap for every thread.
void returnLargeBlocks(size_t) {}

void limitHeapArenas(int) {}

void releaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace vt::platform
