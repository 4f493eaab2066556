// The engine's processing path must not allocate. This binary links the
// counting operator new/delete; the count is taken only between
// startCountingAllocations() and stopCountingAllocations().
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "engine/processing_engine.h"
#include "engine/testing/allocation_counter.h"

namespace {
using velcvx::testing::startCountingAllocations;
using velcvx::testing::stopCountingAllocations;
}  // namespace


namespace velcvx {
namespace {

TEST(RealtimeAllocationTest, CounterSeesAllocations) {
  startCountingAllocations();
  auto probe = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(stopCountingAllocations(), 2);
}

// Thousands of buffers with stage switches, word changes (so setups run),
// new coefficient sets under the same words and refused formats between
// them, all after initialisation.
TEST(RealtimeAllocationTest, ProcessAndApplyConfigDoNotAllocate) {
  for (const int32_t frames : {480, 1024, 1}) {
    SCOPED_TRACE(frames);
    auto engine = std::make_unique<ProcessingEngine>();
    EngineConfig config = testing_support::disabledConfig(48000, frames);
    config.section2Enabled = 1;
    ASSERT_EQ(engine->prepare(&config), 0);
    std::vector<float> in(2 * static_cast<size_t>(frames)), out(in.size());
    testing_support::TestSignal signal;

    EngineConfig bad = config;
    bad.sampleRate = 96000;
    // New tables under the same words, between buffers.
    const auto other = std::make_unique<CoefficientSet>(engine->loadedCoefficients());
    long allocations = 0;
    for (int call = 0; call < 4000; ++call) {
      signal.fill(in.data(), frames);
      startCountingAllocations();
      if (call % 50 == 0) {
        config.section3Enabled = (call / 50) % 3 == 0 ? 0 : 1;
        config.section2Enabled = (call / 50) % 4 == 3 ? 2 : 1;
        config.section3.params[kWordBaseGain] = 16384 + (call / 150) % 2;
        config.section2.params[kWordBoostCeilingDb] = 14 - (call / 200) % 2;
        engine->apply(&config);
        bad.section3Enabled = 1;
        bad.section3.params[kWordKneeLevel] = 4000 + call;
        engine->apply(&bad);
      }
      if (call % 70 == 0) engine->loadCoefficients(*other);
      const int32_t status = engine->process(in.data(), out.data());
      allocations += stopCountingAllocations();
      ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace velcvx
