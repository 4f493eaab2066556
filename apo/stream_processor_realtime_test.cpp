// The per-buffer path must not allocate. This file replaces the global
// operator new/delete of the test binary with counting versions; the count
// is taken only around processBuffer calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "apo/stream_test_support.h"

// The replacements pair malloc with free, as intended; GCC cannot see that
// the replaced operator new is malloc-based.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void countAllocation() {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* countedAlloc(std::size_t size) {
  countAllocation();
  return std::malloc(size == 0 ? 1 : size);
}

// Over-aligned requests take a larger block from malloc and align inside it;
// the word just below the aligned address keeps the block's start for the
// aligned deletes. (Not aligned_alloc: not every C runtime has it.)
void* countedAlignedAlloc(std::size_t size, std::size_t alignment) {
  countAllocation();
  if (size == 0) size = 1;
  void* block = std::malloc(size + alignment + sizeof(void*));
  if (block == nullptr) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  const std::uintptr_t aligned = (first + alignment - 1) / alignment * alignment;
  void** p = reinterpret_cast<void**>(aligned);
  p[-1] = block;
  return p;
}

void alignedFree(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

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

namespace velcvx {
namespace {

using namespace stream_test;

TEST(StreamProcessorRealtimeTest, CounterSeesAllocations) {
  gAllocations = 0;
  gCounting = true;
  auto probe = std::make_unique<std::vector<int>>(100);
  gCounting = false;
  EXPECT_GE(gAllocations.load(), 2);
}

// Thousands of buffers with everything the real-time path can meet: pending
// configurations (applied and refused), frame-count changes (engine
// re-initialised), oversized buffers, and capture writes.
TEST(StreamProcessorRealtimeTest, ProcessBufferDoesNotAllocate) {
  TempRegistryRoot root;
  CaptureDirectory captures(root.base());
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    ASSERT_EQ(settings_test::writeDword(kValueLog, capture ? 1 : 0), ERROR_SUCCESS);
    CaptureDirectory::createStale(captures.input());
    CaptureDirectory::createStale(captures.output());
    const auto processor = lockedProcessor();
    ASSERT_NE(processor, nullptr);
    ASSERT_EQ(processor->inputCaptureOpen(), capture);
    Signal signal;
    std::vector<float> input = signal.next(1100), output(input.size());
    long allocations = 0;
    for (int call = 0; call < 3000; ++call) {
      if (call % 40 == 0) {
        EngineConfig config = configOf(*processor);
        config.section3Enabled = (call / 40) % 2;
        config.sampleRate = (call / 40) % 7 == 6 ? 96000 : 48000;
        config.section2.params[kWordBoostCeilingDb] = 10 + (call / 120) % 5;
        processor->setConfig(config);
        processor->markConfigDirty();
      }
      const uint32_t frames = call % 500 == 499 ? 1100 : (call / 250) % 2 == 0 ? 480 : 441;
      gAllocations = 0;
      gCounting = true;
      processor->processBuffer(input.data(), output.data(), frames, 2);
      gCounting = false;
      allocations += gAllocations.load();
    }
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace velcvx
