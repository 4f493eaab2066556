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
#include "engine/processing_engine_impl.h"
#include "engine/core/sample_conversion.h"

namespace velcvx::testing_support {

// The section 3 words the settings store writes by default.
inline constexpr int32_t kLevelerDefaults[kLevelerWordCount] = {20000, 4000, 20000, 50000, 25, 20, 16384};
// The section 2 words of the default configuration.
inline constexpr int32_t kFilterBankDefaults[kFilterBankWordCount] = {1, 14, 515, 25844};

// A valid configuration with both stage sections disabled and their default
// words in place.
inline EngineConfig disabledConfig(int32_t sampleRate = 48000, int32_t framesPerBuffer = 480) {
  EngineConfig config{};
  config.sampleRate = sampleRate;
  config.channelCount = 2;
  config.framesPerBuffer = framesPerBuffer;
  for (int32_t i = 0; i < kFilterBankWordCount; ++i) config.section2.params[i] = kFilterBankDefaults[i];
  for (int32_t i = 0; i < kLevelerWordCount; ++i) config.section3.params[i] = kLevelerDefaults[i];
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

// Entry points for the product's engine go through the public API; an engine
// over stand-in stages goes straight to the frame's templates.
inline int32_t callInitialize(ProcessingEngine& e, const EngineConfig* c) { return engineInitialize(e, c); }
inline int32_t callApply(ProcessingEngine& e, const EngineConfig* c) { return engineApplyConfig(e, c); }
inline int32_t callProcess(ProcessingEngine& e, const float* in, float* out) { return engineProcess(e, in, out); }
template <class L, class F>
int32_t callInitialize(BasicProcessingEngine<L, F>& e, const EngineConfig* c) {
  return engine_frame::initialize(e, c);
}
template <class L, class F>
int32_t callApply(BasicProcessingEngine<L, F>& e, const EngineConfig* c) {
  return engine_frame::applyConfig(e, c);
}
template <class L, class F>
int32_t callProcess(BasicProcessingEngine<L, F>& e, const float* in, float* out) {
  return engine_frame::process(e, in, out);
}

// The block chain written out from its rules, on the model's own stages: a
// stage runs while its enable word or the previous block's is non-zero; its
// output is faded in when the word goes 0 -> 1 and faded out when it goes
// 1 -> 0, with (from * (1024 - i) + to * i + 1) >> 10 computed in 64 bits
// with floor division; then the next stage; the leveler comes first.
template <class Leveler, class FilterBank>
class ChainModel {
 public:
  ChainModel() : leveler_(std::make_unique<Leveler>()), filterBank_(std::make_unique<FilterBank>()) {}

  // Sets the enable words for the following blocks and runs the setups the
  // caller says the engine runs, with the given words.
  void apply(const EngineConfig& config, bool setUpLeveler, bool setUpFilterBank) {
    config_.section2Enabled = config.section2Enabled;
    config_.section3Enabled = config.section3Enabled;
    if (setUpFilterBank) {
      config_.section2 = config.section2;
      filterBank_->setup(config_.section2, config_);
    }
    if (setUpLeveler) {
      config_.section3 = config.section3;
      leveler_->setup(config_.section3, config_);
    }
  }
  // The first block after engineInitialize runs without a crossfade.
  void startStream() {
    prev3_ = config_.section3Enabled;
    prev2_ = config_.section2Enabled;
  }

  std::vector<int16_t> processBlock(const std::vector<int16_t>& block) {
    std::vector<int16_t> current = block;
    current = runStage(current, config_.section3Enabled, prev3_,
                       [this](const int16_t* in, int16_t* out) { leveler_->process(in, out); });
    current = runStage(current, config_.section2Enabled, prev2_,
                       [this](const int16_t* in, int16_t* out) { filterBank_->processBlock(in, out); });
    return current;
  }

 private:
  static int16_t fade(int16_t from, int16_t to, int32_t frame) {
    const int64_t num = int64_t{from} * (1024 - frame) + int64_t{to} * frame + 1;
    int64_t q = num / 1024;
    if (num % 1024 != 0 && num < 0) --q;
    return static_cast<int16_t>(q);
  }
  template <class Fn>
  static std::vector<int16_t> runStage(const std::vector<int16_t>& in, int32_t enabled, int32_t& prev, Fn process) {
    if (enabled == 0 && prev == 0) return in;
    std::vector<int16_t> out(2048);
    process(in.data(), out.data());
    if (prev == 0 && enabled == 1) {
      for (int32_t k = 0; k < 2048; ++k) out[k] = fade(in[k], out[k], k / 2);
    } else if (prev == 1 && enabled == 0) {
      for (int32_t k = 0; k < 2048; ++k) out[k] = fade(out[k], in[k], k / 2);
    }
    prev = enabled;
    return out;
  }

  EngineConfig config_ = disabledConfig();
  int32_t prev2_ = 0;
  int32_t prev3_ = 0;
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
        expected_(2048, 0) {
    EXPECT_EQ(callInitialize(*engine, &config), 0);
    model_.apply(config, setUpLeveler, setUpFilterBank);
    model_.startStream();
  }

  void apply(const EngineConfig& config, bool setUpLeveler, bool setUpFilterBank) {
    EXPECT_EQ(callApply(*engine, &config), 0);
    model_.apply(config, setUpLeveler, setUpFilterBank);
  }

  void run(int32_t calls) {
    for (int32_t c = 0; c < calls; ++c) {
      signal_.fill(input_.data(), frames_);
      ASSERT_EQ(callProcess(*engine, input_.data(), output_.data()), 0);
      actual_.insert(actual_.end(), output_.begin(), output_.end());
      for (float x : input_) {
        pending_.push_back(floatToInt16(x));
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

  std::unique_ptr<Engine> engine;

 private:
  int32_t frames_;
  TestSignal signal_;
  std::vector<float> input_, output_, actual_;
  std::vector<int16_t> pending_, expected_;
  ChainModel<Leveler, FilterBank> model_;
};

// Counts of the setups a scenario expects the engine to run.
struct ExpectedSetups {
  int leveler = 0;
  int filterBank = 0;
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
  config.section3Enabled = 1;  // new words: set up, faded in
  step(true, false);
  config.section3Enabled = 0;  // faded out, state kept
  step(false, false);
  config.section3Enabled = 1;  // same words: no setup, resumes, faded in
  step(false, false);
  config.section2Enabled = 1;  // filter bank set up and faded in
  step(false, true);
  config.section3Enabled = 2;  // no fade; words neither compared nor stored
  config.section3.params[kWordBaseGain] = 20000;
  step(false, false);
  config.section3Enabled = 1;  // the changed word now differs from those in force
  step(true, false);
  config.section3Enabled = 0;
  step(false, false);
  config.section2Enabled = 2;
  step(false, false);
  config.section2Enabled = 0;  // 2 -> 0: one more block, no fade
  step(false, false);
  config.section2Enabled = 1;  // both faded in on the same block
  config.section3Enabled = 1;
  config.section2.params[kWordBoostCeilingDb] = 10;
  step(false, true);
  config.section3Enabled = 0;  // both faded out on the same block
  config.section2Enabled = 0;
  step(false, false);
  config.section3Enabled = 2;  // 0 -> 2: replaces the block at once, no setup
  config.section3.params[kWordKneeLevel] = 3000;
  step(false, false);
  h.expectMatchesModel();
  EXPECT_GE(h.samplesOut(), size_t{2} * 1024 * 30);
  return setups;
}

}  // namespace velcvx::testing_support
