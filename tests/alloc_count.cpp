// The global allocation functions of a test binary that counts allocations (pulled in by the linker
// only where a test refers to the counters).
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace vt::testing {

thread_local bool gCounting = true;
thread_local long gAllocations = 0;

}  // namespace vt::testing

void* operator new(std::size_t n) {
  if (vt::testing::gCounting) ++vt::testing::gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
