// The stage's block and setup calls allocate nothing. This file replaces the
// global allocation functions of the test binary with counting ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/filterbank/filter_bank_stage.h"
#include "engine/filterbank/filter_bank_test_support.h"

namespace {

std::atomic<long> allocationCount{0};

void* countedAllocation(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velcvx {
namespace {

using testing::Block;

TEST(FilterBankRealtimeTest, SetupAndProcessBlockDoNotAllocate) {
  // The counter itself must see allocations, or the test proves nothing.
  const long before = allocationCount.load();
  auto stage = std::make_unique<FilterBankStage>();
  ASSERT_GT(allocationCount.load(), before);

  EngineConfig config{};
  const StageConfig loudWords = testing::filterBankWords(1, 20, 200, 200);
  const StageConfig unityWords = testing::filterBankWords(0, 14, 515, 25844);
  const Block quiet = testing::silence();
  const Block loud = testing::sineBlock(2525.0, 32767.0, 0);
  Block output(testing::kSamples);

  const long start = allocationCount.load();
  for (const StageConfig* words : {&loudWords, &unityWords}) {
    stage->setup(*words, config);
    for (int i = 0; i < 10; ++i) stage->processBlock(quiet.data(), output.data());  // step climbs
    stage->processBlock(loud.data(), output.data());                                // step falls
    stage->processBlock(quiet.data(), output.data());
  }
  EXPECT_EQ(allocationCount.load(), start);
}

}  // namespace
}  // namespace velcvx
