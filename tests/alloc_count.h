#pragma once
// Counts the heap allocations of the calling thread, so that tests can check that per-frame paths
// allocate nothing once warm. A test binary that uses these replaces the global allocation functions.
namespace vt::testing {

// Counting is on unless the thread turns it off.
extern thread_local bool gCounting;
extern thread_local long gAllocations;

}  // namespace vt::testing
