/*
 * Replaces the global allocation operators with malloc-based ones that record each request before
 * passing it on. The plain and aligned forms of new go through separate helpers, and each delete
 * must match its helper, because an aligned pointer is not the address malloc returned. A running
 * total counts all the time, while a second count and a largest size change only between start and
 * stop. Frees are not counted.
 */
#include "engine/testing/allocation_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacements below pair malloc with free, which is what they are meant
// to do; GCC cannot see that the replaced operator new is malloc-based.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Constant-initialised, so allocations made by other static initialisers are already counted
// correctly.
std::atomic<long> gTotal{0};
std::atomic<bool> gArmed{false};
std::atomic<long> gArmedCount{0};
std::atomic<std::size_t> gArmedLargest{0};

// Runs before malloc, so a request that then fails is counted too.
void countAllocation(std::size_t size) {
  gTotal.fetch_add(1, std::memory_order_relaxed);
  if (gArmed.load(std::memory_order_relaxed)) {
    gArmedCount.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = gArmedLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored value is at least size.
    // With 64 stored and size 100, a thread that stores 200 first makes this one stop.
    while (size > seen && !gArmedLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
}

void* countedAlloc(std::size_t size) {
  countAllocation(size);
  // malloc(0) may return null, which operator new would report as bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}

// Over-aligned requests take a larger block from malloc and align inside it;
// the word just below the aligned address keeps the block's start for the
// aligned deletes. (Not aligned_alloc: not every C runtime has it.)
void* countedAlignedAlloc(std::size_t size, std::size_t alignment) {
  countAllocation(size);
  if (size == 0) size = 1;
  void* block = std::malloc(size + alignment + sizeof(void*));
  if (block == nullptr) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  // Rounds up to the alignment. For a block at 4096 and alignment 64, first is 4104 and aligned is
  // 4160, leaving room for the saved pointer at 4152.
  const std::uintptr_t aligned = (first + alignment - 1) / alignment * alignment;
  void** p = reinterpret_cast<void**>(aligned);
  p[-1] = block;
  return p;
}

void alignedFree(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

namespace velcvx::testing {

long allocationCount() { return gTotal.load(std::memory_order_relaxed); }

void startCountingAllocations() {
  // Reset before arming, so that no allocation of the new run is wiped.
  gArmedCount.store(0, std::memory_order_relaxed);
  gArmedLargest.store(0, std::memory_order_relaxed);
  gArmed.store(true, std::memory_order_release);
}

long stopCountingAllocations() {
  // Disarming keeps both results readable until the next start.
  gArmed.store(false, std::memory_order_release);
  return gArmedCount.load(std::memory_order_relaxed);
}

std::size_t largestCountedAllocation() { return gArmedLargest.load(std::memory_order_relaxed); }

}  // namespace velcvx::testing

void* operator new(std::size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = countedAlignedAlloc(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  if (void* p = countedAlignedAlloc(size, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
// Failure is returned as null here, not thrown.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
