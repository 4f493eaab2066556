#include "engine/leveler/allocation_counter_for_tests.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> count{0};
}  // namespace

namespace velcvx::testing {
long allocationCount() { return count.load(std::memory_order_relaxed); }
}  // namespace velcvx::testing

// The replaceable global allocation functions; the array and nothrow forms
// forward to these by default.
void* operator new(std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
