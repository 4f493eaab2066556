// The product's engine through its public entry points: status codes,
// latency, pass-through, configuration rules, and the chain with the real
// stages checked against a model driven on separate stage instances.
#include "engine/processing_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "engine/testing/engine_peer.h"
#include "engine/testing/engine_test_support.h"
#include "engine/core/sample_conversion.h"
#include "engine/filterbank/builtin_tables.h"

namespace velcvx {
namespace {

using testing_support::disabledConfig;
using testing_support::EnginePeer;
using testing_support::sameEngineConfig;
using testing_support::TestSignal;

constexpr float kSentinel = -123.0f;

class ProcessingEngineTest : public ::testing::Test {
 protected:
  // Runs `calls` buffers of the test signal and returns the concatenated
  // input and output.
  void run(int32_t frames, int32_t calls, std::vector<float>& inAll, std::vector<float>& outAll,
           double rate = 48000.0) {
    TestSignal signal(rate);
    std::vector<float> in(2 * static_cast<size_t>(frames)), out(in.size());
    for (int32_t c = 0; c < calls; ++c) {
      signal.fill(in.data(), frames);
      ASSERT_EQ(engine->process(in.data(), out.data()), 0);
      inAll.insert(inAll.end(), in.begin(), in.end());
      outAll.insert(outAll.end(), out.begin(), out.end());
    }
  }

  std::unique_ptr<ProcessingEngine> engine = std::make_unique<ProcessingEngine>();
};

TEST_F(ProcessingEngineTest, InitializeStatus) {
  const struct {
    const char* name;
    int32_t sampleRate, channelCount, framesPerBuffer;
    int32_t expected;
  } kCases[] = {
      {"48000 Hz, 480 frames", 48000, 2, 480, 0},
      {"44100 Hz, 441 frames", 44100, 2, 441, 0},
      {"1 frame", 48000, 2, 1, 0},
      {"1024 frames", 48000, 2, 1024, 0},
      {"0 frames", 48000, 2, 0, kStatusUnsupported},
      {"1025 frames", 48000, 2, 1025, kStatusUnsupported},
      {"-480 frames", 48000, 2, -480, kStatusUnsupported},
      {"huge frame count", 48000, 2, std::numeric_limits<int32_t>::max(), kStatusUnsupported},
      {"1 channel", 48000, 1, 480, kStatusUnsupported},
      {"0 channels", 48000, 0, 480, kStatusUnsupported},
      {"8 channels", 48000, 8, 480, kStatusUnsupported},
      {"96000 Hz", 96000, 2, 480, kStatusUnsupported},
      {"22050 Hz", 22050, 2, 480, kStatusUnsupported},
      {"0 Hz", 0, 2, 480, kStatusUnsupported},
      {"-48000 Hz", -48000, 2, 480, kStatusUnsupported},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Start from an initialised engine: a refusal must also undo that.
    const EngineConfig good = disabledConfig();
    ASSERT_EQ(engine->prepare(&good), 0);
    EngineConfig config = disabledConfig(c.sampleRate, c.framesPerBuffer);
    config.channelCount = c.channelCount;
    config.section2Enabled = 1;
    EXPECT_EQ(engine->prepare(&config), c.expected);
    EXPECT_EQ(engine->prepared(), c.expected == 0);
    if (c.expected == 0) {
      EXPECT_EQ(EnginePeer::configInForce(*engine).sampleRate, c.sampleRate);
      EXPECT_EQ(EnginePeer::configInForce(*engine).framesPerBuffer, c.framesPerBuffer);
      EXPECT_EQ(EnginePeer::configInForce(*engine).section2Enabled, 1);
    } else {
      EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), resetEngineConfig()));
      std::vector<float> in(2048, 0.5f), out(2048, kSentinel);
      EXPECT_EQ(engine->process(in.data(), out.data()), kStatusUnsupported);
      EXPECT_EQ(out, std::vector<float>(2048, kSentinel));
    }
  }
  EXPECT_EQ(engine->prepare(nullptr), kStatusUnsupported);
  EXPECT_FALSE(engine->prepared());
}

// engineProcess refuses without writing output: null buffers, before the
// first initialisation, after a reset, after a refused initialisation.
TEST_F(ProcessingEngineTest, ProcessRefusalsLeaveOutputUntouched) {
  std::vector<float> in(960, 0.5f), out(960, kSentinel);
  const std::vector<float> untouched = out;
  EXPECT_EQ(engine->process(in.data(), out.data()), kStatusUnsupported);  // never initialised
  EXPECT_EQ(out, untouched);

  const EngineConfig config = disabledConfig();
  ASSERT_EQ(engine->prepare(&config), 0);
  EXPECT_EQ(engine->process(nullptr, out.data()), kStatusUnsupported);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(engine->process(in.data(), nullptr), kStatusUnsupported);
  EXPECT_EQ(engine->process(nullptr, nullptr), kStatusUnsupported);
  EXPECT_EQ(engine->process(in.data(), out.data()), 0);
  EXPECT_NE(out, untouched);

  std::fill(out.begin(), out.end(), kSentinel);
  EXPECT_EQ(engine->reset(), 0);
  EXPECT_FALSE(engine->prepared());
  EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), resetEngineConfig()));
  EXPECT_EQ(EnginePeer::previousEqualiserEnabled(*engine), 0);
  EXPECT_EQ(EnginePeer::previousLevelerEnabled(*engine), 0);
  EXPECT_EQ(engine->process(in.data(), out.data()), kStatusUnsupported);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(engine->reset(), 0);  // twice is fine

  EngineConfig bad = config;
  bad.framesPerBuffer = 1025;
  EXPECT_EQ(engine->prepare(&bad), kStatusUnsupported);
  EXPECT_EQ(engine->process(in.data(), out.data()), kStatusUnsupported);
  EXPECT_EQ(out, untouched);
}

// With 480-frame buffers the framer's queued block of silence fills the
// first two buffers and the first 64 frames of the third; the third then
// carries the first 416 frames of processed audio.
TEST_F(ProcessingEngineTest, LatencyIsOneBlock) {
  const EngineConfig config = disabledConfig(48000, 480);
  ASSERT_EQ(engine->prepare(&config), 0);
  std::vector<float> in, out;
  run(480, 3, in, out);
  ASSERT_EQ(out.size(), 3u * 960);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t delay = 2 * 1024;
    const float expected = i < delay ? 0.0f : int16ToFloat(floatToInt16(in[i - delay]));
    ASSERT_EQ(out[i], expected);
  }
  EXPECT_NE(out.back(), 0.0f);
}

// With both stage sections disabled the engine only converts and delays:
// output = input quantised to 16 bits, scaled by the output factor, delayed
// by exactly 1024 frames, for buffer sizes that do and do not divide it.
TEST_F(ProcessingEngineTest, StagesDisabledIsADelayedPassThrough) {
  const struct {
    int32_t rate, frames, calls;
  } kCases[] = {{48000, 480, 20}, {44100, 441, 20}, {48000, 1024, 8}, {48000, 1, 3000}, {44100, 1000, 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.frames);
    const EngineConfig config = disabledConfig(c.rate, c.frames);
    ASSERT_EQ(engine->prepare(&config), 0);
    std::vector<float> in, out;
    run(c.frames, c.calls, in, out, c.rate);
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t delay = 2 * 1024;
      const float expected = i < delay ? 0.0f : int16ToFloat(floatToInt16(in[i - delay]));
      ASSERT_EQ(out[i], expected) << "sample " << i;
    }
  }
}

// Values through the whole engine: conversion in, delay, conversion out.
TEST_F(ProcessingEngineTest, EdgeValuesThroughTheEngine) {
  const struct {
    float in, out;
  } kCases[] = {
      {0.5f, 0.50000036f},
      {1.0f, 0.99997020f},
      {1.5f, 0.99997020f},
      {-1.0f, -1.0000007f},
      {-1.5f, -1.0000007f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {std::numeric_limits<float>::infinity(), 0.99997020f},
      {-std::numeric_limits<float>::infinity(), -1.0000007f},
  };
  const EngineConfig config = disabledConfig(48000, 1024);
  ASSERT_EQ(engine->prepare(&config), 0);
  std::vector<float> in(2048), out(2048);
  for (size_t k = 0; k < in.size(); ++k) in[k] = kCases[k % std::size(kCases)].in;
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  for (size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(out[k], kCases[k % std::size(kCases)].out);
  }
}

// The host may hand the same buffer as input and output.
TEST_F(ProcessingEngineTest, InPlaceProcessingMatchesSeparateBuffers) {
  EngineConfig config = disabledConfig(48000, 480);
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  auto other = std::make_unique<ProcessingEngine>();
  ASSERT_EQ(engine->prepare(&config), 0);
  ASSERT_EQ(other->prepare(&config), 0);
  TestSignal signal;
  std::vector<float> in(960), out(960), inPlace(960);
  for (int c = 0; c < 12; ++c) {
    signal.fill(in.data(), 480);
    inPlace = in;
    ASSERT_EQ(engine->process(in.data(), out.data()), 0);
    ASSERT_EQ(other->process(inPlace.data(), inPlace.data()), 0);
    ASSERT_EQ(out, inPlace) << "call " << c;
  }
}

// Calls of changing sizes (a plugin host's buffers) give the stream of fixed
// 1024-frame calls bit for bit, both stages running; a size outside 1..1024
// is refused and changes nothing.
TEST_F(ProcessingEngineTest, CallsOfChangingSizesKeepOneStream) {
  EngineConfig config = disabledConfig(44100, 1024);
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  auto fixed = std::make_unique<ProcessingEngine>();
  ASSERT_EQ(engine->prepare(&config), 0);
  ASSERT_EQ(fixed->prepare(&config), 0);
  constexpr int32_t kFrames = 24 * 1024;
  TestSignal signal(44100.0);
  std::vector<float> in(2 * kFrames), expected(in.size()), got(in.size());
  signal.fill(in.data(), kFrames);
  for (int32_t at = 0; at < kFrames; at += 1024) {
    ASSERT_EQ(fixed->process(in.data() + 2 * at, expected.data() + 2 * at), 0);
  }
  const int32_t sizes[] = {1, 1023, 480, 7, 1024, 333, 1000, 2};
  int32_t at = 0;
  int32_t n = 0;
  for (size_t call = 0; at < kFrames; ++call) {
    n = std::min(sizes[call % std::size(sizes)], kFrames - at);
    ASSERT_EQ(engine->process(in.data() + 2 * at, got.data() + 2 * at, n), 0);
    EXPECT_EQ(engine->framesPerCall(), n);
    at += n;
  }
  EXPECT_EQ(got, expected);
  std::vector<float> out(2 * 1025, kSentinel);
  EXPECT_EQ(engine->process(in.data(), out.data(), 0), kStatusUnsupported);
  EXPECT_EQ(engine->process(in.data(), out.data(), 1025), kStatusUnsupported);
  EXPECT_EQ(out[0], kSentinel);
  EXPECT_EQ(engine->framesPerCall(), n);
}

// Two engines are independent: each keeps its own frame count and state.
TEST_F(ProcessingEngineTest, EnginesAreIndependent) {
  auto small = std::make_unique<ProcessingEngine>();
  EngineConfig config = disabledConfig(48000, 1024);
  config.section2Enabled = 1;
  ASSERT_EQ(engine->prepare(&config), 0);
  EngineConfig smallConfig = disabledConfig(44100, 64);
  ASSERT_EQ(small->prepare(&smallConfig), 0);

  auto reference = std::make_unique<ProcessingEngine>();
  ASSERT_EQ(reference->prepare(&config), 0);
  TestSignal signal, smallSignal(44100.0);
  std::vector<float> in(2048), out(2048), expected(2048), smallIn(128), smallOut(128, kSentinel);
  for (int c = 0; c < 6; ++c) {
    signal.fill(in.data(), 1024);
    ASSERT_EQ(engine->process(in.data(), out.data()), 0);
    smallSignal.fill(smallIn.data(), 64);
    ASSERT_EQ(small->process(smallIn.data(), smallOut.data()), 0);
    ASSERT_EQ(reference->process(in.data(), expected.data()), 0);
    ASSERT_EQ(out, expected);
  }
  EXPECT_EQ(small->reset(), 0);
  signal.fill(in.data(), 1024);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  ASSERT_EQ(reference->process(in.data(), expected.data()), 0);
  EXPECT_EQ(out, expected);
}

// New tables under unchanged words: loadCoefficients sets the equaliser up
// from them exactly as a change of words would (checked against an engine
// taken there through apply alone: the built-in source, then the loaded one),
// and leaves an equaliser that is off or reads the built-in set alone.
TEST_F(ProcessingEngineTest, LoadCoefficientsSetsTheEqualiserUpUnderUnchangedWords) {
  // The built-in set with its two sections swapped: another sound.
  auto swapped = std::make_unique<CoefficientSet>(factorySet);
  int32_t* tables[] = {swapped->b0, swapped->b1, swapped->b2, swapped->negA1, swapped->negA2};
  const int32_t* source[] = {factorySet.b0, factorySet.b1, factorySet.b2, factorySet.negA1, factorySet.negA2};
  for (int t = 0; t < 5; ++t) {
    for (int j = 0; j < kTableEntries; ++j) tables[t][j] = source[t][(j + kBoostColumns) % kTableEntries];
  }
  struct Case {
    const char* name;
    int32_t equaliserEnabled;
    int32_t sourceWord;
    bool setUp;  // whether the new tables reach the sound
  };
  const Case kCases[] = {
      {"on, loaded set", 1, kCoefficientSourceLoaded, true},
      {"on, built-in set", 1, kCoefficientSourceBuiltIn, false},
      {"off", 0, kCoefficientSourceLoaded, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = defaultEngineConfig(48000, 512, false);
    config.equaliserEnabled() = c.equaliserEnabled;
    config.equaliser().params[kWordCoefficientSource] = c.sourceWord;
    auto loaded = std::make_unique<ProcessingEngine>();
    auto throughApply = std::make_unique<ProcessingEngine>();
    auto unchanged = std::make_unique<ProcessingEngine>();
    for (ProcessingEngine* e : {loaded.get(), throughApply.get(), unchanged.get()}) ASSERT_EQ(e->prepare(&config), 0);
    TestSignal signal;
    std::vector<float> in(1024), out(1024), viaApply(1024), before(1024);
    auto step = [&](int calls, bool& differs, bool& sameAsApply) {
      for (int k = 0; k < calls; ++k) {
        signal.fill(in.data(), 512);
        ASSERT_EQ(loaded->process(in.data(), out.data()), 0);
        ASSERT_EQ(throughApply->process(in.data(), viaApply.data()), 0);
        ASSERT_EQ(unchanged->process(in.data(), before.data()), 0);
        if (out != before) differs = true;
        if (out != viaApply) sameAsApply = false;
      }
    };
    bool differs = false;
    bool sameAsApply = true;
    step(7, differs, sameAsApply);
    ASSERT_FALSE(differs);
    ASSERT_EQ(loaded->loadCoefficients(*swapped), 0);
    EXPECT_EQ(std::memcmp(&loaded->loadedCoefficients(), swapped.get(), sizeof *swapped), 0);
    throughApply->loadedCoefficients() = *swapped;
    if (c.setUp) {
      EngineConfig other = config;
      other.equaliser().params[kWordCoefficientSource] = kCoefficientSourceBuiltIn;
      ASSERT_EQ(throughApply->apply(&other), 0);
      ASSERT_EQ(throughApply->apply(&config), 0);
    }
    step(12, differs, sameAsApply);
    EXPECT_TRUE(sameAsApply);
    EXPECT_EQ(differs, c.setUp);
  }
}

TEST_F(ProcessingEngineTest, ApplyConfigHeaderRules) {
  EngineConfig config = disabledConfig(48000, 480);
  config.section2Enabled = 1;
  ASSERT_EQ(engine->prepare(&config), 0);
  const EngineConfig before = EnginePeer::configInForce(*engine);

  EXPECT_EQ(engine->apply(nullptr), kStatusUnsupported);
  EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), before));

  // Only framesPerBuffer changed: accepted, nothing in the engine changes
  // (the buffer size in force stays 480).
  EngineConfig frames = config;
  frames.framesPerBuffer = 1024;
  EXPECT_EQ(engine->apply(&frames), 0);
  EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), before));
  frames.framesPerBuffer = 5000;  // not validated here either
  EXPECT_EQ(engine->apply(&frames), 0);
  EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), before));

  // A supported rate other than the one in force is accepted, not taken.
  EngineConfig rate = config;
  rate.sampleRate = 44100;
  EXPECT_EQ(engine->apply(&rate), 0);
  EXPECT_EQ(EnginePeer::configInForce(*engine).sampleRate, 48000);

  // Unsupported formats: refused, nothing in force changes.
  const struct {
    const char* name;
    int32_t sampleRate, channelCount;
  } kBad[] = {{"96000 Hz", 96000, 2}, {"8000 Hz", 8000, 2}, {"1 channel", 48000, 1}, {"3 channels", 48000, 3}};
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.name);
    EngineConfig bad = config;
    bad.sampleRate = b.sampleRate;
    bad.channelCount = b.channelCount;
    bad.section3Enabled = 1;
    bad.section3.params[kWordKneeLevel] = 3000;
    bad.section2Enabled = 0;
    EXPECT_EQ(engine->apply(&bad), kStatusUnsupported);
    EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), before));
    EXPECT_TRUE(engine->prepared());
  }

  // The engine still runs with 480-frame buffers.
  std::vector<float> in, out;
  run(480, 4, in, out);
}

// On an engine that is not initialised, applyConfig still stores what it
// accepts, and does not initialise the engine.
TEST_F(ProcessingEngineTest, ApplyConfigBeforeInitialize) {
  EngineConfig config = disabledConfig(44100, 480);
  config.section3Enabled = 1;
  EXPECT_EQ(engine->apply(&config), 0);
  EXPECT_FALSE(engine->prepared());
  EXPECT_EQ(EnginePeer::configInForce(*engine).section3Enabled, 1);
  EXPECT_EQ(EnginePeer::configInForce(*engine).section3.params[kWordBaseGain], 16384);
  EXPECT_EQ(EnginePeer::configInForce(*engine).framesPerBuffer, 1024);  // the header stays the reset one
  std::vector<float> in(960), out(960, kSentinel);
  EXPECT_EQ(engine->process(in.data(), out.data()), kStatusUnsupported);
  EXPECT_EQ(out, std::vector<float>(960, kSentinel));
}

// The extra fields of a section are stored only when it is enabled with
// exactly 1, and the reference only while extraCount is positive.
TEST_F(ProcessingEngineTest, ExtraFieldsCopyRule) {
  static const int32_t kItems[2] = {7, 8};
  const struct {
    const char* name;
    int32_t enabled, extraCount;
    int32_t storedCount;
    const void* storedData;
  } kCases[] = {
      {"count 1", 1, 1, 1, kItems},
      {"count 2", 1, 2, 2, kItems},
      {"count 0", 1, 0, 0, nullptr},
      {"count -1", 1, -1, -1, nullptr},
      {"count min", 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), nullptr},
      {"enabled with 2: not stored", 2, 1, 0, nullptr},
      {"disabled: not stored", 0, 1, 0, nullptr},
  };
  StageConfig EngineConfig::*const kSections[] = {&EngineConfig::section1, &EngineConfig::section2,
                                                 &EngineConfig::section3, &EngineConfig::section4,
                                                 &EngineConfig::section5};
  int32_t EngineConfig::*const kEnables[] = {&EngineConfig::section1Enabled, &EngineConfig::section2Enabled,
                                            &EngineConfig::section3Enabled, &EngineConfig::section4Enabled,
                                            &EngineConfig::section5Enabled};
  for (const auto& c : kCases) {
    for (int s = 0; s < 5; ++s) {
      SCOPED_TRACE(testing::Message() << c.name << ", section " << s + 1);
      engine = std::make_unique<ProcessingEngine>();
      EngineConfig config = disabledConfig(48000, 480);
      ASSERT_EQ(engine->prepare(&config), 0);
      config.*kEnables[s] = c.enabled;
      (config.*kSections[s]).extraCount = c.extraCount;
      (config.*kSections[s]).extraData = kItems;
      // Reserved sections never have their parameter words stored.
      (config.*kSections[s]).params[0] = 5;
      ASSERT_EQ(engine->apply(&config), 0);
      const StageConfig& stored = EnginePeer::configInForce(*engine).*kSections[s];
      EXPECT_EQ(stored.extraCount, c.storedCount);
      EXPECT_EQ(stored.extraData, c.storedData);
      EXPECT_EQ(EnginePeer::configInForce(*engine).*kEnables[s], c.enabled);
      const bool wordsStored = c.enabled == 1 && (s == 1 || s == 2);
      EXPECT_EQ(stored.params[0], wordsStored ? 5 : 0);
      // Initialising from the same record stores the same.
      ASSERT_EQ(engine->prepare(&config), 0);
      EXPECT_EQ((EnginePeer::configInForce(*engine).*kSections[s]).extraCount, c.storedCount);
      EXPECT_EQ((EnginePeer::configInForce(*engine).*kSections[s]).extraData, c.storedData);
    }
  }
}

// Enable words are stored whatever their value; words of a section enabled
// with 2 are neither compared nor stored.
TEST_F(ProcessingEngineTest, EnableWordTwoDoesNotStoreWords) {
  EngineConfig config = disabledConfig(48000, 480);
  config.section2Enabled = 1;
  ASSERT_EQ(engine->prepare(&config), 0);
  config.section3Enabled = 2;
  config.section2Enabled = 2;
  config.section2.params[kWordOutputGain] = 100;
  ASSERT_EQ(engine->apply(&config), 0);
  EXPECT_EQ(EnginePeer::configInForce(*engine).section3Enabled, 2);
  EXPECT_EQ(EnginePeer::configInForce(*engine).section2Enabled, 2);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(EnginePeer::configInForce(*engine).section3.params[i], 0) << i;
  EXPECT_EQ(EnginePeer::configInForce(*engine).section2.params[kWordOutputGain], 25844);
}

// The chain with the real stages, against the model on separate instances
// of the same stages (see ChainModel). This holds whatever the stages do.
class ProcessingEngineChainTest : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(ProcessingEngineChainTest, MatchesTheChainModel) {
  const auto [rate, frames] = GetParam();
  const testing_support::ExpectedSetups outcome =
      testing_support::runSwitchingScenario<ProcessingEngine, LevelerStage, FilterBankStage>(rate, frames);
  // The agreement means something only if the real stages changed the audio
  // for most of the run (every phase but the first and the last but one
  // runs a stage; the leveler alone raises this quiet signal).
  EXPECT_GT(outcome.samplesChanged, outcome.samplesOut / 2);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, ProcessingEngineChainTest,
                         ::testing::Values(std::pair{48000, 1024}, std::pair{48000, 480},
                                           std::pair{44100, 441}, std::pair{48000, 100}));

// The default configuration from initialisation on, with a leveler word
// changed while running and a refused format that resets the leveler.
TEST(ProcessingEngineDefaultsTest, ChangedWordAndRefusedFormatMatchTheChainModel) {
  EngineConfig config = disabledConfig(48000, 480);
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  testing_support::ChainHarness<ProcessingEngine, LevelerStage, FilterBankStage> h(config, true, true);
  h.run(9);
  config.section3.params[kWordCeilingLevel] = 16000;
  h.apply(config, true, false);
  h.run(9);
  // Refused: the leveler is set up again with the words in force.
  EngineConfig bad = config;
  bad.sampleRate = 96000;
  bad.section3.params[kWordKneeLevel] = 2000;
  ASSERT_EQ(h.engine->apply(&bad), kStatusUnsupported);
  h.apply(config, true, false);  // the model: same words as in force, set up again
  h.run(9);
  h.expectMatchesModel();
}

}  // namespace
}  // namespace velcvx
