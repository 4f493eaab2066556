// Inside the design's range the stage's arithmetic (exact split sums,
// saturation, per-step coefficient fetches) must give exactly the results of
// the block algorithm written out plainly: 64-bit sums that never overflow
// there, 32-bit stores, coefficients fetched before every sample of a moving
// block. This test runs both over a long programme-like signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "engine/filterbank/filter_bank_stage.h"
#include "engine/filterbank/filter_bank_test_support.h"

namespace velcvx {
namespace {

using testing::Block;
using testing::FilterBankFixture;
using testing::kFrames;
using testing::kSamples;

// The block algorithm, transcribed step by step with plain arithmetic. It
// takes the working tables and constants from a stage that has been set up,
// and counts every value that leaves 32 bits (there must be none).
class PlainFilterBank {
 public:
  explicit PlainFilterBank(const FilterBankStage& stage)
      : tables_(stage.workingTables()),
        inputGain_(stage.inputGain()),
        outputGain_(stage.outputGain()),
        slope_(stage.levelSlope()),
        intercept_(stage.levelIntercept()) {}

  void processBlock(const int16_t* input, int16_t* output) {
    int32_t x[2][kFrames];
    for (int ch = 0; ch < 2; ++ch) {
      for (int n = 0; n < kFrames; ++n) x[ch][n] = input[2 * n + ch] * inputGain_;
    }
    for (int ch = 0; ch < 2; ++ch) {
      int32_t p = 0;
      for (int n = 0; n < kFrames; ++n) {
        const int32_t y = cascade(detector_[ch], 400, x[ch][n]);
        p = std::max(p, std::abs(y));
      }
      if (p >= 1000) {
        for (int i = 49; i > 0; --i) history_[ch][i] = history_[ch][i - 1];
        history_[ch][0] = p;
      }
      level_[ch] = *std::max_element(history_[ch], history_[ch] + 50);
    }
    const int64_t a = std::max(level_[0], level_[1]);
    previousStep_ = step_;
    const int64_t product = a * 4096 * slope_;
    const int64_t tWide = (product + intercept_) >> 32;
    outOfRange_ += tWide != static_cast<int32_t>(tWide);
    const auto t = static_cast<int32_t>(tWide);
    int32_t next = t;
    if (int64_t{t} - boostLevel_ < -20971520) {
      next = boostLevel_ - 20971520;
    } else if (int64_t{t} - boostLevel_ > 3145728) {
      next = boostLevel_ + 3145728;
    }
    if (!started_) next = 0;
    started_ = true;
    boostLevel_ = next;
    step_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{20} * boostLevel_, 0, 419430400) >> 20);

    const int32_t q = step_;
    const int32_t pStep = previousStep_;
    const int32_t distance = std::abs(q - pStep);
    for (int ch = 0; ch < 2; ++ch) {
      for (int n = 0; n < kFrames; ++n) {
        int32_t s = pStep;
        if (distance > 0) {
          const int32_t d = 1024 / (distance + 1);
          const int32_t moved =
              std::min(distance, std::max(0, static_cast<int32_t>(std::floor((n - 1.0) / d))));
          s = pStep + (q > pStep ? moved : -moved);
        }
        const int32_t v = cascade(main_[ch], s, x[ch][n]);
        const int64_t z = (int64_t{v} * outputGain_) >> 12;
        output[2 * n + ch] = static_cast<int16_t>(std::clamp<int64_t>(z, -32768, 32767));
      }
    }
  }

  int32_t boostStep() const { return step_; }
  int32_t boostLevel() const { return boostLevel_; }
  long outOfRange() const { return outOfRange_; }

 private:
  struct State {
    int32_t w1[2] = {};
    int32_t w2[2] = {};
  };

  int32_t cascade(State& state, int32_t step, int32_t x) {
    const int c = 400 - step;
    int32_t out = 0;
    for (int j = 0; j < 2; ++j) {
      const int e = j * 401 + c;
      const int64_t u = j == 0 ? int64_t{x} * 65536 : int64_t{out} * 268435456;
      const int64_t w = (u + int64_t{tables_.negA2[e]} * state.w2[j] +
                         int64_t{tables_.negA1[e]} * state.w1[j]) >> 28;
      outOfRange_ += w != static_cast<int32_t>(w);
      const int64_t y = (int64_t{tables_.b0[e]} * w + int64_t{tables_.b2[e]} * state.w2[j] +
                         int64_t{tables_.b1[e]} * state.w1[j]) >> 28;
      outOfRange_ += y != static_cast<int32_t>(y);
      state.w2[j] = state.w1[j];
      state.w1[j] = static_cast<int32_t>(w);
      out = static_cast<int32_t>(y);
    }
    return out;
  }

  const FilterTables& tables_;
  int32_t inputGain_, outputGain_;
  int64_t slope_, intercept_;
  State detector_[2];
  State main_[2];
  int32_t history_[2][50] = {};
  int32_t level_[2] = {};
  int32_t boostLevel_ = 0;
  bool started_ = false;
  int32_t step_ = 0;
  int32_t previousStep_ = 0;
  long outOfRange_ = 0;
};

// Programme-like material: two tones and noise under a level that changes
// from block to block (slow swells, quiet stretches, full-scale bursts), so
// that the step climbs, falls and ramps by many different distances.
Block programmeBlock(int index, uint32_t& seed) {
  const int phase = index % 90;
  double level = 200.0 + 9000.0 * (phase % 30) * (phase % 30) / 900.0;  // swells
  if (phase >= 60 && phase < 70) level = 60.0;                            // below the threshold
  if (index % 150 == 149) level = 32767.0;                                // a burst
  Block block(kSamples);
  for (int n = 0; n < kFrames; ++n) {
    const double t = (static_cast<double>(index) * kFrames + n) / testing::kDesignRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.3;
    const double left = 0.5 * std::sin(2 * std::numbers::pi * 544.0 * t) +
                        0.3 * std::sin(2 * std::numbers::pi * 2525.0 * t) + noise;
    const double right = 0.6 * std::sin(2 * std::numbers::pi * 1800.0 * t + 1.0) - noise;
    block[2 * n] = static_cast<int16_t>(std::clamp(std::lround(level * left), -32768L, 32767L));
    block[2 * n + 1] =
        static_cast<int16_t>(std::clamp(std::lround(level * right), -32768L, 32767L));
  }
  return block;
}

using FilterBankReferenceTest = FilterBankFixture;

TEST_F(FilterBankReferenceTest, MatchesPlainArithmeticInsideTheDesignRange) {
  struct Words {
    int32_t source, ceiling, inputWord, outputWord;
    int minMoves;  // blocks in which the step moves
  };
  static constexpr Words kWords[] = {
      {1, 14, 515, 25844, 20}, {2, 20, 60, -30, 20}, {1, 5, -120, 200, 10}, {0, 20, 100, -100, 5}};
  for (const Words& words : kWords) {
    SCOPED_TRACE(::testing::Message() << words.source << ", " << words.ceiling << ", "
                                      << words.inputWord << ", " << words.outputWord);
    setup(words.source, words.ceiling, words.inputWord, words.outputWord);
    PlainFilterBank plain(stage());
    uint32_t seed = 99;
    int moves = 0;
    for (int i = 0; i < 400; ++i) {
      const Block input = programmeBlock(i, seed);
      Block expected(kSamples);
      plain.processBlock(input.data(), expected.data());
      ASSERT_EQ(process(input), expected) << "block " << i;
      ASSERT_EQ(stage().boostLevel(), plain.boostLevel()) << "block " << i;
      ASSERT_EQ(stage().boostStep(), plain.boostStep()) << "block " << i;
      moves += stage().previousBoostStep() != stage().boostStep();
    }
    EXPECT_EQ(plain.outOfRange(), 0);
    EXPECT_GE(moves, words.minMoves);
    RecordProperty("moves", moves);
  }
}

}  // namespace
}  // namespace velcvx
