#include "tools/traced_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "tools/offline_processor.h"

namespace velcvx::tools {
namespace {

// Quiet (detector peaks below 1000), then loud, then quiet again: the boost
// climbs, is withdrawn and climbs back; the leveler (when on) moves its gain.
std::vector<float> testSignal(int32_t rate, int64_t frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = (t > 0.5 && t < 1.0) ? 0.8 : 0.001;
    const double s = level * std::sin(2.0 * 3.14159265358979 * 1000.0 * t);
    v[2 * i] = static_cast<float>(s);
    v[2 * i + 1] = static_cast<float>(0.7 * s);
  }
  return v;
}

// The trace engine takes one block per call; the effect takes the host's
// buffers. Both must go through the same blocks and give the same output.
TEST(TracedEngineTest, OutputEqualsTheEngineRunWithTheHostsBuffers) {
  for (const int32_t rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    const int64_t frames = 3 * rate / 2 + 77;
    const std::vector<float> in = testSignal(rate, frames);
    const EngineConfig config = defaultToolConfig(rate, hostFramesFor(rate));
    std::vector<float> expected(in.size());
    ASSERT_TRUE(processStereo(config, in.data(), frames, expected.data()).processed);
    const TracedRun run = runTraced(config, factorySet, in.data(), frames);
    ASSERT_TRUE(run.processed);
    ASSERT_EQ(run.output.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(run.output[i], expected[i]) << "sample " << i;
    EXPECT_EQ(static_cast<int64_t>(run.rows.size()), (frames + 1023) / 1024);
  }
}

TEST(TracedEngineTest, RecordsTheBoostClimbAndItsWithdrawal) {
  const int32_t rate = 48000;
  const int64_t frames = 2 * rate;
  const std::vector<float> in = testSignal(rate, frames);
  const TracedRun run = runTraced(defaultToolConfig(rate, 480), factorySet, in.data(), frames);
  ASSERT_TRUE(run.processed);
  // After setup the first block runs at step 0, then the step climbs by 60
  // per block towards 298 (ceiling 14 dB) while the input is quiet.
  const int32_t kClimb[] = {0, 60, 120, 180, 240, 298, 298};
  for (size_t b = 0; b < std::size(kClimb); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(run.rows[b].boostStep, kClimb[b]);
    EXPECT_FALSE(run.rows[b].levelerOn);
    EXPECT_EQ(run.rows[b].levelerGainQ28, 268435456);
  }
  // The loud part (0.5 .. 1 s) withdraws the boost.
  const TraceRow& loud = run.rows[static_cast<size_t>(0.9 * rate / 1024)];
  EXPECT_LT(loud.boostStep, 100);
  EXPECT_NEAR(loud.timeSeconds, 0.9, 1024.0 / rate);
}

TEST(TracedEngineTest, RecordsTheLevelersGainWhenItRuns) {
  const int32_t rate = 48000;
  const int64_t frames = rate;
  const std::vector<float> in = testSignal(rate, frames);
  EngineConfig config = defaultToolConfig(rate, 480);
  config.section3Enabled = 1;
  const TracedRun run = runTraced(config, factorySet, in.data(), frames);
  ASSERT_TRUE(run.processed);
  // The same as the engine run with the host's buffers, whose output keeps
  // the leveler's 240 frames of latency.
  std::vector<float> expected(in.size());
  ASSERT_TRUE(processStereo(config, in.data(), frames, expected.data()).processed);
  constexpr size_t kLevelerDelaySamples = 2 * 240;
  for (size_t i = 0; i + kLevelerDelaySamples < expected.size(); ++i) {
    ASSERT_EQ(run.output[i], expected[i + kLevelerDelaySamples]) << "sample " << i;
  }
  ASSERT_FALSE(run.rows.empty());
  bool moved = false;
  for (const TraceRow& row : run.rows) {
    EXPECT_TRUE(row.levelerOn);
    moved = moved || row.levelerGainQ28 != 268435456;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace velcvx::tools
