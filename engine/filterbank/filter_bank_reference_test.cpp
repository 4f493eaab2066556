// Inside the design's range the stage's arithmetic (fast wrapping passes
// with an exact saturating fallback, coefficients fetched once per run of
// one step, the b1 = -(-a1) product shared) must give exactly the results of
// the block algorithm written out plainly: 64-bit sums that never overflow
// there, 32-bit stores, coefficients fetched before every sample of a moving
// block. This test runs both over long programme-like signals, with steps
// that move by small and large distances, outputs that saturate, a set whose
// b1 and -a1 are not linked and a set whose state swings far beyond the
// fast passes' bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "engine/filterbank/filter_bank_stage.h"
#include "engine/testing/filter_bank_test_support.h"
#include "engine/testing/sha256_for_tests.h"
#include "engine/core/fixed_point.h"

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
  int64_t largestState() const { return largestState_; }  // largest |w| seen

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
      largestState_ = std::max(largestState_, w < 0 ? -w : w);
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
  int64_t largestState_ = 0;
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

// Two tones and noise at `level` (16-bit units), continuous across blocks.
Block tonesBlock(int index, double level, uint32_t& seed) {
  Block block(kSamples);
  for (int n = 0; n < kFrames; ++n) {
    const double t = (static_cast<double>(index) * kFrames + n) / testing::kDesignRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
    const double left = 0.7 * std::sin(2 * std::numbers::pi * 544.0 * t) + noise;
    const double right = 0.5 * std::sin(2 * std::numbers::pi * 2525.0 * t + 0.5) +
                         0.3 * std::sin(2 * std::numbers::pi * 330.0 * t) - noise;
    block[2 * n] = static_cast<int16_t>(std::clamp(std::lround(level * left), -32768L, 32767L));
    block[2 * n + 1] =
        static_cast<int16_t>(std::clamp(std::lround(level * right), -32768L, 32767L));
  }
  return block;
}

// A level that changes in every block: a triangle from quiet to loud and
// back over 100 blocks, so that the largest recent peak, and with it the
// step, moves in many blocks and by many different distances (runs of many
// lengths, odd and even, between coefficient changes). Every 150th block is
// a full-scale burst that drives the output into saturation.
Block triangleLevelBlock(int index, uint32_t& seed) {
  const int phase = index % 100;
  const double triangle = (phase < 50 ? phase : 100 - phase) / 50.0;
  const double level = index % 150 == 149 ? 40000.0 : 200.0 + 5000.0 * triangle * triangle;
  return tonesBlock(index, level, seed);
}

// A level that rises in every block from quiet to beyond the point where the
// boost is withdrawn, so that the step falls by one to a few steps in many
// blocks (the block peak of the tones and noise does not grow in every one).
Block risingLevelBlock(int index, uint32_t& seed) { return tonesBlock(index, 300.0 + 36.0 * index, seed); }

// Coefficient sets loaded in place of the built-in one (source 1).
enum class LoadedSet {
  kBuiltIn,
  // Every b1 moved off -(-a1) (by 1000 + 10 c in column c): a set whose
  // feed-forward and feedback coefficients are not linked.
  kUnlinked,
  // Section 0 a resonator at 544 Hz (poles at radius 0.9995) with the
  // matching zeros, so that its output follows its input while its state w
  // swings to hundreds of times the input; section 1 at unity. w leaves
  // 2^25 on loud blocks but stays within 32 bits.
  kResonant,
};

void loadSet(CoefficientSet& set, LoadedSet kind) {
  if (kind == LoadedSet::kUnlinked) {
    for (int e = 0; e < kTableEntries; ++e) set.b1[e] = set.b1[e] + 1000 + 10 * (e % kBoostColumns);
  } else if (kind == LoadedSet::kResonant) {
    const double r = 0.9995;
    const double theta = 2 * std::numbers::pi * 544.0 / testing::kDesignRate;
    const auto q28 = [](double v) { return static_cast<int32_t>(std::lround(v * 268435456.0)); };
    const int32_t negA1 = q28(2 * r * std::cos(theta));
    const int32_t negA2 = q28(-r * r);
    testing::fillSection(set, 0, fixed::kUnityQ28, -negA1 + 3, -negA2, negA1, negA2);
    testing::fillSection(set, 1, fixed::kUnityQ28, 0, 0, 0, 0);
  }
}

using FilterBankReferenceTest = FilterBankFixture;

TEST_F(FilterBankReferenceTest, MatchesPlainArithmeticInsideTheDesignRange) {
  using Signal = Block (*)(int, uint32_t&);
  struct Case {
    const char* name;
    int32_t source, ceiling, inputWord, outputWord;
    LoadedSet set;
    Signal signal;
    int minMoves;           // blocks in which the step moves
    bool stateBeyond2To25;  // whether some w leaves [-2^25, 2^25]
  };
  static const Case kCases[] = {
      {"defaults", 1, 14, 515, 25844, LoadedSet::kBuiltIn, programmeBlock, 20, false},
      {"factory, small gains", 2, 20, 60, -30, LoadedSet::kBuiltIn, programmeBlock, 20, false},
      {"low ceiling, loud output", 1, 5, -120, 200, LoadedSet::kBuiltIn, programmeBlock, 10, false},
      {"unity source", 0, 20, 100, -100, LoadedSet::kBuiltIn, programmeBlock, 5, false},
      {"moving by small distances", 1, 20, 0, 0, LoadedSet::kBuiltIn, risingLevelBlock, 140, false},
      {"moving by many distances", 1, 20, 0, 0, LoadedSet::kBuiltIn, triangleLevelBlock, 100,
       false},
      // +20 dB on full-scale 544 Hz drives w beyond 2^25 in the main pass.
      {"+20 dB in, saturating out", 1, 20, 200, 60, LoadedSet::kBuiltIn, triangleLevelBlock, 15,
       true},
      {"unlinked set", 1, 20, 0, 30, LoadedSet::kUnlinked, triangleLevelBlock, 100, false},
      {"unlinked set, small distances", 1, 20, 0, 30, LoadedSet::kUnlinked, risingLevelBlock,
       140, false},
      {"resonant set, large state", 1, 20, 0, 0, LoadedSet::kResonant, triangleLevelBlock, 20,
       true},
      // +14 dB into the resonator: w nears 2^30 and products with it near
      // 2^59, far beyond the fast passes' bound.
      {"resonant set, state near 32 bits", 1, 20, 140, 0, LoadedSet::kResonant,
       triangleLevelBlock, 10, true},
  };
  // Every kernel set this CPU can run.
  for (const FilterKernels kernels : testing::supportedKernels()) {
    RecordProperty(std::string("kernels ") + testing::kernelsName(kernels), "ran");
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << testing::kernelsName(kernels));
      stage_ = std::make_unique<FilterBankStage>();
      ASSERT_TRUE(stage().setKernels(kernels));
      loadSet(stage().loadedSet(), c.set);
      setup(c.source, c.ceiling, c.inputWord, c.outputWord);
      PlainFilterBank plain(stage());
      uint32_t seed = 99;
      int moves = 0;
      for (int i = 0; i < 400; ++i) {
        const Block input = c.signal(i, seed);
        Block expected(kSamples);
        plain.processBlock(input.data(), expected.data());
        ASSERT_EQ(process(input), expected) << "block " << i;
        ASSERT_EQ(stage().boostLevel(), plain.boostLevel()) << "block " << i;
        ASSERT_EQ(stage().boostStep(), plain.boostStep()) << "block " << i;
        moves += stage().previousBoostStep() != stage().boostStep();
      }
      EXPECT_EQ(plain.outOfRange(), 0);
      EXPECT_GE(moves, c.minMoves);
      EXPECT_EQ(plain.largestState() > (int64_t{1} << 25), c.stateBeyond2To25)
          << "largest |w| " << plain.largestState();
      RecordProperty(c.name, moves);
    }
  }
}

// Noise made with integer arithmetic only (no libm, no library
// distributions, so the same on every platform), under a level that swells
// over 40 blocks of every 97, with full-scale bursts on every 13th of the
// other blocks.
Block integerNoiseBlock(int index, uint32_t& seed) {
  const int phase = index % 97;
  const int64_t level = phase < 40 ? 25 * phase * phase + 200 : (index % 13 == 0 ? 40000 : 300);
  Block block(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int64_t a = static_cast<int64_t>(seed >> 16) - 32768;
    seed = seed * 1664525u + 1013904223u;
    const int64_t b = static_cast<int64_t>(seed >> 16) - 32768;
    block[i] = static_cast<int16_t>(std::clamp<int64_t>(a * level / 32768 + b * level / 65536,
                                                        -32768, 32767));
  }
  return block;
}

// The stage's output over 600 blocks of that noise, as little-endian 16-bit
// samples, hashes (first 16 hex digits of SHA-256) to the values the first,
// plainly written implementation of the stage gave, with every kernel set.
// The word sets cover both sources, the unity source, gains from -12 to +20
// dB, saturating output, ceilings far below and above 20.
TEST_F(FilterBankReferenceTest, OutputFingerprintsOfThePlainImplementation) {
  struct Case {
    int32_t source, ceiling, inputWord, outputWord;
    const char* fingerprint;
  };
  static constexpr Case kCases[] = {
      {1, 14, 515, 25844, "cd66b278b871e7e1"}, {2, 20, 60, -30, "ffbf3e0ca060ab10"},
      {1, 5, -120, 200, "4eb52a1e31650c44"},   {0, 20, 100, -100, "26318d08900c7704"},
      {1, 20, 200, 60, "d443e388625a0dee"},    {1, -30, 0, 0, "b3308f4e03bc2d59"},
      {2, 25, 200, 200, "d6bf87184e5dc80a"},
  };
  for (const FilterKernels kernels : testing::supportedKernels()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.source << ", " << c.ceiling << ", " << c.inputWord
                                        << ", " << c.outputWord << ", "
                                        << testing::kernelsName(kernels));
      stage_ = std::make_unique<FilterBankStage>();
      setup(c.source, c.ceiling, c.inputWord, c.outputWord);
      ASSERT_TRUE(stage().setKernels(kernels));
      uint32_t seed = 12345;
      ::velcvx::testing::Sha256 hash;
      for (int i = 0; i < 600; ++i) {
        const Block output = process(integerNoiseBlock(i, seed));
        for (const int16_t v : output) {
          const auto bits = static_cast<uint16_t>(v);
          const uint8_t bytes[2] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
          hash.update(bytes, 2);
        }
      }
      EXPECT_EQ(hash.hexDigest().substr(0, 16), c.fingerprint);
    }
  }
}

}  // namespace
}  // namespace velcvx
