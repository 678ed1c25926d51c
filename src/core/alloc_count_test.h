#pragma once
// Heap allocations made by the calling thread since it started (counted by the core test program).
namespace vt::testing {

extern thread_local long gAllocations;

}  // namespace vt::testing
