// The engine's processing path must not allocate. This binary replaces the
// global operator new/delete with counting versions; the count is taken only
// between startCounting() and stopCounting().
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine_test_support.h"
#include "engine/processing_engine.h"

// The replacements below pair malloc with free, which is what they are meant
// to do; GCC cannot see that the replaced operator new is malloc-based.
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

void startCounting() {
  gAllocations = 0;
  gCounting = true;
}
long stopCounting() {
  gCounting = false;
  return gAllocations.load();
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

TEST(RealtimeAllocationTest, CounterSeesAllocations) {
  startCounting();
  auto probe = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(stopCounting(), 2);
}

// Thousands of buffers with stage switches, word changes (so setups run) and
// refused formats between them, all after initialisation.
TEST(RealtimeAllocationTest, ProcessAndApplyConfigDoNotAllocate) {
  for (const int32_t frames : {480, 1024, 1}) {
    SCOPED_TRACE(frames);
    auto engine = std::make_unique<ProcessingEngine>();
    EngineConfig config = testing_support::disabledConfig(48000, frames);
    config.section2Enabled = 1;
    ASSERT_EQ(engineInitialize(*engine, &config), 0);
    std::vector<float> in(2 * static_cast<size_t>(frames)), out(in.size());
    testing_support::TestSignal signal;

    EngineConfig bad = config;
    bad.sampleRate = 96000;
    long allocations = 0;
    for (int call = 0; call < 4000; ++call) {
      signal.fill(in.data(), frames);
      startCounting();
      if (call % 50 == 0) {
        config.section3Enabled = (call / 50) % 3 == 0 ? 0 : 1;
        config.section2Enabled = (call / 50) % 4 == 3 ? 2 : 1;
        config.section3.params[kWordBaseGain] = 16384 + (call / 150) % 2;
        config.section2.params[kWordBoostCeilingDb] = 14 - (call / 200) % 2;
        engineApplyConfig(*engine, &config);
        bad.section3Enabled = 1;
        bad.section3.params[kWordKneeLevel] = 4000 + call;
        engineApplyConfig(*engine, &bad);
      }
      const int32_t status = engineProcess(*engine, in.data(), out.data());
      allocations += stopCounting();
      ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace velcvx
