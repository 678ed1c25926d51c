#pragma once
// How the process's heap gives memory back to the operating system.
#include <cstddef>

namespace vt::platform {

// Blocks of at least `bytes` are taken from the system on their own and given back the moment they are
// freed, rather than kept in the heap for reuse (which the C library otherwise decides by itself, and
// after a few large blocks keeps even those). For a server whose large buffers come and go with clients.
void returnLargeBlocks(size_t bytes);

// At most `n` heaps for all threads (rather than one per thread that ever allocated): less memory kept
// at rest after a burst of work on many threads.
void limitHeapArenas(int n);

// Gives the heap's free pages back to the system (after many blocks were freed at once).
void releaseFreeMemory();

}  // namespace vt::platform
