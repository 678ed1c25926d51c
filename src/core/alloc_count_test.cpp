// Counts the heap allocations of the calling thread, so that tests can check that the per-frame paths of
// the reader and the stream allocate nothing once warm. Replaces the global allocation functions of the
// core test program.
#include <cstdlib>
#include <new>

#include "core/alloc_count_test.h"

namespace vt::testing {

thread_local long gAllocations = 0;

}  // namespace vt::testing

void* operator new(std::size_t n) {
  ++vt::testing::gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++vt::testing::gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
