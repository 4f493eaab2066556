// The per-buffer path must not allocate. This binary links the counting
// operator new/delete; the count is taken only around processBuffer calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "apo/testing/stream_test_support.h"
#include "engine/testing/allocation_counter.h"

namespace velcvx {
namespace {

using namespace stream_test;

TEST(StreamProcessorRealtimeTest, CounterSeesAllocations) {
  velcvx::testing::startCountingAllocations();
  auto probe = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(velcvx::testing::stopCountingAllocations(), 2);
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
      velcvx::testing::startCountingAllocations();
      processor->processBuffer(input.data(), output.data(), frames, 2);
      allocations += velcvx::testing::stopCountingAllocations();
    }
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace velcvx
