// The leveler as the engine runs it: its 240-frame delay only while it runs,
// the one-block fades when section 3 is switched, and the level it holds on
// real signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "engine/processing_engine.h"
#include "engine/core/sample_conversion.h"

namespace velcvx {
namespace {

using testing_support::disabledConfig;

constexpr int32_t kBlock = 1024;
constexpr int32_t kLevelerDelay = 240;

// A 1 kHz tone of the given amplitude in sample units, equal on both channels.
std::vector<int16_t> tone(int32_t frames, double amplitude, int64_t startFrame = 0) {
  std::vector<int16_t> out(2 * static_cast<size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(startFrame + f) / 48000.0;
    const auto s = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * t)));
    out[2 * f] = out[2 * f + 1] = s;
  }
  return out;
}

// Runs 16-bit samples through the engine as floats, one 1024-frame call per
// block, switching section 3 to `enabledPerBlock[k]` before block k. Returns
// the engine's output, converted back to 16 bits (exact: the conversion
// round trip of a 16-bit value is lossless).
std::vector<int16_t> runLevelerOnly(const std::vector<int16_t>& input, const std::vector<int32_t>& enabledPerBlock) {
  auto engine = std::make_unique<ProcessingEngine>();
  EngineConfig config = disabledConfig(48000, kBlock);
  config.section3Enabled = enabledPerBlock.front();
  EXPECT_EQ(engine->prepare(&config), 0);
  std::vector<float> in(2 * kBlock), out(2 * kBlock);
  std::vector<int16_t> result;
  for (size_t k = 0; k < enabledPerBlock.size(); ++k) {
    if (enabledPerBlock[k] != config.section3Enabled) {
      config.section3Enabled = enabledPerBlock[k];
      EXPECT_EQ(engine->apply(&config), 0);
    }
    for (int32_t i = 0; i < 2 * kBlock; ++i) in[i] = static_cast<float>(input[k * 2 * kBlock + i]) / 32768.0f;
    EXPECT_EQ(engine->process(in.data(), out.data()), 0);
    for (float y : out) result.push_back(floatToInt16(y));
  }
  return result;
}

int16_t fade(int16_t from, int16_t to, int32_t frame) {
  return static_cast<int16_t>((int32_t{from} * (kBlock - frame) + int32_t{to} * frame + 1) >> 10);
}

// A tone too quiet to open the leveler's gate passes at the base gain (1.0),
// so the stage's output is exactly its input delayed by 240 frames. Switching
// it on fades from the unprocessed block to that delayed signal over exactly
// one block; switching it off fades back over exactly one block; the extra
// delay exists only while the stage runs.
TEST(LevelerInEngineTest, SwitchingFadesOverOneBlockAndDelaysOnlyWhileRunning) {
  const std::vector<int32_t> enabled = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0};
  const int32_t blocks = static_cast<int32_t>(enabled.size());
  const std::vector<int16_t> input = tone(blocks * kBlock, 10.0);
  const std::vector<int16_t> output = runLevelerOnly(input, enabled);

  // Input frame f, or silence before the stream started.
  auto in = [&](int64_t f, int ch) -> int16_t { return f < 0 ? int16_t{0} : input[2 * f + ch]; };
  // The leveler was set up when it was switched on, so it starts from a
  // fresh block of silence then.
  const int64_t switchOn = 3 * kBlock;
  auto leveled = [&](int64_t f, int ch) -> int16_t {
    return f - kLevelerDelay < switchOn ? int16_t{0} : in(f - kLevelerDelay, ch);
  };
  // Output call k holds the chain's result for block k - 1.
  for (int32_t k = 1; k < blocks; ++k) {
    const int32_t block = k - 1;
    const int32_t prev = block == 0 ? enabled[0] : enabled[block - 1];
    const int32_t now = enabled[block];
    for (int32_t i = 0; i < kBlock; ++i) {
      const int64_t f = int64_t{block} * kBlock + i;
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(::testing::Message() << "block " << block << " frame " << i << " ch " << ch);
        int16_t expected;
        if (prev == 0 && now == 0) expected = in(f, ch);
        else if (prev == 0 && now == 1) expected = fade(in(f, ch), leveled(f, ch), i);
        else if (prev == 1 && now == 1) expected = leveled(f, ch);
        else expected = fade(leveled(f, ch), in(f, ch), i);
        ASSERT_EQ(output[2 * (int64_t{k} * kBlock + i) + ch], expected);
      }
    }
  }
}

// Output peak of frames [from, to) of a 16-bit stereo stream.
int32_t peakOf(const std::vector<int16_t>& s, int64_t from, int64_t to) {
  int32_t peak = 0;
  for (int64_t i = 2 * from; i < 2 * to; ++i) peak = std::max(peak, std::abs(int32_t{s[i]}));
  return peak;
}

// With the default words a quiet passage is raised to about 3.05 times its
// level, and a loud one is held near the design's output peak of
// ceilingLevel * referenceLevel / 32767 = 12207 (measured on every third
// frame, so a sine peaks slightly higher) within a few leveler frames.
TEST(LevelerInEngineTest, RaisesQuietAndHoldsLoudMaterial) {
  constexpr int32_t kQuietBlocks = 100;  // about 2.1 s
  constexpr int32_t kLoudBlocks = 60;    // about 1.3 s
  std::vector<int16_t> input = tone(kQuietBlocks * kBlock, 1000.0);
  const std::vector<int16_t> loud = tone(kLoudBlocks * kBlock, 30000.0, int64_t{kQuietBlocks} * kBlock);
  input.insert(input.end(), loud.begin(), loud.end());
  const std::vector<int32_t> enabled(kQuietBlocks + kLoudBlocks, 1);
  const std::vector<int16_t> output = runLevelerOnly(input, enabled);

  // Output frame index of input frame f.
  const int64_t latency = kBlock + kLevelerDelay;
  const int64_t loudStart = int64_t{kQuietBlocks} * kBlock + latency;

  // The settled quiet passage: within 2 % of 3.05 x 1000.
  const int32_t quietPeak = peakOf(output, loudStart - 48000, loudStart);
  EXPECT_NEAR(quietPeak, 3052, 61);

  // From 8 leveler frames (40 ms) after the loud passage starts, the output
  // stays near the held peak of about 12600 and never bursts.
  const int32_t heldPeak = peakOf(output, loudStart + 8 * 240 + 240, static_cast<int64_t>(output.size() / 2));
  EXPECT_GE(heldPeak, 12207);
  EXPECT_LE(heldPeak, 12600 * 103 / 100);
}

}  // namespace
}  // namespace velcvx
