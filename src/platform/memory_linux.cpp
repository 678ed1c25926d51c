#include "platform/memory.h"

#include <malloc.h>

namespace vt::platform {

void returnLargeBlocks(size_t bytes) {
  // A fixed threshold also stops glibc from raising it after each large free.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void limitHeapArenas(int n) { mallopt(M_ARENA_MAX, n); }

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace vt::platform
