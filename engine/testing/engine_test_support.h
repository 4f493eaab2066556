// Test-only helpers for the engine tests: configurations, a test signal, and
// ChainHarness, which drives an engine and, beside it, a model of the block
// chain built on its own stage instances, so that the engine's output can be
// checked sample for sample whatever the stages do.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/processing_engine.h"
#include "engine/core/sample_conversion.h"

namespace velcvx::testing_support {

// A valid configuration with both stage sections disabled and their default
// words in place.
inline EngineConfig disabledConfig(int32_t sampleRate = 48000, int32_t framesPerBuffer = 480) {
  EngineConfig config{};
  config.sampleRate = sampleRate;
  config.channelCount = 2;
  config.framesPerBuffer = framesPerBuffer;
  for (int32_t i = 0; i < kFilterBankWordCount; ++i) config.section2.params[i] = kDefaultEqualiserWords[i];
  for (int32_t i = 0; i < kLevelerWordCount; ++i) config.section3.params[i] = kDefaultLevelerWords[i];
  return config;
}

// Field-by-field equality (the record has padding, so no memcmp).
inline bool sameStageConfig(const StageConfig& a, const StageConfig& b) {
  return std::memcmp(a.params, b.params, sizeof a.params) == 0 && a.extraCount == b.extraCount &&
         a.extraData == b.extraData;
}
inline bool sameEngineConfig(const EngineConfig& a, const EngineConfig& b) {
  return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount &&
         a.framesPerBuffer == b.framesPerBuffer && a.section1Enabled == b.section1Enabled &&
         sameStageConfig(a.section1, b.section1) && a.section2Enabled == b.section2Enabled &&
         sameStageConfig(a.section2, b.section2) && a.section3Enabled == b.section3Enabled &&
         sameStageConfig(a.section3, b.section3) && a.section4Enabled == b.section4Enabled &&
         sameStageConfig(a.section4, b.section4) && a.section5Enabled == b.section5Enabled &&
         sameStageConfig(a.section5, b.section5);
}

// Interleaved stereo test signal: two tones per channel with a slow level
// swell (quiet to loud and back), so a level-dependent stage sees both.
class TestSignal {
 public:
  explicit TestSignal(double sampleRate = 48000.0) : rate_(sampleRate) {}
  void fill(float* out, int32_t frames) {
    for (int32_t f = 0; f < frames; ++f, ++frame_) {
      const double t = static_cast<double>(frame_) / rate_;
      const double swell = 0.02 + 0.6 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 0.7 * t));
      const double l = std::sin(2.0 * std::numbers::pi * 550.0 * t) + 0.5 * std::sin(2.0 * std::numbers::pi * 2500.0 * t);
      const double r = std::sin(2.0 * std::numbers::pi * 330.0 * t + 1.0) + 0.4 * std::sin(2.0 * std::numbers::pi * 3100.0 * t);
      out[2 * f] = static_cast<float>(swell * l / 1.5);
      out[2 * f + 1] = static_cast<float>(swell * r / 1.4);
    }
  }

 private:
  double rate_;
  int64_t frame_ = 0;
};

// The block chain written out from its rules, on the model's own stages and
// apart from the engine's code: per block and stage position, the pair of
// enable words (previous block, this block) picks one of four treatments
// from a table, and a crossfade is evaluated in double precision from its
// definition, floor((from * (1024 - i) + to * i + 1) / 1024) at frame i
// (exact: every term is an integer below 2^27). The leveler comes first.
template <class Leveler, class FilterBank>
class ChainModel {
 public:
  ChainModel() : leveler_(std::make_unique<Leveler>()), filterBank_(std::make_unique<FilterBank>()) {}

  // Sets the enable words for the following blocks and runs the setups the
  // caller says the engine runs, with the given words.
  void apply(const EngineConfig& config, bool setUpLeveler, bool setUpFilterBank) {
    config_.equaliserEnabled() = config.equaliserEnabled();
    config_.levelerEnabled() = config.levelerEnabled();
    if (setUpFilterBank) {
      config_.equaliser() = config.equaliser();
      filterBank_->setup(config_.equaliser(), config_);
    }
    if (setUpLeveler) {
      config_.leveler() = config.leveler();
      leveler_->setup(config_.leveler(), config_);
    }
  }
  // The first block after prepare runs without a crossfade.
  void startStream() {
    levelerWords_.previous = config_.levelerEnabled();
    filterBankWords_.previous = config_.equaliserEnabled();
  }

  std::vector<int16_t> processBlock(const std::vector<int16_t>& block) {
    levelerWords_.now = config_.levelerEnabled();
    filterBankWords_.now = config_.equaliserEnabled();
    std::vector<int16_t> afterLeveler = treat(block, levelerWords_, [this](const int16_t* in, int16_t* out) {
      leveler_->process(in, out);
    });
    return treat(afterLeveler, filterBankWords_, [this](const int16_t* in, int16_t* out) {
      filterBank_->processBlock(in, out);
    });
  }

 private:
  // What a stage position does to a block.
  enum class Treatment {
    untouched,  // the block passes as it came; the stage does not run
    processed,  // the stage's output replaces the block
    fadeIn,     // from the block to the stage's output
    fadeOut,    // from the stage's output to the block
  };
  struct EnableWords {
    int32_t previous = 0;
    int32_t now = 0;
  };
  // Any pair with a non-zero word runs the stage; only 0 <-> 1 fades.
  static Treatment treatmentFor(EnableWords w) {
    if (w.previous == 0 && w.now == 0) return Treatment::untouched;
    if (w.previous == 0 && w.now == 1) return Treatment::fadeIn;
    if (w.previous == 1 && w.now == 0) return Treatment::fadeOut;
    return Treatment::processed;
  }
  static int16_t fade(int16_t from, int16_t to, int32_t frame) {
    const double mixed =
        (static_cast<double>(from) * (1024 - frame) + static_cast<double>(to) * frame + 1.0) / 1024.0;
    return static_cast<int16_t>(std::floor(mixed));
  }
  template <class Fn>
  static std::vector<int16_t> treat(const std::vector<int16_t>& dry, EnableWords& words, Fn stage) {
    const Treatment t = treatmentFor(words);
    words.previous = words.now;
    if (t == Treatment::untouched) return dry;
    std::vector<int16_t> wet(dry.size());
    stage(dry.data(), wet.data());
    if (t == Treatment::processed) return wet;
    std::vector<int16_t> out(dry.size());
    for (size_t k = 0; k < dry.size(); ++k) {
      const auto frame = static_cast<int32_t>(k / 2);
      out[k] = t == Treatment::fadeIn ? fade(dry[k], wet[k], frame) : fade(wet[k], dry[k], frame);
    }
    return out;
  }

  EngineConfig config_ = disabledConfig();
  EnableWords filterBankWords_;
  EnableWords levelerWords_;
  std::unique_ptr<Leveler> leveler_;
  std::unique_ptr<FilterBank> filterBank_;
};

// Drives an engine and a ChainModel side by side on the same signal. The
// model sees each 1024-frame block as soon as the engine's input completes
// it, which is the call on which the engine processes it; its output stream
// starts with one block of silence.
template <class Engine, class Leveler, class FilterBank>
class ChainHarness {
 public:
  ChainHarness(const EngineConfig& config, bool setUpLeveler, bool setUpFilterBank)
      : engine(std::make_unique<Engine>()),
        frames_(config.framesPerBuffer),
        signal_(config.sampleRate),
        input_(2 * static_cast<size_t>(config.framesPerBuffer)),
        output_(input_.size()),
        expected_(2048, 0),
        dry_(2048, 0) {
    EXPECT_EQ(engine->prepare(&config), 0);
    model_.apply(config, setUpLeveler, setUpFilterBank);
    model_.startStream();
  }

  void apply(const EngineConfig& config, bool setUpLeveler, bool setUpFilterBank) {
    EXPECT_EQ(engine->apply(&config), 0);
    model_.apply(config, setUpLeveler, setUpFilterBank);
  }

  void run(int32_t calls) {
    for (int32_t c = 0; c < calls; ++c) {
      signal_.fill(input_.data(), frames_);
      ASSERT_EQ(engine->process(input_.data(), output_.data()), 0);
      actual_.insert(actual_.end(), output_.begin(), output_.end());
      for (float x : input_) {
        pending_.push_back(floatToInt16(x));
        dry_.push_back(pending_.back());
        if (pending_.size() == 2048) {
          const std::vector<int16_t> block = model_.processBlock(pending_);
          expected_.insert(expected_.end(), block.begin(), block.end());
          pending_.clear();
        }
      }
    }
  }

  // Compares every output sample produced so far with the model.
  void expectMatchesModel() const {
    ASSERT_LE(actual_.size(), expected_.size());
    for (size_t i = 0; i < actual_.size(); ++i) {
      if (actual_[i] != int16ToFloat(expected_[i])) {
        ADD_FAILURE() << "first difference at sample " << i << " (frame " << i / 2 << "): engine "
                      << actual_[i] << ", model " << int16ToFloat(expected_[i]);
        return;
      }
    }
  }

  size_t samplesOut() const { return actual_.size(); }

  // Output samples that differ from the input delayed by one block, as the
  // engine without stages would give it: how much the stages changed.
  size_t samplesChangedByTheStages() const {
    size_t changed = 0;
    for (size_t i = 0; i < actual_.size() && i < dry_.size(); ++i) {
      if (actual_[i] != int16ToFloat(dry_[i])) ++changed;
    }
    return changed;
  }

  std::unique_ptr<Engine> engine;

 private:
  int32_t frames_;
  TestSignal signal_;
  std::vector<float> input_, output_, actual_;
  std::vector<int16_t> pending_, expected_, dry_;
  ChainModel<Leveler, FilterBank> model_;
};

// Counts of the setups a scenario expects the engine to run, and how many
// output samples the stages changed.
struct ExpectedSetups {
  int leveler = 0;
  int filterBank = 0;
  size_t samplesOut = 0;
  size_t samplesChanged = 0;
};

// Switches both stages on and off in every way the chain distinguishes
// (0 -> 1 and 1 -> 0 fade; 1 -> 2, 2 -> 1, 0 -> 2 and 2 -> 0 do not; both at
// once; off and on again with unchanged words; a changed word while enabled
// with 2 and then with 1), about three blocks per phase, comparing the engine
// with the chain model at the end. Returns the setups it told the model about.
template <class Engine, class Leveler, class FilterBank>
ExpectedSetups runSwitchingScenario(int32_t sampleRate, int32_t framesPerBuffer) {
  ExpectedSetups setups;
  EngineConfig config = disabledConfig(sampleRate, framesPerBuffer);
  ChainHarness<Engine, Leveler, FilterBank> h(config, false, false);
  const int32_t calls = (3 * 1024 + framesPerBuffer - 1) / framesPerBuffer;
  auto step = [&](bool setUpLeveler, bool setUpFilterBank) {
    h.apply(config, setUpLeveler, setUpFilterBank);
    setups.leveler += setUpLeveler;
    setups.filterBank += setUpFilterBank;
    h.run(calls);
  };
  h.run(calls);
  config.levelerEnabled() = 1;  // new words: set up, faded in
  step(true, false);
  config.levelerEnabled() = 0;  // faded out, state kept
  step(false, false);
  config.levelerEnabled() = 1;  // same words: no setup, resumes, faded in
  step(false, false);
  config.equaliserEnabled() = 1;  // filter bank set up and faded in
  step(false, true);
  config.levelerEnabled() = 2;  // no fade; words neither compared nor stored
  config.leveler().params[kWordBaseGain] = 20000;
  step(false, false);
  config.levelerEnabled() = 1;  // the changed word now differs from those in force
  step(true, false);
  config.levelerEnabled() = 0;
  step(false, false);
  config.equaliserEnabled() = 2;
  step(false, false);
  config.equaliserEnabled() = 0;  // 2 -> 0: one more block, no fade
  step(false, false);
  config.equaliserEnabled() = 1;  // both faded in on the same block
  config.levelerEnabled() = 1;
  config.equaliser().params[kWordBoostCeilingDb] = 10;
  step(false, true);
  config.levelerEnabled() = 0;  // both faded out on the same block
  config.equaliserEnabled() = 0;
  step(false, false);
  config.levelerEnabled() = 2;  // 0 -> 2: replaces the block at once, no setup
  config.leveler().params[kWordKneeLevel] = 3000;
  step(false, false);
  h.expectMatchesModel();
  EXPECT_GE(h.samplesOut(), size_t{2} * 1024 * 30);
  setups.samplesOut = h.samplesOut();
  setups.samplesChanged = h.samplesChangedByTheStages();
  return setups;
}

}  // namespace velcvx::testing_support
