// The engine frame driven over stand-in stages that make every setup and
// every block visible: which setups run, with what, and how the chain and its
// crossfades combine the stages' outputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/core/fixed_point.h"
#include "engine/testing/engine_peer.h"
#include "engine/testing/engine_test_support.h"

namespace velcvx {
namespace {

using testing_support::disabledConfig;
using testing_support::EnginePeer;
using testing_support::sameEngineConfig;
using testing_support::sameStageConfig;

struct SetupRecord {
  StageConfig words;          // a copy of what setup was given
  const StageConfig* wordsAt;
  const EngineConfig* configAt;
  int32_t channelCount;
};

// A stateful stand-in: its output depends on its first word and on how many
// blocks it processed since its last setup, so a missing or extra setup, a
// skipped or extra block, or a swapped order all change the audio. It reads
// the channel count of its setup's record on every block, as the leveler
// does, so a dangling record shows under AddressSanitizer.
class FakeStage {
 public:
  int32_t setup(const StageConfig& words, const EngineConfig& config) {
    setups.push_back({words, &words, &config, config.channelCount});
    config_ = &config;
    offset_ = words.params[0] % 1000;
    blocks_ = 0;
    return kStatusUnsupported;  // the engine must not act on it
  }
  std::vector<SetupRecord> setups;
  int32_t blocksProcessed = 0;
  int32_t lastChannelCount = 0;
  bool sawAliasedBuffers = false;

 protected:
  void begin(const int16_t* in, const int16_t* out) {
    ++blocks_;
    ++blocksProcessed;
    if (in == out) sawAliasedBuffers = true;
    lastChannelCount = config_ != nullptr ? config_->channelCount : 0;
  }
  const EngineConfig* config_ = nullptr;
  int32_t offset_ = 0;
  int32_t blocks_ = 0;
};

class FakeLeveler : public FakeStage {
 public:
  int32_t process(const int16_t* in, int16_t* out) {
    begin(in, out);
    for (int32_t k = 0; k < 2048; ++k) out[k] = fixed::saturateToInt16(in[k] / 2 + offset_ + 37 * blocks_);
    return 0;
  }
};

class FakeFilterBank : public FakeStage {
 public:
  int32_t processBlock(const int16_t* in, int16_t* out) {
    begin(in, out);
    for (int32_t k = 0; k < 2048; ++k) out[k] = fixed::saturateToInt16(3000 - int32_t{in[k]} - 11 * blocks_ - offset_);
    return 0;
  }
};

using FakeEngine = BasicProcessingEngine<FakeLeveler, FakeFilterBank>;

class EngineFrameTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeEngine> engine = std::make_unique<FakeEngine>();
};

TEST_F(EngineFrameTest, InitializeSetsUpEnabledSectionsWithNonZeroWords) {
  const struct {
    const char* name;
    int32_t section2Enabled;
    bool section2Zero;
    int32_t section3Enabled;
    bool section3Zero;
    size_t filterBankSetups;
    size_t levelerSetups;
  } kCases[] = {
      {"both disabled", 0, false, 0, false, 0, 0},
      {"defaults", 1, false, 0, false, 1, 0},
      {"both enabled", 1, false, 1, false, 1, 1},
      {"leveler enabled, all words 0", 0, false, 1, true, 0, 0},
      {"filter bank enabled, all words 0", 1, true, 0, false, 0, 0},
      {"enabled with 2", 2, false, 2, false, 0, 0},
      {"enabled with -1", -1, false, -1, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine = std::make_unique<FakeEngine>();
    EngineConfig config = disabledConfig();
    config.section2Enabled = c.section2Enabled;
    config.section3Enabled = c.section3Enabled;
    if (c.section2Zero) config.section2 = StageConfig{};
    if (c.section3Zero) config.section3 = StageConfig{};
    ASSERT_EQ(engine->prepare(&config), 0);
    EXPECT_EQ(EnginePeer::equaliser(*engine).setups.size(), c.filterBankSetups);
    EXPECT_EQ(EnginePeer::leveler(*engine).setups.size(), c.levelerSetups);
    // Words are stored only for a section enabled with exactly 1.
    const EngineConfig& inForce = EnginePeer::configInForce(*engine);
    for (int32_t i = 0; i < kFilterBankWordCount; ++i) {
      EXPECT_EQ(inForce.section2.params[i], c.section2Enabled == 1 ? config.section2.params[i] : 0);
    }
    for (int32_t i = 0; i < kLevelerWordCount; ++i) {
      EXPECT_EQ(inForce.section3.params[i], c.section3Enabled == 1 ? config.section3.params[i] : 0);
    }
    EXPECT_EQ(inForce.section2Enabled, c.section2Enabled);
    EXPECT_EQ(inForce.section3Enabled, c.section3Enabled);
    EXPECT_EQ(EnginePeer::previousEqualiserEnabled(*engine), c.section2Enabled);
    EXPECT_EQ(EnginePeer::previousLevelerEnabled(*engine), c.section3Enabled);
  }
}

// Which applyConfig calls set a stage up again, starting from an engine
// initialised with both stages enabled and their default words.
TEST_F(EngineFrameTest, ApplyConfigSetsUpOnlyChangedEnabledSections) {
  const struct {
    const char* name;
    int32_t section2Enabled, section3Enabled;
    int32_t filterBankWord, filterBankValue;  // word to change in section 2
    int32_t levelerWord, levelerValue;        // word to change in section 3
    size_t filterBankSetups, levelerSetups;
  } kCases[] = {
      {"nothing changed", 1, 1, 0, 1, 0, 20000, 0, 0},
      {"leveler word 6 changed", 1, 1, 0, 1, kWordBaseGain, 8192, 0, 1},
      {"leveler word 0 changed", 1, 1, 0, 1, kWordCeilingLevel, 1, 0, 1},
      {"leveler word 7 is not compared", 1, 1, 0, 1, 7, 99, 0, 0},
      {"filter bank word 3 changed", 1, 1, kWordOutputGain, 0, 0, 20000, 1, 0},
      {"filter bank word 4 is not compared", 1, 1, 4, 99, 0, 20000, 0, 0},
      {"both changed", 1, 1, kWordCoefficientSource, 2, kWordKneeLevel, 5000, 1, 1},
      {"leveler enabled with 2, word changed", 1, 2, 0, 1, kWordBaseGain, 8192, 0, 0},
      {"leveler disabled, word changed", 1, 0, 0, 1, kWordBaseGain, 8192, 0, 0},
      {"filter bank enabled with 2, word changed", 2, 1, kWordOutputGain, 0, 0, 20000, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine = std::make_unique<FakeEngine>();
    EngineConfig config = disabledConfig();
    config.section2Enabled = 1;
    config.section3Enabled = 1;
    ASSERT_EQ(engine->prepare(&config), 0);
    const EngineConfig before = EnginePeer::configInForce(*engine);
    EnginePeer::equaliser(*engine).setups.clear();
    EnginePeer::leveler(*engine).setups.clear();

    config.section2Enabled = c.section2Enabled;
    config.section3Enabled = c.section3Enabled;
    config.section2.params[c.filterBankWord] = c.filterBankValue;
    config.section3.params[c.levelerWord] = c.levelerValue;
    ASSERT_EQ(engine->apply(&config), 0);
    ASSERT_EQ(EnginePeer::equaliser(*engine).setups.size(), c.filterBankSetups);
    ASSERT_EQ(EnginePeer::leveler(*engine).setups.size(), c.levelerSetups);
    if (c.filterBankSetups == 1) {
      EXPECT_EQ(EnginePeer::equaliser(*engine).setups[0].words.params[c.filterBankWord], c.filterBankValue);
    }
    if (c.levelerSetups == 1) {
      EXPECT_EQ(EnginePeer::leveler(*engine).setups[0].words.params[c.levelerWord], c.levelerValue);
    }
    // Compared words are stored only for a section enabled with exactly 1;
    // words past the compared ones are never stored.
    const EngineConfig& inForce = EnginePeer::configInForce(*engine);
    for (int32_t i = 0; i < 16; ++i) {
      const bool stored2 = c.section2Enabled == 1 && i < kFilterBankWordCount;
      EXPECT_EQ(inForce.section2.params[i], stored2 ? config.section2.params[i] : before.section2.params[i]) << i;
      const bool stored3 = c.section3Enabled == 1 && i < kLevelerWordCount;
      EXPECT_EQ(inForce.section3.params[i], stored3 ? config.section3.params[i] : before.section3.params[i]) << i;
    }
    EXPECT_EQ(inForce.section2Enabled, c.section2Enabled);
    EXPECT_EQ(inForce.section3Enabled, c.section3Enabled);
  }
}

// A refused format on an initialised engine sets each stage that was about
// to get new words up again with the words in force, touches no other stage
// and keeps everything in force.
TEST_F(EngineFrameTest, RefusedFormatResetsChangedStagesWithWordsInForce) {
  EngineConfig config = disabledConfig();
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  ASSERT_EQ(engine->prepare(&config), 0);
  const EngineConfig before = EnginePeer::configInForce(*engine);
  EnginePeer::equaliser(*engine).setups.clear();
  EnginePeer::leveler(*engine).setups.clear();

  const struct {
    const char* name;
    int32_t sampleRate, channelCount;
  } kFormats[] = {{"96000 Hz", 96000, 2}, {"0 Hz", 0, 2}, {"1 channel", 48000, 1}, {"6 channels", 44100, 6}};
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    EngineConfig bad = config;
    bad.sampleRate = f.sampleRate;
    bad.channelCount = f.channelCount;
    bad.section3.params[kWordKneeLevel] = 1234;
    bad.section3Enabled = 1;
    bad.section5Enabled = 1;
    bad.section5.extraCount = 1;
    bad.section5.extraData = &config;
    EnginePeer::leveler(*engine).setups.clear();
    EXPECT_EQ(engine->apply(&bad), kStatusUnsupported);
    ASSERT_EQ(EnginePeer::leveler(*engine).setups.size(), 1u);
    const SetupRecord& r = EnginePeer::leveler(*engine).setups[0];
    EXPECT_TRUE(sameStageConfig(r.words, before.section3));
    EXPECT_EQ(r.configAt, &EnginePeer::configInForce(*engine));
    EXPECT_EQ(r.channelCount, 2);
    EXPECT_TRUE(EnginePeer::equaliser(*engine).setups.empty());
    EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), before));
    EXPECT_TRUE(engine->prepared());
  }
}

TEST_F(EngineFrameTest, RefusedFormatOnUninitialisedEngineSetsUpNothing) {
  EngineConfig config = disabledConfig(96000);
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  EXPECT_EQ(engine->apply(&config), kStatusUnsupported);
  EXPECT_EQ(engine->prepare(&config), kStatusUnsupported);
  EXPECT_TRUE(EnginePeer::leveler(*engine).setups.empty());
  EXPECT_TRUE(EnginePeer::equaliser(*engine).setups.empty());
  EXPECT_FALSE(engine->prepared());
  EXPECT_TRUE(sameEngineConfig(EnginePeer::configInForce(*engine), resetEngineConfig()));
}

// The stages are handed the engine's own record, so a caller's record may go
// away right after the call; the stage still reads a channel count of 2.
TEST_F(EngineFrameTest, SetupsReferToTheEnginesOwnRecord) {
  {
    EngineConfig config = disabledConfig(48000, 1024);
    config.section2Enabled = 1;
    config.section3Enabled = 1;
    ASSERT_EQ(engine->prepare(&config), 0);
  }
  {
    EngineConfig config = disabledConfig(48000, 1024);
    config.section2Enabled = 1;
    config.section3Enabled = 1;
    config.section3.params[kWordErrorLimit] = 7;
    ASSERT_EQ(engine->apply(&config), 0);
  }
  for (const auto* setups : {&EnginePeer::leveler(*engine).setups, &EnginePeer::equaliser(*engine).setups}) {
    for (const SetupRecord& r : *setups) {
      EXPECT_EQ(r.configAt, &EnginePeer::configInForce(*engine));
      EXPECT_EQ(r.channelCount, 2);
    }
  }
  ASSERT_EQ(EnginePeer::leveler(*engine).setups.size(), 2u);
  EXPECT_EQ(EnginePeer::leveler(*engine).setups[1].wordsAt, &EnginePeer::configInForce(*engine).section3);
  EXPECT_EQ(EnginePeer::equaliser(*engine).setups[0].wordsAt, &EnginePeer::configInForce(*engine).section2);
  EXPECT_EQ(EnginePeer::leveler(*engine).setups[1].words.params[kWordErrorLimit], 7);

  std::vector<float> in(2048, 0.25f), out(2048);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  EXPECT_EQ(EnginePeer::leveler(*engine).lastChannelCount, 2);
  EXPECT_EQ(EnginePeer::equaliser(*engine).lastChannelCount, 2);
}

// One block through the chain by hand: the leveler's output feeds the
// filter bank, and the stages get distinct input and output blocks.
TEST_F(EngineFrameTest, ChainRunsLevelerThenFilterBank) {
  EngineConfig config = disabledConfig(48000, 1024);
  config.section2Enabled = 1;
  config.section3Enabled = 1;
  ASSERT_EQ(engine->prepare(&config), 0);
  std::vector<float> in(2048), out(2048);
  for (int32_t k = 0; k < 2048; ++k) in[k] = static_cast<float>(k - 1024) / 2048.0f;
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);  // the block comes out now
  for (int32_t k = 0; k < 2048; ++k) {
    SCOPED_TRACE(k);
    const int32_t x = floatToInt16(in[k]);
    const int32_t levelled = x / 2 + 20000 % 1000 + 37;  // first block after setup
    const int32_t filtered = 3000 - levelled - 11 - 1;   // offset_ = word 0 (1) % 1000
    ASSERT_EQ(out[k], int16ToFloat(static_cast<int16_t>(filtered)));
  }
  EXPECT_EQ(EnginePeer::leveler(*engine).blocksProcessed, 2);
  EXPECT_EQ(EnginePeer::equaliser(*engine).blocksProcessed, 2);
  EXPECT_FALSE(EnginePeer::leveler(*engine).sawAliasedBuffers);
  EXPECT_FALSE(EnginePeer::equaliser(*engine).sawAliasedBuffers);
}

// Switching on fades from the unprocessed block into the stage's output,
// switching off fades from the stage's output (it runs once more) back to
// the unprocessed block, which is then passed alone.
TEST_F(EngineFrameTest, SwitchingTheLevelerFadesOverOneBlock) {
  EngineConfig config = disabledConfig(48000, 1024);
  ASSERT_EQ(engine->prepare(&config), 0);
  const std::vector<float> in(2048, 0.25f);  // 8192
  std::vector<float> out(2048);
  config.section3Enabled = 1;
  ASSERT_EQ(engine->apply(&config), 0);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);  // block 1: fade in
  config.section3Enabled = 0;
  ASSERT_EQ(engine->apply(&config), 0);
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);  // block 2: fade out
  const std::vector<float> fadeIn = out;
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);  // block 3: off
  const std::vector<float> fadeOut = out;
  ASSERT_EQ(engine->process(in.data(), out.data()), 0);
  const std::vector<float> off = out;

  const int16_t first = 8192 / 2 + 20000 % 1000 + 37;       // leveler's block 1
  const int16_t second = 8192 / 2 + 20000 % 1000 + 2 * 37;  // leveler's block 2
  for (int32_t k = 0; k < 2048; ++k) {
    SCOPED_TRACE(k);
    const int32_t i = k / 2;
    ASSERT_EQ(fadeIn[k], int16ToFloat(static_cast<int16_t>((8192 * (1024 - i) + first * i + 1) >> 10)));
    ASSERT_EQ(fadeOut[k], int16ToFloat(static_cast<int16_t>((second * (1024 - i) + 8192 * i + 1) >> 10)));
    ASSERT_EQ(off[k], int16ToFloat(8192));
  }
  EXPECT_FLOAT_EQ(fadeIn[0], int16ToFloat(8192));
  EXPECT_EQ(EnginePeer::leveler(*engine).blocksProcessed, 2);
}

class EngineFrameScenarioTest : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(EngineFrameScenarioTest, MatchesTheChainModel) {
  const auto [rate, frames] = GetParam();
  const testing_support::ExpectedSetups setups =
      testing_support::runSwitchingScenario<FakeEngine, FakeLeveler, FakeFilterBank>(rate, frames);
  EXPECT_EQ(setups.leveler, 2);
  EXPECT_EQ(setups.filterBank, 2);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, EngineFrameScenarioTest,
                         ::testing::Values(std::pair{48000, 1024}, std::pair{48000, 480},
                                           std::pair{44100, 441}, std::pair{48000, 1},
                                           std::pair{44100, 1000}));

}  // namespace
}  // namespace velcvx
