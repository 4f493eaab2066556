// FilterBankStage on real signals, against a slow double-precision model of
// the same Q28 coefficients: the steady-state gain for sines, and how the
// boost is withdrawn as the peak level grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/testing/filter_bank_test_support.h"

namespace velcvx {
namespace {

using testing::Block;
using testing::FilterBankFixture;
using testing::kDesignRate;
using testing::kFrames;
using testing::kSamples;

double q28ToDouble(int32_t v) { return v / 268435456.0; }

// Complex response of one section of `tables` at `column`, for frequency hz.
std::complex<double> sectionResponse(const FilterTables& tables, int section, int column,
                                     double hz) {
  const int e = section * kBoostColumns + column;
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / kDesignRate);
  const std::complex<double> numerator =
      q28ToDouble(tables.b0[e]) + q28ToDouble(tables.b1[e]) * z1 + q28ToDouble(tables.b2[e]) * z1 * z1;
  const std::complex<double> denominator =
      1.0 - q28ToDouble(tables.negA1[e]) * z1 - q28ToDouble(tables.negA2[e]) * z1 * z1;
  return numerator / denominator;
}

double cascadeGain(const FilterTables& tables, int column, double hz) {
  std::complex<double> h = 1.0;
  for (int s = 0; s < kSectionCount; ++s) h *= sectionResponse(tables, s, column, hz);
  return std::abs(h);
}

double db(double gain) { return 20.0 * std::log10(gain); }

// Amplitude of the hz component of one channel of `blocks`, by a least-squares
// fit of a sin + b cos + c (the DC term absorbs the offset that the flooring
// shifts leave).
double toneAmplitude(const std::vector<Block>& blocks, int firstBlock, int channel, double hz) {
  double m[3][3] = {};
  double r[3] = {};
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (int n = 0; n < kFrames; ++n) {
      const double phase = 2.0 * std::numbers::pi * hz *
                           (static_cast<double>(firstBlock + static_cast<int>(b)) * kFrames + n) /
                           kDesignRate;
      const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
      const double y = blocks[b][2 * n + channel];
      for (int i = 0; i < 3; ++i) {
        r[i] += basis[i] * y;
        for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      }
    }
  }
  // Cramer's rule for the two tone coefficients.
  const auto det3 = [](const double (&a)[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  double coefficient[2];
  for (int k = 0; k < 2; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
    }
    coefficient[k] = det3(mk) / d;
  }
  return std::hypot(coefficient[0], coefficient[1]);
}

// A sine faded in over the first two blocks, so that its onset does not ring
// the detector above the steady level.
Block fadedSine(double hz, double amplitude, int index) {
  Block block = testing::sineBlock(hz, amplitude, index);
  for (int n = 0; n < kFrames; ++n) {
    const double t = (static_cast<double>(index) * kFrames + n) / (2.0 * kFrames);
    if (t >= 1.0) break;
    const double fade = 0.5 - 0.5 * std::cos(std::numbers::pi * t);
    const double exact = amplitude * fade *
                         std::sin(2.0 * std::numbers::pi * hz *
                                  (static_cast<double>(index) * kFrames + n) / kDesignRate);
    block[2 * n] = block[2 * n + 1] = static_cast<int16_t>(std::lround(exact));
  }
  return block;
}

double gainWordToLinear(int32_t gain) { return gain / 4096.0; }

// The full-boost columns carry the design: +12 dB at 544 Hz (section 0) and
// +19 dB at 2525 Hz (section 1), 0 dB in column 400.
TEST(FilterBankModelTest, BuiltinSectionsPeakAtTheirCentres) {
  FilterTables tables{};
  std::copy(std::begin(factorySet.b0), std::end(factorySet.b0), tables.b0);
  std::copy(std::begin(factorySet.b1), std::end(factorySet.b1), tables.b1);
  std::copy(std::begin(factorySet.b2), std::end(factorySet.b2), tables.b2);
  std::copy(std::begin(factorySet.negA1), std::end(factorySet.negA1), tables.negA1);
  std::copy(std::begin(factorySet.negA2), std::end(factorySet.negA2), tables.negA2);
  EXPECT_NEAR(db(std::abs(sectionResponse(tables, 0, 0, 544.0))), 12.0, 1e-4);
  EXPECT_NEAR(db(std::abs(sectionResponse(tables, 1, 0, 2525.0))), 19.0, 1e-4);
  EXPECT_NEAR(db(std::abs(sectionResponse(tables, 1, 210, 2525.0))), 19.0 * 190.0 / 380.0, 1e-4);
  for (const double hz : {100.0, 544.0, 2525.0, 10000.0}) {
    EXPECT_NEAR(db(cascadeGain(tables, 400, hz)), 0.0, 1e-4) << hz;
  }
}

using FilterBankResponseTest = FilterBankFixture;

// Low-level sines (detector peaks below 1000, so the boost settles at the
// ceiling's step): the measured gain equals the model's within 0.1 dB.
TEST_F(FilterBankResponseTest, SteadyStateGainMatchesModel) {
  struct Ceiling {
    int32_t word;
    int32_t step;
  };
  static constexpr Ceiling kCeilings[] = {{20, 400}, {14, 298}, {9, 198}, {4, 98}, {0, 18}, {-1, 0}};
  struct Gains {
    int32_t inputWord, outputWord;
  };
  static constexpr Gains kGains[] = {{0, 0}, {60, -40}, {-100, 150}};
  static constexpr double kFrequencies[] = {100.0, 544.0, 1000.0, 2525.0, 5000.0, 10000.0};
  constexpr int kSettleBlocks = 12;
  constexpr int kMeasureBlocks = 8;

  double worst = 0.0;
  for (const Gains& gains : kGains) {
    for (const Ceiling& ceiling : kCeilings) {
      for (const double hz : kFrequencies) {
        SCOPED_TRACE(::testing::Message() << hz << " Hz, word 1 = " << ceiling.word
                                          << ", gains " << gains.inputWord << "/"
                                          << gains.outputWord);
        setup(1, ceiling.word, gains.inputWord, gains.outputWord);
        const FilterTables& tables = stage().workingTables();
        const double inputGain = gainWordToLinear(stage().inputGain());
        const double outputGain = gainWordToLinear(stage().outputGain());
        // Detector peak of about 500 at full boost.
        const double amplitude = 500.0 / (cascadeGain(tables, 0, hz) * inputGain);

        std::vector<Block> inputs;
        std::vector<Block> outputs;
        for (int i = 0; i < kSettleBlocks + kMeasureBlocks; ++i) {
          const Block input = fadedSine(hz, amplitude, i);
          const Block output = process(input);
          if (i >= kSettleBlocks) {
            inputs.push_back(input);
            outputs.push_back(output);
          }
        }
        ASSERT_EQ(stage().channelLevel(0), 0);
        ASSERT_EQ(stage().boostStep(), ceiling.step);

        const int column = FilterBankStage::kMaxBoostStep - ceiling.step;
        const double expectedDb = db(cascadeGain(tables, column, hz) * inputGain * outputGain);
        for (int channel = 0; channel < 2; ++channel) {
          const double measuredDb = db(toneAmplitude(outputs, kSettleBlocks, channel, hz) /
                                       toneAmplitude(inputs, kSettleBlocks, channel, hz));
          EXPECT_NEAR(measuredDb, expectedDb, 0.1) << "channel " << channel;
          worst = std::max(worst, std::fabs(measuredDb - expectedDb));
        }
      }
    }
  }
  RecordProperty("worstDeviationMilliDb", static_cast<int>(worst * 1000.0));
}

// Louder sines lower the boost along the law: once the history holds the
// sine's peaks, boostLevel is t = (20.9404 - D) - k * a dB with a the
// detector's peak at full boost, k = 0.00032 (slopeSelect 500) and D = 0
// (word 1 = 20), the step is 20 t limited to 0..400, and it falls steadily as
// the level grows.
TEST_F(FilterBankResponseTest, BoostIsWithdrawnAlongTheLaw) {
  constexpr double kSlopeDbPerUnit = 0.00032;
  constexpr double kInterceptDb = 20.9404;
  for (const double hz : {544.0, 1000.0, 2525.0}) {
    SCOPED_TRACE(::testing::Message() << hz << " Hz");
    int32_t previousStep = FilterBankStage::kMaxBoostStep;
    int32_t previousLevel = 0;
    std::vector<int32_t> steps;
    for (double amplitude = 100.0; amplitude < 32768.0; amplitude *= 1.25) {
      SCOPED_TRACE(::testing::Message() << "amplitude " << amplitude);
      setup(1, 20, 0, 0);
      for (int i = 0; i < 70; ++i) process(fadedSine(hz, amplitude, i));
      const int32_t a = std::max(stage().channelLevel(0), stage().channelLevel(1));

      // The detector measures the peak under full boost.
      const double fullBoostPeak = amplitude * cascadeGain(stage().workingTables(), 0, hz);
      if (fullBoostPeak >= 1100.0) {
        EXPECT_NEAR(a / fullBoostPeak, 1.0, 0.02);
      } else if (fullBoostPeak < 900.0) {
        EXPECT_EQ(a, 0);  // below the history's threshold
      }

      const double lawDb = kInterceptDb - kSlopeDbPerUnit * a;
      EXPECT_NEAR(stage().boostLevel() / 1048576.0, lawDb, 1e-5);
      const double lawSteps = 20.0 * lawDb;
      const auto expectedStep =
          static_cast<int32_t>(std::clamp(std::floor(lawSteps), 0.0, 400.0));
      if (std::fabs(lawSteps - std::round(lawSteps)) > 1e-4) {
        EXPECT_EQ(stage().boostStep(), expectedStep);
      } else {
        EXPECT_NEAR(stage().boostStep(), expectedStep, 1);
      }
      EXPECT_GE(a, previousLevel);
      EXPECT_LE(stage().boostStep(), previousStep);
      previousLevel = a;
      previousStep = stage().boostStep();
      steps.push_back(previousStep);
    }
    EXPECT_EQ(steps.front(), 400);
    EXPECT_EQ(steps.back(), 0);
  }
}

}  // namespace
}  // namespace velcvx
