#include "engine/filterbank/filter_bank_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "engine/testing/filter_bank_test_support.h"
#include "engine/core/status.h"

namespace velcvx {
namespace {

using testing::Block;
using testing::constantBlock;
using testing::FilterBankFixture;
using testing::fillSection;
using testing::kFrames;
using testing::kSamples;
using testing::silence;
using testing::sineBlock;

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kBaseIntercept = FilterBankStage::kBaseLevelIntercept;  // 20.9404 dB, Q52
constexpr int64_t kDbQ52 = int64_t{1} << 52;
constexpr int64_t kBuiltinSlope = -351843720;  // slopeSelect 500
constexpr int64_t kUnitySlope = 268435456;
constexpr int32_t kNearEightQ28 = 2144000000;  // about 7.99, the largest blob magnitude is below 8

// A deterministic full-range test signal.
Block noiseBlock(uint32_t& seed) {
  Block block(kSamples);
  for (int16_t& s : block) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
  }
  return block;
}

// A block whose left and right channels reach the given peaks at one sample
// and stay below 100 elsewhere.
Block peakBlock(int16_t leftPeak, int16_t rightPeak) {
  Block block = constantBlock(50, -50);
  block[2 * 300] = leftPeak;
  block[2 * 700 + 1] = rightPeak;
  return block;
}

using FilterBankSetupTest = FilterBankFixture;

TEST_F(FilterBankSetupTest, ResultsConstantsAndGains) {
  struct Case {
    int32_t source, ceiling, inputWord, outputWord;
    int32_t status;
    int64_t offsetDb;  // intercept lowered by this many whole dB
    int64_t slope;
    int32_t inputGain, outputGain;  // as processing uses them
  };
  static constexpr Case kCases[] = {
      {1, 14, 0, 0, kStatusOk, 6, kBuiltinSlope, 4096, 4096},
      {2, 14, 0, 0, kStatusOk, 6, kBuiltinSlope, 4096, 4096},
      {0, 14, 0, 0, kStatusUnsupported, 6, kUnitySlope, 4096, 4096},
      {3, 14, 0, 0, kStatusUnsupported, 6, kUnitySlope, 4096, 4096},
      {-1, 14, 0, 0, kStatusUnsupported, 6, kUnitySlope, 4096, 4096},
      {1, 20, 0, 0, kStatusOk, 0, kBuiltinSlope, 4096, 4096},
      // Above 20 the set's defaultCeiling (14) is used; the unity source has none.
      {1, 25, 0, 0, kStatusUnsupported, 6, kBuiltinSlope, 4096, 4096},
      {2, 25, 0, 0, kStatusUnsupported, 6, kBuiltinSlope, 4096, 4096},
      {0, 25, 0, 0, kStatusUnsupported, 0, kUnitySlope, 4096, 4096},
      {1, 20, -200, 200, kStatusOk, 0, kBuiltinSlope, 409, 40960},
      {1, 20, 200, -200, kStatusOk, 0, kBuiltinSlope, 40960, 409},
      {1, 20, 60, -40, kStatusOk, 0, kBuiltinSlope, 8172, 2584},
      // Both gain words out of range (the defaults): unity gains.
      {1, 14, 515, 25844, kStatusUnsupported, 6, kBuiltinSlope, 4096, 4096},
      // Exactly one out of range: unity for that gain, the other from the table.
      {1, 20, 201, -200, kStatusUnsupported, 0, kBuiltinSlope, 4096, 409},
      {1, 20, 0, -201, kStatusUnsupported, 0, kBuiltinSlope, 4096, 4096},
      {1, 20, kInt32Min, 200, kStatusUnsupported, 0, kBuiltinSlope, 4096, 40960},
      {1, 20, -200, kInt32Max, kStatusUnsupported, 0, kBuiltinSlope, 409, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "words " << c.source << ", " << c.ceiling << ", "
                                      << c.inputWord << ", " << c.outputWord);
    EXPECT_EQ(setup(c.source, c.ceiling, c.inputWord, c.outputWord), c.status);
    EXPECT_TRUE(stage().ready());
    EXPECT_EQ(stage().levelIntercept(), kBaseIntercept - c.offsetDb * kDbQ52);
    EXPECT_EQ(stage().levelSlope(), c.slope);
    EXPECT_EQ(stage().inputGain(), c.inputGain);
    EXPECT_EQ(stage().outputGain(), c.outputGain);
  }
}

// Word 1 may hold any 32-bit value: the offset 20 - word 1 is bounded at 21 dB
// (from there on every step is 0 anyway). The step is the one silence settles
// at, which is what the audio hears.
TEST_F(FilterBankSetupTest, CeilingWordExtremes) {
  struct Case {
    int32_t ceiling;
    int32_t status;
    int64_t offsetDb;
    int32_t settledStep;
  };
  static constexpr Case kCases[] = {
      {kInt32Min, kStatusOk, 21, 0}, {-1000, kStatusOk, 21, 0},
      {-2, kStatusOk, 21, 0},        {-1, kStatusOk, 21, 0},
      {0, kStatusOk, 20, 18},        {1, kStatusOk, 19, 38},
      {14, kStatusOk, 6, 298},       {19, kStatusOk, 1, 398},
      {20, kStatusOk, 0, 400},       {21, kStatusUnsupported, 6, 298},
      {25, kStatusUnsupported, 6, 298}, {kInt32Max, kStatusUnsupported, 6, 298},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ceiling);
    EXPECT_EQ(setup(1, c.ceiling, 0, 0), c.status);
    EXPECT_EQ(stage().levelIntercept(), kBaseIntercept - c.offsetDb * kDbQ52);
    EXPECT_EQ(stepsFor(silence(), 10).back(), c.settledStep);
  }
}

// Above 20, word 1 takes the set's defaultCeiling, which loadedSet carries as a
// plain word: any value of it is bounded the same way.
TEST_F(FilterBankSetupTest, DefaultCeilingExtremes) {
  struct Case {
    int32_t defaultCeiling;
    int64_t offsetDb;
  };
  static constexpr Case kCases[] = {
      {kInt32Min, 21}, {-5, 21}, {0, 20}, {19, 1}, {20, 0}, {21, 0}, {kInt32Max, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.defaultCeiling);
    stage().loadedSet().defaultCeiling = c.defaultCeiling;
    EXPECT_EQ(setup(1, 25, 0, 0), kStatusUnsupported);
    EXPECT_EQ(stage().levelIntercept(), kBaseIntercept - c.offsetDb * kDbQ52);
  }
}

TEST_F(FilterBankSetupTest, SlopeBySlopeSelect) {
  struct Case {
    int32_t slopeSelect;
    int64_t slope;
  };
  static constexpr Case kCases[] = {
      {kInt32Max, -351843720}, {500, -351843720}, {499, -406819302}, {300, -406819302},
      {299, -461794883},       {200, -461794883}, {199, -516770465}, {100, -516770465},
      {99, -571746046},        {0, -571746046},   {kInt32Min, -571746046},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.slopeSelect);
    stage().loadedSet().slopeSelect = c.slopeSelect;
    EXPECT_EQ(setup(1, 20, 0, 0), kStatusOk);
    EXPECT_EQ(stage().levelSlope(), c.slope);
  }
}

void expectTablesEqual(const FilterTables& working, const CoefficientSet& set) {
  EXPECT_TRUE(std::equal(std::begin(set.b0), std::end(set.b0), working.b0));
  EXPECT_TRUE(std::equal(std::begin(set.b1), std::end(set.b1), working.b1));
  EXPECT_TRUE(std::equal(std::begin(set.b2), std::end(set.b2), working.b2));
  EXPECT_TRUE(std::equal(std::begin(set.negA1), std::end(set.negA1), working.negA1));
  EXPECT_TRUE(std::equal(std::begin(set.negA2), std::end(set.negA2), working.negA2));
}

// The source is copied at setup: source 2 always gives the built-in contents,
// source 1 this engine's loadedSet as it was at setup, anything else unity.
TEST_F(FilterBankSetupTest, SourceSelection) {
  CoefficientSet& loaded = stage().loadedSet();
  fillSection(loaded, 0, 1, 2, 3, 4, 5);
  fillSection(loaded, 1, 6, 7, 8, 9, 10);
  loaded.slopeSelect = 150;

  EXPECT_EQ(setup(2, 20, 0, 0), kStatusOk);
  expectTablesEqual(stage().workingTables(), factorySet);
  EXPECT_EQ(stage().levelSlope(), -351843720);

  EXPECT_EQ(setup(1, 20, 0, 0), kStatusOk);
  expectTablesEqual(stage().workingTables(), loaded);
  EXPECT_EQ(stage().levelSlope(), -516770465);

  // A later write of loadedSet reaches the working tables only at the next setup.
  const CoefficientSet before = loaded;
  fillSection(loaded, 0, 11, 12, 13, 14, 15);
  expectTablesEqual(stage().workingTables(), before);

  for (const int32_t source : {0, 3, -1}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(setup(1, 20, 0, 0), kStatusOk);
    EXPECT_EQ(setup(source, 20, 0, 0), kStatusUnsupported);
    const FilterTables& working = stage().workingTables();
    for (int e = 0; e < kTableEntries; ++e) {
      ASSERT_EQ(working.b0[e], fixed::kUnityQ28) << e;
      ASSERT_EQ(working.b1[e], 0) << e;
      ASSERT_EQ(working.b2[e], 0) << e;
      ASSERT_EQ(working.negA1[e], 0) << e;
      ASSERT_EQ(working.negA2[e], 0) << e;
    }
  }
}

// Every engine owns its loadedSet; factorySet is shared and never changes.
TEST(FilterBankOwnershipTest, EachStageHasItsOwnLoadedSet) {
  auto first = std::make_unique<FilterBankStage>();
  auto second = std::make_unique<FilterBankStage>();
  EXPECT_NE(&first->loadedSet(), &second->loadedSet());
  for (const FilterBankStage* stage : {first.get(), second.get()}) {
    const CoefficientSet& set = stage->loadedSet();
    EXPECT_EQ(set.defaultInputGain, 515);
    EXPECT_EQ(set.defaultOutputGain, 25844);
    EXPECT_EQ(set.defaultCeiling, 14);
    EXPECT_EQ(set.slopeSelect, 500);
    EXPECT_TRUE(std::equal(std::begin(set.b0), std::end(set.b0), factorySet.b0));
    EXPECT_TRUE(std::equal(std::begin(set.negA2), std::end(set.negA2), factorySet.negA2));
  }
  fillSection(first->loadedSet(), 0, 1, 2, 3, 4, 5);
  first->loadedSet().slopeSelect = 0;
  EXPECT_EQ(second->loadedSet().slopeSelect, 500);
  EXPECT_TRUE(std::equal(std::begin(second->loadedSet().b0), std::end(second->loadedSet().b0),
                         factorySet.b0));
  EXPECT_EQ(factorySet.b0[0], 283666912);
  EXPECT_EQ(factorySet.slopeSelect, 500);
}

TEST_F(FilterBankSetupTest, KeepsWordsAndExtras) {
  int marker = 0;
  StageConfig words = testing::filterBankWords(1, 14, -5, 7);
  words.extraCount = 1;
  words.extraData = &marker;
  stage().setup(words, config_);
  EXPECT_TRUE(std::equal(std::begin(words.params), std::end(words.params),
                         stage().keptWords().params));
  EXPECT_EQ(stage().keptWords().extraCount, 1);
  EXPECT_EQ(stage().keptWords().extraData, &marker);
  words.extraCount = 0;
  stage().setup(words, config_);
  EXPECT_EQ(stage().keptWords().extraData, nullptr);
}

// Setup clears all filter state, the peak history and the boost tracking:
// running it twice after audio equals running it once on a fresh stage.
TEST_F(FilterBankSetupTest, SetupResetsAllState) {
  setup(1, 20, 60, 0);
  uint32_t seed = 1;
  for (int i = 0; i < 12; ++i) process(noiseBlock(seed));
  ASSERT_GT(stage().channelLevel(0), 0);
  setup(1, 14, 0, 0);
  setup(1, 14, 0, 0);

  auto fresh = std::make_unique<FilterBankStage>();
  fresh->setup(testing::filterBankWords(1, 14, 0, 0), config_);
  EXPECT_EQ(stage().boostLevel(), 0);
  EXPECT_EQ(stage().boostStep(), 0);
  EXPECT_EQ(stage().previousBoostStep(), 0);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(stage().channelLevel(ch), 0);
    for (int32_t entry : stage().peakHistory(ch)) EXPECT_EQ(entry, 0);
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Block input = noiseBlock(seed);
    Block expected(kSamples);
    fresh->processBlock(input.data(), expected.data());
    EXPECT_EQ(process(input), expected);
    EXPECT_EQ(stage().boostLevel(), fresh->boostLevel());
  }
}

using FilterBankProcessTest = FilterBankFixture;

TEST_F(FilterBankProcessTest, BeforeFirstSetupOutputIsInput) {
  EXPECT_FALSE(stage().ready());
  uint32_t seed = 7;
  for (int i = 0; i < 3; ++i) {
    Block input = noiseBlock(seed);
    input[0] = -32768;
    input[1] = 32767;
    EXPECT_EQ(process(input), input);
  }
  EXPECT_EQ(stage().boostStep(), 0);
  EXPECT_EQ(stage().channelLevel(0), 0);
}

// From zero, the boost rises by at most 3 dB (60 steps) per block after the
// first block, which always runs at step 0.
TEST_F(FilterBankProcessTest, SilenceBoostSequences) {
  struct Case {
    int32_t ceiling;
    std::vector<int32_t> steps;
    int32_t settledBoostLevel;  // dB, Q20
  };
  const Case cases[] = {
      {14, {0, 60, 120, 180, 240, 298, 298, 298}, 15666144},
      {20, {0, 60, 120, 180, 240, 300, 360, 400, 400, 400}, 21957600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ceiling);
    setup(1, c.ceiling, 0, 0);
    std::vector<int32_t> steps;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(process(silence()), silence());
      steps.push_back(stage().boostStep());
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(stage().boostLevel(), c.settledBoostLevel);
  }
}

// A full-scale 2525 Hz burst in the first half of a block (quiet by its end,
// so that the next block starts without its ringing).
Block loudBurst() {
  Block block = sineBlock(2525.0, 32767.0, 0);
  std::fill(block.begin() + kSamples / 2, block.end(), int16_t{0});
  return block;
}

// One block lowers boostLevel by at most 20 dB.
TEST_F(FilterBankProcessTest, BoostFallsAtMostTwentyDbPerBlock) {
  setup(1, 20, 0, 0);
  stepsFor(silence(), 8);
  ASSERT_EQ(stage().boostLevel(), 21957600);
  ASSERT_EQ(stage().boostStep(), 400);
  process(loudBurst());
  EXPECT_EQ(stage().boostLevel(), 21957600 - 20971520);
  EXPECT_EQ(stage().boostStep(), 18);
  process(silence());
  EXPECT_EQ(stage().boostStep(), 0);

  setup(1, 14, 0, 0);
  stepsFor(silence(), 6);
  ASSERT_EQ(stage().boostLevel(), 15666144);
  ASSERT_EQ(stage().boostStep(), 298);
  process(loudBurst());
  EXPECT_EQ(stage().boostStep(), 0);
}

// The history keeps the peaks of the last 50 blocks that reached 1000: quiet
// blocks leave the target where it is, and a loud peak holds the boost down
// until 50 later blocks have reached the threshold. The boost then climbs
// back by exactly 3 dB per block.
TEST_F(FilterBankProcessTest, LoudPeakHoldsBoostForFiftyLoudEnoughBlocks) {
  setup(1, 20, 0, 0);
  stepsFor(silence(), 8);
  process(loudBurst());
  const int32_t loudPeak = stage().peakHistory(0)[0];
  ASSERT_GT(loudPeak, 200000);

  EXPECT_EQ(stepsFor(silence(), 100), std::vector<int32_t>(100, 0));
  EXPECT_EQ(stage().peakHistory(0)[0], loudPeak);
  EXPECT_EQ(stage().peakHistory(0)[1], 0);
  const int32_t heldBoost = stage().boostLevel();

  int index = 1;
  for (int i = 1; i <= 49; ++i) {
    process(sineBlock(1000.0, 400.0, index++));
    ASSERT_EQ(stage().channelLevel(0), loudPeak) << i;
    ASSERT_EQ(stage().boostLevel(), heldBoost) << i;
  }
  const int32_t moderate = stage().peakHistory(0)[0];
  ASSERT_GE(moderate, 1000);
  ASSERT_LE(moderate, 2900);  // allows the full 20 dB
  EXPECT_EQ(stage().peakHistory(0)[49], loudPeak);

  // The 50th block pushes the loud peak out; from then on the boost rises by
  // the full 3 dB per block (the last rise may stop at the target).
  int32_t previous = stage().boostLevel();
  int rises = 0;
  while (stage().boostStep() < 400) {
    process(sineBlock(1000.0, 400.0, index++));
    ASSERT_LT(stage().channelLevel(0), 2900);
    if (stage().boostStep() < 400) {
      ASSERT_EQ(stage().boostLevel() - previous, 3145728) << "rise " << rises;
    } else {
      ASSERT_LE(stage().boostLevel() - previous, 3145728);
    }
    previous = stage().boostLevel();
    ASSERT_LT(++rises, 40);
  }
  EXPECT_GE(rises, 7);
}

// The detector of the unity source reproduces the input, so its peaks are the
// input's: entries are kept newest first, only from 1000 on, 50 deep, per
// channel; |-32768| is 32768.
TEST_F(FilterBankProcessTest, PeakHistory) {
  setup(0, 20, 0, 0);
  process(peakBlock(999, -999));
  EXPECT_EQ(stage().channelLevel(0), 0);
  EXPECT_EQ(stage().channelLevel(1), 0);
  process(peakBlock(1000, -1000));
  process(peakBlock(-32768, 5000));
  process(peakBlock(999, 999));
  EXPECT_EQ(stage().peakHistory(0)[0], 32768);
  EXPECT_EQ(stage().peakHistory(0)[1], 1000);
  EXPECT_EQ(stage().peakHistory(0)[2], 0);
  EXPECT_EQ(stage().peakHistory(1)[0], 5000);
  EXPECT_EQ(stage().peakHistory(1)[1], 1000);
  EXPECT_EQ(stage().channelLevel(0), 32768);
  EXPECT_EQ(stage().channelLevel(1), 5000);

  for (int i = 0; i < 48; ++i) process(peakBlock(1500, 0));
  EXPECT_EQ(stage().peakHistory(0)[49], 1000);
  EXPECT_EQ(stage().peakHistory(0)[48], 32768);
  EXPECT_EQ(stage().channelLevel(0), 32768);
  EXPECT_EQ(stage().peakHistory(1)[0], 5000);  // right stayed below 1000
  process(peakBlock(1500, 0));
  EXPECT_EQ(stage().peakHistory(0)[49], 32768);
  process(peakBlock(1500, 0));
  EXPECT_EQ(stage().peakHistory(0)[49], 1500);
  EXPECT_EQ(stage().channelLevel(0), 1500);
  EXPECT_EQ(stage().channelLevel(1), 5000);
}

TEST(FilterBankStepRampTest, RampShapes) {
  struct Case {
    int32_t from, to;
    int firstAtTarget;  // first sample at `to`
    int firstMove;      // first sample away from `from`
  };
  static constexpr Case kCases[] = {
      {0, 1, 513, 513},    // 513 samples at the old step, 511 at the new
      {60, 59, 513, 513},  // the same downward
      {0, 400, 801, 3},    // d = 2: the new step is first used at sample 801
      {400, 0, 801, 3},
      {0, 60, 961, 17},    // d = 16
      {298, 240, 987, 18},   // d = 17
      {5, 7, 683, 342},    // d = 341
  };
  int16_t ramp[kFrames];
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    FilterBankStage::buildStepRamp(c.from, c.to, ramp);
    EXPECT_EQ(ramp[c.firstMove - 1], c.from);
    EXPECT_NE(ramp[c.firstMove], c.from);
    EXPECT_NE(ramp[c.firstAtTarget - 1], c.to);
    EXPECT_EQ(ramp[c.firstAtTarget], c.to);
    EXPECT_EQ(ramp[kFrames - 1], c.to);
    for (int i = 1; i < kFrames; ++i) {
      ASSERT_LE(std::abs(ramp[i] - ramp[i - 1]), 1) << i;
    }
    // The runs are the ramp's stretches of one step, in order.
    StepRun runs[FilterBankStage::kMaxStepRuns];
    const int32_t count = FilterBankStage::buildStepRuns(c.from, c.to, runs);
    ASSERT_EQ(count, std::abs(c.to - c.from) + 1);
    EXPECT_EQ(runs[0].begin, 0);
    for (int32_t r = 0; r < count; ++r) {
      const int32_t end = r + 1 < count ? runs[r + 1].begin : kFrames;
      ASSERT_LT(runs[r].begin, end) << r;
      for (int32_t i = runs[r].begin; i < end; ++i) ASSERT_EQ(ramp[i], runs[r].step) << i;
    }
  }
  FilterBankStage::buildStepRamp(123, 123, ramp);
  EXPECT_TRUE(std::all_of(std::begin(ramp), std::end(ramp), [](int16_t s) { return s == 123; }));
}

// A set whose column c passes an input of 1024 as the value c: the output
// shows, sample by sample, which column the main pass used. Its full-boost
// column gives 0, so the detector sees silence.
TEST_F(FilterBankProcessTest, MainPassFollowsTheStepRamp) {
  for (const FilterKernels kernels : testing::supportedKernels()) {
    SCOPED_TRACE(testing::kernelsName(kernels));
    useKernels(kernels);
    CoefficientSet& set = stage().loadedSet();
    for (int c = 0; c < kBoostColumns; ++c) {
      set.b0[c] = c << 18;  // c / 1024 in Q28
      set.b1[c] = set.b2[c] = set.negA1[c] = set.negA2[c] = 0;
    }
    fillSection(set, 1, fixed::kUnityQ28, 0, 0, 0, 0);
    setup(1, 14, 0, 0);

    const Block input = constantBlock(1024, 1024);
    const int32_t expectedSteps[] = {0, 60, 120, 180, 240, 298, 298};
    for (int block = 0; block < 7; ++block) {
      SCOPED_TRACE(block);
      const Block output = process(input);
      ASSERT_EQ(stage().boostStep(), expectedSteps[block]);
      ASSERT_EQ(stage().channelLevel(0), 0);
      int16_t ramp[kFrames];
      FilterBankStage::buildStepRamp(stage().previousBoostStep(), stage().boostStep(), ramp);
      ASSERT_TRUE(std::equal(std::begin(ramp), std::end(ramp), stage().stepRamp()));
      for (int n = 0; n < kFrames; ++n) {
        const int32_t column = 400 - stage().stepRamp()[n];
        ASSERT_EQ(output[2 * n], column) << n;
        ASSERT_EQ(output[2 * n + 1], column) << n;
      }
    }
  }
}

// Unity filters with unity gains reproduce the input exactly, also in blocks
// where the step moves (the unity source's slope lets the boost climb).
TEST_F(FilterBankProcessTest, UnitySourceIsIdentity) {
  for (const FilterKernels kernels : testing::supportedKernels()) {
    SCOPED_TRACE(testing::kernelsName(kernels));
    useKernels(kernels);
    setup(0, 20, 0, 0);
    uint32_t seed = 11;
    bool moved = false;
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      Block input = noiseBlock(seed);
      input[10] = -32768;
      input[11] = 32767;
      EXPECT_EQ(process(input), input);
      moved = moved || stage().previousBoostStep() != stage().boostStep();
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(stage().boostStep(), 400);
  }
}

// Out-of-range gain words give unity gains: the audio equals that of words 0.
TEST_F(FilterBankProcessTest, OutOfRangeGainWordsProcessAtUnity) {
  struct Case {
    int32_t inputWord, outputWord;  // out of range ...
    int32_t sameInput, sameOutput;  // ... sounds like these
  };
  static constexpr Case kCases[] = {
      {515, 25844, 0, 0},
      {201, 60, 0, 60},
      {-40, -201, -40, 0},
      {kInt32Min, kInt32Max, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.inputWord << ", " << c.outputWord);
    FilterBankStage reference;
    reference.setup(testing::filterBankWords(1, 14, c.sameInput, c.sameOutput), config_);
    EXPECT_EQ(setup(1, 14, c.inputWord, c.outputWord), kStatusUnsupported);
    for (int i = 0; i < 10; ++i) {
      const Block input = sineBlock(2525.0, 3000.0, i);
      Block expected(kSamples);
      reference.processBlock(input.data(), expected.data());
      ASSERT_EQ(process(input), expected) << i;
    }
  }
}

// z = (v * output gain) >> 12 at full width, then limited to 16 bits. With
// unity filters v is the gained input in sample units.
TEST_F(FilterBankProcessTest, GainsAndOutputSaturation) {
  for (const FilterKernels kernels : testing::supportedKernels()) {
    SCOPED_TRACE(testing::kernelsName(kernels));
    useKernels(kernels);
    struct Case {
      int32_t inputWord, outputWord;
      int16_t in, out;
    };
    static constexpr Case kCases[] = {
        // +20 dB twice: 100 * input, v * gain beyond 32 bits near full scale.
        {200, 200, 0, 0},
        {200, 200, 1, 100},
        {200, 200, -1, -100},
        {200, 200, 327, 32700},
        {200, 200, 328, 32767},
        {200, 200, -327, -32700},
        {200, 200, -328, -32768},
        {200, 200, 32767, 32767},
        {200, 200, -32768, -32768},
        // -20 dB (409/4096): the shifts round toward minus infinity.
        {-200, 0, 4096, 409},
        {-200, 0, -1, -1},
        {-200, 0, 32767, 3271},
        {-200, 0, -32768, -3272},
        {0, -200, 32767, 3271},
        {0, -200, -4097, -410},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.inputWord << ", " << c.outputWord << ": " << c.in);
      setup(0, 20, c.inputWord, c.outputWord);
      const Block output = process(constantBlock(c.in, c.in));
      EXPECT_EQ(output[0], c.out);
      EXPECT_EQ(output[kSamples - 1], c.out);
    }
  }
}

// Very loud input at +20 dB drives boostLevel far below zero; 20 * boostLevel
// then leaves 32 bits, and the step is still 0.
TEST_F(FilterBankProcessTest, VeryLoudInputGivesStepZero) {
  setup(1, 20, 200, 0);
  for (int i = 0; i < 60; ++i) {
    process(sineBlock(2525.0, 32767.0, i));
    ASSERT_EQ(stage().boostStep(), 0) << i;
  }
  EXPECT_LT(stage().boostLevel(), kInt32Min / 20);
}

// The law's product a * 4096 * levelSlope leaves 64 bits once k * a exceeds
// 2048 dB, here with two gains of about 8 and slopeSelect below 100. The exact
// value saturates to INT32_MIN; a wrapped product would give another target.
TEST_F(FilterBankProcessTest, BoostLawProductBeyondSixtyFourBits) {
  CoefficientSet& set = stage().loadedSet();
  fillSection(set, 0, kNearEightQ28, 0, 0, 0, 0);
  fillSection(set, 1, kNearEightQ28, 0, 0, 0, 0);
  set.slopeSelect = 50;
  setup(1, 20, 200, 0);
  for (int i = 0; i < 110; ++i) {
    process(constantBlock(32767, 32767));
    ASSERT_EQ(stage().boostStep(), 0) << i;
  }
  EXPECT_EQ(stage().boostLevel(), kInt32Min);

  const int32_t a = stage().channelLevel(0);
  const int64_t slope = stage().levelSlope();
  ASSERT_GT(static_cast<double>(a) * 4096.0 * -static_cast<double>(slope), 0x1p63);
  const uint64_t wrapped = static_cast<uint64_t>(a) * 4096u * static_cast<uint64_t>(slope) +
                           static_cast<uint64_t>(stage().levelIntercept());
  EXPECT_NE(static_cast<int32_t>(static_cast<int64_t>(wrapped) >> 32), kInt32Min);
}

// A section whose w grows past 32 bits (a feedback gain of about 8): w and the
// outputs saturate and stay at the rail of the input's sign; the detector
// counts |INT32_MIN| as INT32_MAX.
TEST_F(FilterBankProcessTest, FilterStateSaturates) {
  for (const FilterKernels kernels : testing::supportedKernels()) {
    SCOPED_TRACE(testing::kernelsName(kernels));
    useKernels(kernels);
    CoefficientSet& set = stage().loadedSet();
    fillSection(set, 0, fixed::kUnityQ28, 0, 0, kInt32Max, 0);
    fillSection(set, 1, fixed::kUnityQ28, 0, 0, 0, 0);
    setup(1, 20, 0, 0);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const Block output = process(constantBlock(1000, -1000));
      for (int n = 0; n < kFrames; ++n) {
        ASSERT_GT(output[2 * n], 0) << n;
        ASSERT_LT(output[2 * n + 1], 0) << n;
      }
      EXPECT_EQ(output[kSamples - 2], 32767);
      EXPECT_EQ(output[kSamples - 1], -32768);
      EXPECT_EQ(stage().peakHistory(0)[0], kInt32Max);
      EXPECT_EQ(stage().peakHistory(1)[0], kInt32Max);  // the detector output was INT32_MIN
      EXPECT_EQ(stage().boostStep(), 0);
    }
  }
}

// w stays in range (a leaky integrator with a DC gain of 1024) but the next
// section's output, about 8 * w, leaves 32 bits: it saturates instead of
// wrapping to a negative value.
TEST_F(FilterBankProcessTest, SectionOutputSaturates) {
  for (const FilterKernels kernels : testing::supportedKernels()) {
    SCOPED_TRACE(testing::kernelsName(kernels));
    useKernels(kernels);
    CoefficientSet& set = stage().loadedSet();
    fillSection(set, 0, fixed::kUnityQ28, 0, 0, fixed::kUnityQ28 - (1 << 18), 0);
    fillSection(set, 1, kNearEightQ28, 0, 0, 0, 0);
    setup(1, 20, 200, 0);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const Block output = process(constantBlock(32767, 32767));
      EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](int16_t s) { return s > 0; }));
    }
    EXPECT_EQ(stage().peakHistory(0)[0], kInt32Max);
    EXPECT_EQ(stage().peakHistory(0)[3], kInt32Max);
  }
}

}  // namespace
}  // namespace velcvx
