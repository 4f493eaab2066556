// Test helpers for FilterBankStage: blocks of test signals and a fixture that
// sets the stage up from the four section 2 words.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/core/fixed_point.h"

namespace velcvx::testing {

inline constexpr int kFrames = FilterBankStage::kBlockFrames;
inline constexpr int kSamples = FilterBankStage::kBlockSamples;
inline constexpr double kDesignRate = 44100.0;

// One block of 1024 interleaved stereo frames.
using Block = std::vector<int16_t>;

inline Block silence() { return Block(kSamples, 0); }

// Constant values on the left and right channel.
inline Block constantBlock(int16_t left, int16_t right) {
  Block block(kSamples);
  for (int n = 0; n < kFrames; ++n) {
    block[2 * n] = left;
    block[2 * n + 1] = right;
  }
  return block;
}

// A sine on both channels, continuous across blocks: block `index` holds
// frames index * 1024 ... index * 1024 + 1023 of amplitude * sin(2 pi f t).
inline Block sineBlock(double hz, double amplitude, int index) {
  Block block(kSamples);
  for (int n = 0; n < kFrames; ++n) {
    const double t = (static_cast<double>(index) * kFrames + n) / kDesignRate;
    const auto v = static_cast<int16_t>(
        std::lround(std::clamp(amplitude * std::sin(2.0 * std::numbers::pi * hz * t), -32768.0,
                               32767.0)));
    block[2 * n] = v;
    block[2 * n + 1] = v;
  }
  return block;
}

// Every kernel set, and the ones this CPU can run.
inline constexpr FilterKernels kAllKernels[] = {FilterKernels::portable, FilterKernels::sse41,
                                                FilterKernels::avx2, FilterKernels::avx512};

// The sets that run the main pass alongside the detector.
constexpr bool runsSideBySide(FilterKernels kernels) {
  return kernels == FilterKernels::avx2 || kernels == FilterKernels::avx512;
}

inline const char* kernelsName(FilterKernels kernels) {
  switch (kernels) {
    case FilterKernels::portable: return "portable";
    case FilterKernels::sse41: return "SSE4.1";
    case FilterKernels::avx2: return "AVX2";
    case FilterKernels::avx512: return "AVX-512";
  }
  return "?";
}

inline std::vector<FilterKernels> supportedKernels() {
  std::vector<FilterKernels> sets;
  for (const FilterKernels k : kAllKernels) {
    if (cpu::supports(k)) sets.push_back(k);
  }
  return sets;
}

inline StageConfig filterBankWords(int32_t source, int32_t ceilingDb, int32_t inputGain,
                                   int32_t outputGain) {
  StageConfig words{};
  words.params[kWordCoefficientSource] = source;
  words.params[kWordBoostCeilingDb] = ceilingDb;
  words.params[kWordInputGain] = inputGain;
  words.params[kWordOutputGain] = outputGain;
  return words;
}

// Sets every column of one section of `set` to the same coefficients (Q28).
inline void fillSection(CoefficientSet& set, int section, int32_t b0, int32_t b1, int32_t b2,
                        int32_t negA1, int32_t negA2) {
  for (int c = 0; c < kBoostColumns; ++c) {
    const int e = section * kBoostColumns + c;
    set.b0[e] = b0;
    set.b1[e] = b1;
    set.b2[e] = b2;
    set.negA1[e] = negA1;
    set.negA2[e] = negA2;
  }
}

class FilterBankFixture : public ::testing::Test {
 protected:
  int32_t setup(int32_t source, int32_t ceilingDb, int32_t inputGain, int32_t outputGain) {
    return stage().setup(filterBankWords(source, ceilingDb, inputGain, outputGain), config_);
  }

  Block process(const Block& input) {
    Block output(kSamples, 0x5A5A);
    EXPECT_EQ(stage().processBlock(input.data(), output.data()), 0);
    return output;
  }

  // The boost step after each of `count` blocks of `input`.
  std::vector<int32_t> stepsFor(const Block& input, int count) {
    std::vector<int32_t> steps;
    for (int i = 0; i < count; ++i) {
      process(input);
      steps.push_back(stage().boostStep());
    }
    return steps;
  }

  FilterBankStage& stage() { return *stage_; }

  // A fresh stage (not set up) that runs `kernels`.
  void useKernels(FilterKernels kernels) {
    stage_ = std::make_unique<FilterBankStage>();
    ASSERT_TRUE(stage_->setKernels(kernels));
  }

  EngineConfig config_{};
  std::unique_ptr<FilterBankStage> stage_ = std::make_unique<FilterBankStage>();
};

}  // namespace velcvx::testing
