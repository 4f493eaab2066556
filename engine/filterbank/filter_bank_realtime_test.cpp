// The stage's block and setup calls allocate nothing. This binary links
// the counting global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/filterbank/filter_bank_stage.h"
#include "engine/testing/filter_bank_test_support.h"
#include "engine/testing/allocation_counter.h"


namespace velcvx {
namespace {

using testing::Block;

TEST(FilterBankRealtimeTest, SetupAndProcessBlockDoNotAllocate) {
  // The counter itself must see allocations, or the test proves nothing.
  const long before = velcvx::testing::allocationCount();
  auto stage = std::make_unique<FilterBankStage>();
  ASSERT_GT(velcvx::testing::allocationCount(), before);

  EngineConfig config{};
  const StageConfig loudWords = testing::filterBankWords(1, 20, 200, 200);
  const StageConfig unityWords = testing::filterBankWords(0, 14, 515, 25844);
  const Block quiet = testing::silence();
  const Block loud = testing::sineBlock(2525.0, 32767.0, 0);
  Block output(testing::kSamples);

  const long start = velcvx::testing::allocationCount();
  for (const StageConfig* words : {&loudWords, &unityWords}) {
    stage->setup(*words, config);
    for (int i = 0; i < 10; ++i) stage->processBlock(quiet.data(), output.data());  // step climbs
    stage->processBlock(loud.data(), output.data());                                // step falls
    stage->processBlock(quiet.data(), output.data());
  }
  EXPECT_EQ(velcvx::testing::allocationCount(), start);
}

}  // namespace
}  // namespace velcvx
