#include "engine/leveler/leveler_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/testing/allocation_counter.h"
#include "engine/leveler/leveler_math.h"
#include "engine/core/status.h"

namespace velcvx {
namespace {

constexpr int32_t kUnityGain = 268435456;  // 1.0 in Q28
constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr int kFrameSamples = 480;
constexpr int kBlockSamples = 2048;

constexpr int32_t kDefaultWords[kLevelerWordCount] = {20000, 4000, 20000, 50000, 25, 20, 16384};

StageConfig wordsWith(std::initializer_list<std::pair<int, int32_t>> changes = {}) {
  StageConfig words{};
  std::copy(std::begin(kDefaultWords), std::end(kDefaultWords), words.params);
  for (const auto& [index, value] : changes) words.params[index] = value;
  return words;
}

EngineConfig stereo48k() {
  EngineConfig config{};
  config.sampleRate = 48000;
  config.channelCount = 2;
  config.framesPerBuffer = 480;
  return config;
}

double gainOf(int32_t q28) { return q28 / static_cast<double>(kUnityGain); }

// A 1 kHz tone at 48 kHz, equal on both channels (or right = -left), that
// continues from one call to the next.
class Tone {
 public:
  void fill(int16_t* samples, int frames, double amplitude, bool antiPhase = false) {
    for (int f = 0; f < frames; ++f, ++n_) {
      const double v = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n_) / 48000.0);
      const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
      samples[2 * f] = s;
      samples[2 * f + 1] = antiPhase ? static_cast<int16_t>(-s) : s;
    }
  }

 private:
  long n_ = 0;
};

// The peak the detector sees in one frame of output: |L + R| / 2 over every
// third stereo frame.
int detectedPeak(const int16_t* frame) {
  int peak = 0;
  for (int i = 0; i < 80; ++i) peak = std::max(peak, std::abs(frame[6 * i] + frame[6 * i + 1]) / 2);
  return peak;
}

int samplePeak(const int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
  return peak;
}

// A stage driven one leveler frame at a time with a tone, recording the gain
// and output of every frame.
class LevelerFrameTest : public ::testing::Test {
 protected:
  void setUp(const StageConfig& words = wordsWith()) { status_ = stage_.setup(words, stereo48k()); }

  // Runs `frames` frames of tone at `amplitude`; returns the gain after each.
  std::vector<double> run(int frames, double amplitude, bool antiPhase = false) {
    std::vector<double> gains;
    for (int i = 0; i < frames; ++i) {
      tone_.fill(input_, 240, amplitude, antiPhase);
      stage_.processFrame(input_, output_, static_cast<int16_t>(kDefaultWords[kWordBaseGain]));
      gains.push_back(gainOf(stage_.state().gain));
      outputPeaks_.push_back(detectedPeak(output_));
    }
    return gains;
  }

  LevelerStage stage_;
  int32_t status_ = 0;
  Tone tone_;
  int16_t input_[kFrameSamples]{};
  int16_t output_[kFrameSamples]{};
  std::vector<int> outputPeaks_;
};

// Setup

TEST(LevelerSetupTest, DefaultWords) {
  LevelerStage stage;
  EXPECT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  const LevelerState& s = stage.state();
  EXPECT_EQ(s.scaledCeiling, 1310720000);
  EXPECT_EQ(s.reference, 1310720000);
  EXPECT_EQ(s.scaledKnee, 262144000);
  EXPECT_EQ(s.ceilingDb, 360796560);  // 86.02 dB
  EXPECT_EQ(s.referenceDb, 360796560);
  EXPECT_EQ(s.scaledErrorLimit, 819200000);
  EXPECT_EQ(s.frameGate, 104857680);  // the base gain of 1.0 counts as 80 units
  EXPECT_EQ(s.averageGate, 83886160);
  EXPECT_EQ(s.gain, kUnityGain);
  EXPECT_EQ(s.frameGain, kUnityGain);
  EXPECT_EQ(s.rampStartGain, kUnityGain);
  EXPECT_EQ(s.baseGain, 16384);
  EXPECT_EQ(s.adaptStep, 429496729);
  EXPECT_EQ(s.rmsLevel, 0);
  EXPECT_EQ(s.peakLevel, 0);
  EXPECT_EQ(s.started, 0);
  EXPECT_EQ(s.targetLevel, 0);
  for (int i = 0; i < kLevelerWordCount; ++i) EXPECT_EQ(stage.paramCopy()[i], kDefaultWords[i]);
  EXPECT_EQ(stage.channelCount(), 2);
  EXPECT_EQ(stage.framer().framesPerCall(), 128);
  EXPECT_EQ(stage.framer().outputCount(), 480);  // one frame of silence queued
}

TEST(LevelerSetupTest, BaseGainScalesThresholds) {
  struct Case {
    int32_t baseGain, gateOffset, scaledCeiling, scaledKnee, scaledErrorLimit, gain;
  };
  constexpr Case kCases[] = {
      {16384, 80, 1310720000, 262144000, 819200000, 268435456},
      {8192, -25252140, 655360000, 131072000, 409600000, 134217728},  // -6.02 dB
      {0, -732314380, 0, 0, 0, 0},  // gates always open, silent output
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.baseGain);
    LevelerStage stage;
    EXPECT_EQ(stage.setup(wordsWith({{kWordBaseGain, c.baseGain}}), stereo48k()), kStatusOk);
    const LevelerState& s = stage.state();
    EXPECT_EQ(s.frameGate, 25 * 4194304 + c.gateOffset);
    EXPECT_EQ(s.averageGate, 20 * 4194304 + c.gateOffset);
    EXPECT_EQ(s.scaledCeiling, c.scaledCeiling);
    EXPECT_EQ(s.scaledKnee, c.scaledKnee);
    EXPECT_EQ(s.scaledErrorLimit, c.scaledErrorLimit);
    EXPECT_EQ(s.reference, 1310720000);  // never scaled
    EXPECT_EQ(s.gain, c.gain);
    EXPECT_EQ(s.ceilingDb, leveler::levelToDb(c.scaledCeiling, 16));
  }
}

TEST_F(LevelerFrameTest, ZeroBaseGainIsSilent) {
  setUp(wordsWith({{kWordBaseGain, 0}}));
  tone_.fill(input_, 240, 20000);
  for (int i = 0; i < 20; ++i) {
    stage_.processFrame(input_, output_, 0);
    EXPECT_EQ(stage_.state().gain, 0);
    EXPECT_EQ(samplePeak(output_, kFrameSamples), 0);
  }
  EXPECT_EQ(stage_.state().started, 1);  // the gates stayed open
}

// Out-of-range words are reported and still used: every scaled form is the
// 32-bit truncation of the word times its scale.
TEST(LevelerSetupTest, OutOfRangeWordsAreReportedAndKept) {
  struct Case {
    int word;
    int32_t value;
    int32_t status;
    std::function<void(const LevelerState&)> check;
  };
  const std::vector<Case> cases = {
      {kWordCeilingLevel, 32767, kStatusOk, [](const LevelerState& s) { EXPECT_EQ(s.scaledCeiling, 32767 * 65536); }},
      {kWordCeilingLevel, 32768, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.scaledCeiling, std::numeric_limits<int32_t>::min()); }},
      {kWordKneeLevel, -1, kStatusUnsupported, [](const LevelerState& s) { EXPECT_EQ(s.scaledKnee, -65536); }},
      {kWordKneeLevel, 0, kStatusOk, [](const LevelerState& s) { EXPECT_EQ(s.scaledKnee, 0); }},
      {kWordReferenceLevel, 40000, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.reference, static_cast<int32_t>(40000u * 65536u)); }},
      {kWordErrorLimit, 131071, kStatusOk, [](const LevelerState& s) { EXPECT_EQ(s.scaledErrorLimit, 2147467264); }},
      {kWordErrorLimit, 131072, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.scaledErrorLimit, std::numeric_limits<int32_t>::min()); }},
      {kWordErrorLimit, 200000, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.scaledErrorLimit, static_cast<int32_t>(200000u * 16384u)); }},
      {kWordErrorLimit, -1, kStatusUnsupported, [](const LevelerState& s) { EXPECT_EQ(s.scaledErrorLimit, -16384); }},
      {kWordErrorLimit, 0, kStatusOk, [](const LevelerState& s) { EXPECT_EQ(s.scaledErrorLimit, 0); }},
      {kWordFrameGateDb, 150, kStatusOk, [](const LevelerState& s) { EXPECT_EQ(s.frameGate, 150 * 4194304 + 80); }},
      {kWordFrameGateDb, 151, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.frameGate, 151 * 4194304 + 80); }},
      {kWordAverageGateDb, -5, kStatusUnsupported,
       [](const LevelerState& s) { EXPECT_EQ(s.averageGate, -5 * 4194304 + 80); }},
      {kWordBaseGain, 16385, kStatusUnsupported, [](const LevelerState& s) { EXPECT_EQ(s.gain, 16385 * 16384); }},
      {kWordBaseGain, -1, kStatusUnsupported, [](const LevelerState& s) {
         EXPECT_EQ(s.gain, -16384);
         EXPECT_EQ(s.frameGate, 25 * 4194304 + 20 * 3 * leveler::kLog10TwoQ22);  // no logarithm of -1
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "word " << c.word << " = " << c.value);
    LevelerStage stage;
    EXPECT_EQ(stage.setup(wordsWith({{c.word, c.value}}), stereo48k()), c.status);
    c.check(stage.state());
    EXPECT_EQ(stage.paramCopy()[c.word], c.value);
  }
}

TEST(LevelerSetupTest, NonStereoConfigurationIsRefusedAndStaysStereo) {
  LevelerStage stage;
  EngineConfig config = stereo48k();
  config.channelCount = 4;
  EXPECT_EQ(stage.setup(wordsWith(), config), kStatusUnsupported);
  EXPECT_EQ(stage.channelCount(), 2);
  EXPECT_EQ(stage.state().scaledCeiling, 1310720000);  // set up all the same
  std::vector<int16_t> in(kBlockSamples, 100), out(kBlockSamples, -1);
  EXPECT_EQ(stage.process(in.data(), out.data()), 0);  // stays inside both blocks
}

// Setup discards the adaptation and the audio held inside the stage.
TEST(LevelerSetupTest, SetupResetsStateAndHeldAudio) {
  LevelerStage stage;
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  Tone tone;
  std::vector<int16_t> in(kBlockSamples), out(kBlockSamples);
  for (int block = 0; block < 10; ++block) {
    tone.fill(in.data(), 1024, 3000);
    stage.process(in.data(), out.data());
  }
  ASSERT_NE(stage.state().gain, kUnityGain);
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  EXPECT_EQ(stage.state().gain, kUnityGain);
  EXPECT_EQ(stage.state().peakLevel, 0);
  EXPECT_EQ(stage.state().started, 0);
  tone.fill(in.data(), 1024, 10);
  stage.process(in.data(), out.data());
  for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], 0) << i;  // fresh silence, not the old audio
  for (int i = 480; i < kBlockSamples; ++i) ASSERT_EQ(out[i], in[i - 480]) << i;
}

TEST(LevelerSetupTest, StageNeverSetUpIsSilent) {
  LevelerStage stage;
  EXPECT_EQ(stage.state().gain, 0);
  Tone tone;
  std::vector<int16_t> in(kBlockSamples), out(kBlockSamples, 7);
  for (int block = 0; block < 4; ++block) {
    tone.fill(in.data(), 1024, 20000);
    EXPECT_EQ(stage.process(in.data(), out.data()), 0);
    EXPECT_EQ(samplePeak(out.data(), kBlockSamples), 0);
  }
}

// Frame behaviour with the default words: a 1 kHz tone at 48 kHz.

TEST_F(LevelerFrameTest, SilenceIsGated) {
  setUp();
  for (int i = 0; i < 50; ++i) {
    stage_.processFrame(input_, output_, 16384);
    ASSERT_EQ(stage_.state().gain, kUnityGain);
    ASSERT_EQ(samplePeak(output_, kFrameSamples), 0);
  }
  EXPECT_EQ(stage_.state().started, 0);
}

TEST_F(LevelerFrameTest, QuietToneIsGatedAndPassesUnchanged) {
  setUp();
  for (int i = 0; i < 50; ++i) {
    tone_.fill(input_, 240, 10);  // frame RMS below 25 dB
    stage_.processFrame(input_, output_, 16384);
    ASSERT_EQ(stage_.state().gain, kUnityGain);
    ASSERT_TRUE(std::equal(input_, input_ + kFrameSamples, output_)) << i;
  }
  EXPECT_EQ(stage_.state().started, 0);
}

TEST_F(LevelerFrameTest, AntiPhaseIsGated) {
  setUp();
  for (int i = 0; i < 50; ++i) {
    tone_.fill(input_, 240, 20000, /*antiPhase=*/true);
    stage_.processFrame(input_, output_, 16384);
    ASSERT_EQ(stage_.state().gain, kUnityGain);
    ASSERT_TRUE(std::equal(input_, input_ + kFrameSamples, output_)) << i;
  }
}

// Both detectors take a higher level at once and otherwise release by scaling
// the dB value: 0.988 (RMS) and 0.995 (peak) per frame. The RMS level is
// 10 log10(E / 320) with E = 2 + the sum of the 80 squared mono sums.
TEST_F(LevelerFrameTest, DetectorsAttackAtOnceAndRelease) {
  setUp();
  tone_.fill(input_, 240, 8000);
  stage_.processFrame(input_, output_, 16384);  // attack from 0
  double energy = 2.0;
  for (int i = 0; i < 80; ++i) energy += std::pow(input_[6 * i] + input_[6 * i + 1], 2.0);
  EXPECT_NEAR(stage_.state().rmsLevel / 4194304.0, 10.0 * std::log10(energy / 320.0), 1e-4);
  run(5, 8000);
  std::fill(std::begin(input_), std::end(input_), int16_t{0});
  for (int i = 0; i < 30; ++i) {
    const LevelerState before = stage_.state();
    stage_.processFrame(input_, output_, 16384);
    ASSERT_EQ(stage_.state().rmsLevel, (int64_t{before.rmsLevel} * 2121713844) >> 31) << i;
    ASSERT_EQ(stage_.state().peakLevel, (int64_t{before.peakLevel} * 8346665) >> 23) << i;
  }
  // Silence itself measures about -22 dB: E = 2.
  EXPECT_EQ(leveler::fixedLog10(1 << 30) + 50097968 - 61 * leveler::kLog10TwoQ22, -9244745);
}

// The average gate closes when the smoothed RMS level is at or below it. With
// base gain 16374 and averageGateDb 55 the gate is 230664560, which is exactly
// the RMS level of a constant mono sum of 1124; 1126 is just above it.
TEST_F(LevelerFrameTest, AverageGateClosesAtEquality) {
  const StageConfig words = wordsWith({{kWordFrameGateDb, 0}, {kWordAverageGateDb, 55}, {kWordBaseGain, 16374}});
  for (const auto& [sum, adapts] : {std::pair{1124, false}, std::pair{1126, true}}) {
    SCOPED_TRACE(sum);
    setUp(words);
    ASSERT_EQ(stage_.state().averageGate, 230664560);
    std::fill(std::begin(input_), std::end(input_), static_cast<int16_t>(sum / 2));
    stage_.processFrame(input_, output_, 16374);
    EXPECT_EQ(stage_.state().rmsLevel == 230664560, sum == 1124);
    EXPECT_EQ(stage_.state().started, adapts ? 1 : 0);
  }
}

// With the peak detector pinned to the ceiling at first, the gain falls to
// about 0.84 and 0.72 before it climbs to the equilibrium 20000 x 20000 /
// (32767 x 4000) = 3.05 once the smoothed peak has decayed below the knee.
TEST_F(LevelerFrameTest, ToneBelowKneeRisesToEquilibrium) {
  setUp();
  const std::vector<double> gains = run(300, 1000);
  const double final = gains.back();
  EXPECT_NEAR(final, 3.05, 0.005);
  EXPECT_NEAR(gains[0], 0.84, 0.005);
  const double lowest = *std::min_element(gains.begin(), gains.end());
  EXPECT_NEAR(lowest, 0.72, 0.005);
  EXPECT_GT(std::fabs(gains[37] - final), 0.01 * final);  // 38 frames: not yet
  for (size_t i = 39; i < gains.size(); ++i) {             // 40 frames on: within 1 %
    ASSERT_LE(std::fabs(gains[i] - final), 0.01 * final) << i;
  }
  EXPECT_NEAR(outputPeaks_.back(), 3052, 1);
}

TEST_F(LevelerFrameTest, ToneAtKneeSettlesAtTheOutputPeak) {
  setUp();
  const std::vector<double> gains = run(400, 4000);
  EXPECT_NEAR(gains.back(), 3.05, 0.005);
  for (size_t i = 300; i < outputPeaks_.size(); ++i) ASSERT_EQ(outputPeaks_[i], 12207) << i;
}

// Loud after settled: the first loud frame's error exceeds the limit, so the
// gain restarts from 1.0; that frame clips (its ramp starts at 3.05), and
// the output peak settles at about 12600 (gain about 0.42).
TEST_F(LevelerFrameTest, LoudAfterSettledRestartsAndSettles) {
  setUp();
  run(400, 4000);
  const std::vector<double> gains = run(200, 30000);
  const std::vector<int> peaks(outputPeaks_.end() - 200, outputPeaks_.end());
  EXPECT_NEAR(gains[0], 0.76, 0.005);
  EXPECT_GE(peaks[0], 32767);  // the first loud frame clips
  const double finalPeak = (peaks[198] + peaks[199]) / 2.0;
  EXPECT_NEAR(finalPeak, 12600, 20);
  EXPECT_NEAR(gains.back(), 0.42, 0.01);
  EXPECT_GT(std::fabs(peaks[5] - finalPeak), 0.03 * finalPeak);  // 6 frames: not yet
  for (size_t i = 7; i < peaks.size(); ++i) {                     // 8 frames on: within 3 %
    ASSERT_LE(std::fabs(peaks[i] - finalPeak), 0.03 * finalPeak) << i;
  }
}

TEST_F(LevelerFrameTest, BackFromLoudReturnsToEquilibrium) {
  setUp();
  run(400, 4000);
  run(100, 30000);
  const std::vector<double> gains = run(200, 4000);
  const double final = gains.back();
  EXPECT_NEAR(final, 3.05, 0.005);
  EXPECT_GT(std::fabs(gains[44] - final), 0.01 * final);  // 45 frames: not yet
  for (size_t i = 46; i < gains.size(); ++i) {             // 47 frames on: within 1 %
    ASSERT_LE(std::fabs(gains[i] - final), 0.01 * final) << i;
  }
}

// The gain curve starts at the previous frame's gain, moves in equal steps
// over frames 0..119 and holds the new gain over 120..239; the output is
// (sample x curve) >> 28, clamped.
TEST_F(LevelerFrameTest, GainCurveRampsThenHolds) {
  setUp();
  run(300, 1000);
  const int32_t previous = stage_.state().gain;
  tone_.fill(input_, 240, 0);  // silence closes the gate: back to 1.0 at once
  stage_.processFrame(input_, output_, 16384);
  const LevelerState& s = stage_.state();
  ASSERT_EQ(s.gain, kUnityGain);
  const int32_t step = static_cast<int32_t>((int64_t{kUnityGain - previous} * 17895697) >> 31);
  for (int k = 0; k < 120; ++k) ASSERT_EQ(s.gainCurve[k], previous + k * step) << k;
  for (int k = 120; k < 240; ++k) ASSERT_EQ(s.gainCurve[k], kUnityGain) << k;
  EXPECT_EQ(s.rampStartGain, kUnityGain);
  EXPECT_EQ(s.frameGain, kUnityGain);

  // And the samples follow the curve.
  tone_.fill(input_, 240, 5000);
  stage_.processFrame(input_, output_, 16384);
  for (int f = 0; f < 240; ++f) {
    for (int ch = 0; ch < 2; ++ch) {
      const int64_t y = (int64_t{input_[2 * f + ch]} * s.gainCurve[f]) >> 28;
      ASSERT_EQ(output_[2 * f + ch], std::clamp<int64_t>(y, -32768, 32767)) << f;
    }
  }
}

// The block entry point

// Gated input passes at the base gain, delayed by exactly 240 frames.
TEST(LevelerProcessTest, GatedInputIsDelayedBy240Frames) {
  LevelerStage stage;
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  Tone tone;
  std::vector<int16_t> in(kBlockSamples), out(kBlockSamples), allIn, allOut;
  for (int block = 0; block < 6; ++block) {
    tone.fill(in.data(), 1024, 10);
    ASSERT_EQ(stage.process(in.data(), out.data()), 0);
    allIn.insert(allIn.end(), in.begin(), in.end());
    allOut.insert(allOut.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < allOut.size(); ++i) {
    ASSERT_EQ(allOut[i], i < 480 ? 0 : allIn[i - 480]) << i;
  }
}

// process() is processFrame() over consecutive 240-frame frames, delayed by
// one frame, with the base gain word read from the stored words.
TEST(LevelerProcessTest, BlocksMatchFramesDelayedByOneFrame) {
  for (const int32_t baseGainWord : {16384, 8192, 0x10000 + 12000}) {
    SCOPED_TRACE(baseGainWord);
    const StageConfig words = wordsWith({{kWordBaseGain, baseGainWord}});
    LevelerStage byBlocks, byFrames;
    byBlocks.setup(words, stereo48k());
    byFrames.setup(words, stereo48k());
    Tone tone;
    std::vector<int16_t> in, blockOut, frameOut(480, 0);  // the frames lag by the framer's one frame
    const int blocks = 30;
    in.resize(static_cast<size_t>(blocks) * kBlockSamples);
    for (int block = 0; block < blocks; ++block) {
      tone.fill(in.data() + block * kBlockSamples, 1024, block < 15 ? 1500 : 25000);
    }
    std::vector<int16_t> out(kBlockSamples);
    for (int block = 0; block < blocks; ++block) {
      byBlocks.process(in.data() + block * kBlockSamples, out.data());
      blockOut.insert(blockOut.end(), out.begin(), out.end());
    }
    int16_t frame[kFrameSamples];
    for (size_t start = 0; start + kFrameSamples <= in.size(); start += kFrameSamples) {
      byFrames.processFrame(in.data() + start, frame, static_cast<int16_t>(baseGainWord));
      frameOut.insert(frameOut.end(), frame, frame + kFrameSamples);
    }
    const size_t common = std::min(blockOut.size(), frameOut.size());
    ASSERT_GT(common, 50000u);
    for (size_t i = 0; i < common; ++i) ASSERT_EQ(blockOut[i], frameOut[i]) << i;
  }
}

// A base gain word outside the 16-bit range is kept by setup, and at the
// first frame replaced by its low 16 bits: 0x12000 becomes 8192 (0.5), and
// the thresholds are those of a base gain of 8192.
TEST(LevelerProcessTest, BaseGainWordIsReadAsItsLow16Bits) {
  LevelerStage stage, reference;
  EXPECT_EQ(stage.setup(wordsWith({{kWordBaseGain, 0x12000}}), stereo48k()), kStatusUnsupported);
  ASSERT_EQ(reference.setup(wordsWith({{kWordBaseGain, 8192}}), stereo48k()), kStatusOk);
  EXPECT_EQ(stage.state().baseGain, 0x12000);
  EXPECT_EQ(stage.state().gain, static_cast<int32_t>(0x12000 * 16384));
  std::vector<int16_t> in(kBlockSamples, 0), out(kBlockSamples);
  stage.process(in.data(), out.data());
  const LevelerState& s = stage.state();
  const LevelerState& r = reference.state();
  EXPECT_EQ(s.baseGain, 8192);
  EXPECT_EQ(s.gain, 134217728);
  EXPECT_EQ(s.scaledCeiling, r.scaledCeiling);
  EXPECT_EQ(s.scaledKnee, r.scaledKnee);
  EXPECT_EQ(s.scaledErrorLimit, r.scaledErrorLimit);
  EXPECT_EQ(s.frameGate, r.frameGate);
  EXPECT_EQ(s.averageGate, r.averageGate);
  EXPECT_EQ(s.ceilingDb, r.ceilingDb);
  EXPECT_EQ(stage.paramCopy()[kWordBaseGain], 0x12000);  // the word itself is kept
}

TEST(LevelerProcessTest, ProcessAllocatesNothing) {
  LevelerStage stage;
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  Tone tone;
  std::vector<int16_t> in(kBlockSamples), out(kBlockSamples);
  const long before = velcvx::testing::allocationCount();
  for (int block = 0; block < 200; ++block) {
    tone.fill(in.data(), 1024, block % 50 < 25 ? 800.0 : 28000.0);
    stage.process(in.data(), out.data());
  }
  EXPECT_EQ(velcvx::testing::allocationCount(), before);
}

// Parameter sets whose arithmetic leaves 32 bits: the output stays bounded.

// errorLimit above 131071: its scaled form wraps (here to a negative value),
// so every adapting frame restarts from the base gain and takes one step.
TEST_F(LevelerFrameTest, ErrorLimitBeyond32BitsRestartsEveryFrame) {
  setUp(wordsWith({{kWordErrorLimit, 200000}}));
  EXPECT_EQ(status_, kStatusUnsupported);
  ASSERT_LT(stage_.state().scaledErrorLimit, 0);
  const std::vector<double> gains = run(400, 1000);
  // One 40 % step from 1.0 towards the equilibrium 3.05 each frame.
  // One 40 % step from 1.0 towards the equilibrium 3.0517 each frame, less
  // the share of the regularising term (r is about 1638 sample units here).
  const double r = 1000.0 * 32767.0 / 20000.0;
  const double oneStep = 1.0 + 0.4 * (3.0517 - 1.0) * r / (r + 10.0);
  for (size_t i = 100; i < gains.size(); ++i) ASSERT_NEAR(gains[i], oneStep, 0.001) << i;
  EXPECT_LE(*std::max_element(outputPeaks_.begin(), outputPeaks_.end()), 1830);
}

// A settled gain of 3.05 meeting a full-scale tone: the error term is below
// -2^31. Saturated, it exceeds the (largest accepted) error limit and the gain
// restarts; wrapped, it would come out positive (+1.9e9), pass the limit and
// raise the gain on a full-scale signal.
TEST_F(LevelerFrameTest, ErrorTermSaturatesOnFullScaleAfterBoost) {
  setUp(wordsWith({{kWordErrorLimit, 131071}}));
  ASSERT_EQ(status_, kStatusOk);
  run(400, 4000);
  const double settled = gainOf(stage_.state().gain);
  ASSERT_NEAR(settled, 3.05, 0.005);

  // The exact error this loud frame meets, from the state before it.
  tone_.fill(input_, 240, 32767);
  const LevelerState before = stage_.state();
  stage_.processFrame(input_, output_, 16384);
  const LevelerState& s = stage_.state();
  const int32_t relative = leveler::dbToLevel(s.peakLevel - s.referenceDb);
  const int64_t r = (int64_t{relative} * 32767) >> 2;
  const int64_t exactError = (int64_t{s.targetLevel} >> 2) - ((int64_t{before.gain} * r) >> 28);
  ASSERT_LT(exactError, std::numeric_limits<int32_t>::min());
  const auto wrapped = static_cast<int32_t>(exactError);
  ASSERT_GT(wrapped, 0);
  ASSERT_LE(wrapped, s.scaledErrorLimit);  // the wrapped value would pass the limit

  EXPECT_LT(gainOf(s.gain), 1.0);  // restarted from 1.0 and stepped down
  const std::vector<double> gains = run(100, 32767);
  for (const double g : gains) ASSERT_LT(g, 1.0);
  EXPECT_NEAR(outputPeaks_.back(), 12600, 200);
}

// referenceLevel 4000 with a tone of 20000: the smoothed peak is 5 times the
// reference and r (about 2.7e9) no longer fits 32 bits; wrapped, it would be
// negative. Saturated, the gain stays below 1.0 and the output below the input.
TEST_F(LevelerFrameTest, RatioBeyond32BitsSaturates) {
  setUp(wordsWith({{kWordReferenceLevel, 4000}}));
  const std::vector<double> gains = run(2000, 20000);
  const LevelerState& s = stage_.state();
  const int64_t r = (int64_t{leveler::dbToLevel(s.peakLevel - s.referenceDb)} * 32767) >> 2;
  ASSERT_GT(r, kMaxInt32);
  ASSERT_LT(static_cast<int32_t>(r), 0);
  for (size_t i = 0; i < gains.size(); ++i) {
    ASSERT_GT(gains[i], 0.0) << i;
    ASSERT_LT(gains[i], 1.0) << i;
    ASSERT_LE(outputPeaks_[i], 20000) << i;
  }
  // Steady: no frame-to-frame jumps once settled.
  for (size_t i = 100; i < gains.size(); ++i) ASSERT_NEAR(gains[i], gains[i - 1], 0.01) << i;
}

// kneeLevel 100 with ceiling and reference at full scale: the equilibrium
// gain, 32767 x 32767 / (32767 x 100) = 327, is far beyond Q28's 8.0. The gain
// climbs to the largest Q28 value and stays there instead of wrapping to -8.
TEST_F(LevelerFrameTest, GainSaturatesBelowEight) {
  setUp(wordsWith({{kWordCeilingLevel, 32767}, {kWordKneeLevel, 100}, {kWordReferenceLevel, 32767}}));
  ASSERT_EQ(status_, kStatusOk);
  const std::vector<double> gains = run(600, 50);
  EXPECT_EQ(stage_.state().gain, kMaxInt32);
  for (size_t i = 1; i < gains.size(); ++i) ASSERT_GT(gains[i], 0.0) << i;
  // The output is the input times just under 8, with the input's sign.
  tone_.fill(input_, 240, 50);
  stage_.processFrame(input_, output_, 16384);
  for (int i = 0; i < kFrameSamples; ++i) {
    ASSERT_EQ(output_[i], (int64_t{input_[i]} * kMaxInt32) >> 28) << i;
  }
}

// Behaviour on a music-like signal, against a slow double-precision model of
// the same level control.

// The level control in double precision, sample units and dB.
class LevelerModel {
 public:
  explicit LevelerModel(const int32_t* w) {
    base_ = w[kWordBaseGain] / 16384.0;
    const double baseDb = 20.0 * std::log10(base_);
    ceiling_ = w[kWordCeilingLevel] * base_;
    knee_ = w[kWordKneeLevel] * base_;
    reference_ = w[kWordReferenceLevel];
    errorLimit_ = w[kWordErrorLimit] * base_;
    frameGate_ = w[kWordFrameGateDb] + baseDb;
    averageGate_ = w[kWordAverageGateDb] + baseDb;
    ceilingDb_ = 20.0 * std::log10(ceiling_);
    referenceDb_ = 20.0 * std::log10(reference_);
    gain_ = base_;
  }

  double gain() const { return gain_; }

  void frame(const int16_t* input) {
    double energy = 2.0, peak = 0.0;
    for (int i = 0; i < 80; ++i) {
      const double x = input[6 * i] + input[6 * i + 1];
      energy += x * x;
      peak = std::max(peak, std::fabs(x));
    }
    const double rmsDb = 10.0 * std::log10(energy / 320.0);
    rmsLevel_ = rmsLevel_ < rmsDb ? rmsDb : rmsLevel_ * (2121713844.0 / 2147483648.0);
    const double peakDb = started_ ? 20.0 * std::log10((peak + 2.0) / 2.0) : ceilingDb_;
    peakLevel_ = peakLevel_ < peakDb ? peakDb : peakLevel_ * (8346665.0 / 8388608.0);
    const double amplitude = std::pow(10.0, peakLevel_ / 20.0);
    const double target = amplitude > knee_ ? ceiling_ : ceiling_ * amplitude / knee_;
    if (rmsDb < frameGate_ || rmsLevel_ <= averageGate_) {
      gain_ = base_;
      return;
    }
    const double r = std::pow(10.0, (peakLevel_ - referenceDb_) / 20.0) * 32767.0;
    double err = target - gain_ * r;
    if (std::fabs(err) > errorLimit_) {
      gain_ = base_;
      err = target - gain_ * r;
    }
    gain_ += 0.4 * err / (r + 10.0);
    started_ = true;
  }

 private:
  double base_, ceiling_, knee_, reference_, errorLimit_, frameGate_, averageGate_, ceilingDb_, referenceDb_;
  double gain_, rmsLevel_ = 0.0, peakLevel_ = 0.0;
  bool started_ = false;
};

// Music-like stereo signals: partials with a slow tremolo and a little noise,
// the two channels slightly different, at a given peak level. `harmonic`
// partials are multiples of 200 Hz, whose period is one leveler frame, so the
// peak of every frame is much the same (a sustained chord); otherwise they are
// unrelated and the frame peaks vary by several dB from frame to frame.
class MusicLike {
 public:
  explicit MusicLike(bool harmonic) : harmonic_(harmonic) {}

  void fill(int16_t* samples, int frames, double level) {
    const double f1 = harmonic_ ? 200.0 : 220.0, f2 = harmonic_ ? 400.0 : 331.0;
    const double f3 = harmonic_ ? 1000.0 : 1013.0, f4 = harmonic_ ? 1400.0 : 1499.0;
    const double depth = harmonic_ ? 0.05 : 0.15;
    for (int f = 0; f < frames; ++f, ++n_) {
      const double t = static_cast<double>(n_) / 48000.0;
      const double w = 2.0 * std::numbers::pi * t;
      const double tremolo = 1.0 - depth + depth * std::sin(w * (harmonic_ ? 1.0 : 3.1));
      double left = 0.45 * std::sin(w * f1) + 0.25 * std::sin(w * f2 + 0.5) + 0.15 * std::sin(w * f3 + 1.0);
      double right = 0.40 * std::sin(w * f1 + 0.2) + 0.30 * std::sin(w * f2) + 0.15 * std::sin(w * f4);
      seed_ = seed_ * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed_ >> 8) / 16777216.0 - 0.5) * (harmonic_ ? 0.02 : 0.1);
      left = (left + noise) * tremolo * level;
      right = (right + noise) * tremolo * level;
      samples[2 * f] = static_cast<int16_t>(std::lround(std::clamp(left, -32768.0, 32767.0)));
      samples[2 * f + 1] = static_cast<int16_t>(std::lround(std::clamp(right, -32768.0, 32767.0)));
    }
  }

 private:
  bool harmonic_;
  long n_ = 0;
  uint32_t seed_ = 12345;
};

struct PassageResult {
  std::vector<int> outputPeaks;  // detected output peak of every frame
  double gainDb;                 // output over input energy over the second half
};

// Runs one passage of `frames` frames through the stage and the model,
// requiring the two gains to agree within 0.2 % at every frame.
PassageResult runPassage(LevelerStage& stage, LevelerModel& model, MusicLike& music, int frames, double level) {
  PassageResult result{};
  double inputEnergy = 0.0, outputEnergy = 0.0;
  int16_t in[kFrameSamples], out[kFrameSamples];
  for (int i = 0; i < frames; ++i) {
    music.fill(in, 240, level);
    stage.processFrame(in, out, 16384);
    model.frame(in);
    EXPECT_NEAR(gainOf(stage.state().gain), model.gain(), 0.002 * std::max(1.0, model.gain())) << i;
    result.outputPeaks.push_back(detectedPeak(out));
    if (i >= frames / 2) {
      for (int k = 0; k < kFrameSamples; ++k) {
        inputEnergy += static_cast<double>(in[k]) * in[k];
        outputEnergy += static_cast<double>(out[k]) * out[k];
      }
    }
  }
  result.gainDb = 10.0 * std::log10(outputEnergy / inputEnergy);
  return result;
}

constexpr int kPassageFrames = 400;  // 2 s

// Quiet passages (peak about 900) are raised by the equilibrium gain 3.05
// (+9.69 dB) once the smoothed peak has fallen below the knee, whatever the
// signal: below the knee both the target and the level error scale with the
// smoothed peak. A loud passage is turned down. The gain follows the model
// at every frame, also where the frame peaks jump by several dB.
TEST(LevelerBehaviourTest, MusicLikeSignalFollowsTheModel) {
  LevelerStage stage;
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  LevelerModel model(kDefaultWords);
  MusicLike music(/*harmonic=*/false);
  EXPECT_NEAR(runPassage(stage, model, music, kPassageFrames, 1000.0).gainDb, 9.69, 0.1);
  EXPECT_LT(runPassage(stage, model, music, kPassageFrames, 22000.0).gainDb, 0.0);
  EXPECT_NEAR(runPassage(stage, model, music, kPassageFrames, 1000.0).gainDb, 9.69, 0.1);
}

// A sustained loud chord after a quiet passage is held at
// the output peak the design implies: gain x smoothed peak = ceiling x
// reference / 32767 = 12207, where the smoothed peak alternates between the
// frame peak and its release, so the detected output peak sits at 12207 to
// 12600. Its first frame's error exceeds the limit, so the gain restarts from
// 1.0 and each frame then goes 40 % of the rest of the way: within 3 % of
// that range after 8 frames (40 ms), and there it stays.
TEST(LevelerBehaviourTest, SustainedChordIsHeldAtTheOutputPeak) {
  LevelerStage stage;
  ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
  LevelerModel model(kDefaultWords);
  MusicLike music(/*harmonic=*/true);
  EXPECT_NEAR(runPassage(stage, model, music, kPassageFrames, 1000.0).gainDb, 9.69, 0.1);
  const PassageResult loud = runPassage(stage, model, music, kPassageFrames, 30000.0);
  const double lowest = 0.97 * 12207, highest = 1.03 * 12600;
  EXPECT_EQ(loud.outputPeaks[0], 32767);  // ramping down from the boost of 3.05
  EXPECT_GT(loud.outputPeaks[3], highest);  // 4 frames: not yet
  for (size_t i = 7; i < loud.outputPeaks.size(); ++i) {
    ASSERT_GE(loud.outputPeaks[i], lowest) << i;
    ASSERT_LE(loud.outputPeaks[i], highest) << i;
  }
}

// The stage gives the same blocks with every gain-curve form the CPU runs,
// over quiet, loud and quiet again music-like passages (the gain ramps up,
// restarts and ramps down); the stage starts with the widest form.
TEST(LevelerProcessTest, EveryGainCurveFormGivesTheSameBlocks) {
  using leveler::GainCurveKernel;
  EXPECT_EQ(LevelerStage().gainCurveKernel(), cpu::widestSupported());
  std::vector<std::vector<int16_t>> reference;
  for (const GainCurveKernel kernel :
       {GainCurveKernel::portable, GainCurveKernel::sse41, GainCurveKernel::avx2,
        GainCurveKernel::avx512}) {
    LevelerStage stage;
    if (!stage.setGainCurveKernel(kernel)) continue;
    SCOPED_TRACE(static_cast<int>(kernel));
    ASSERT_EQ(stage.setup(wordsWith(), stereo48k()), kStatusOk);
    MusicLike music(/*harmonic=*/false);
    std::vector<int16_t> in(2 * 1024), out(2 * 1024);
    for (int block = 0; block < 150; ++block) {
      music.fill(in.data(), 1024, block < 50 || block >= 100 ? 1000.0 : 28000.0);
      stage.process(in.data(), out.data());
      if (kernel == GainCurveKernel::portable) {
        reference.push_back(out);
      } else {
        ASSERT_EQ(out, reference[static_cast<size_t>(block)]) << "block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace velcvx
