#include "engine/leveler/leveler_stage.h"

#include <algorithm>
#include <bit>

#include "engine/core/fixed_point.h"
#include "engine/leveler/frame_detector.h"
#include "engine/leveler/gain_curve.h"
#include "engine/leveler/leveler_math.h"
#include "engine/core/status.h"

namespace velcvx {

namespace {

using fixed::saturateToInt32;
using fixed::saturatingAbs;
using fixed::truncateToInt32;
using fixed::mulQ;

constexpr int32_t kRampFrames = 120;            // frames over which the gain moves
constexpr int32_t kRmsReleaseQ31 = 2121713844;  // 0.988 per frame
constexpr int32_t kPeakReleaseQ23 = 8346665;    // 0.995 per frame
constexpr int32_t kAdaptStepQ30 = 429496729;    // 0.4
constexpr int32_t kRampStepQ31 = 17895697;      // 1/120, rounded down
// (48 log10(2) - log10(320)) in Q22: turns the normalised frame energy into
// 10 log10(E / 320), the RMS of the mono signal (L + R) / 2 over 80 values.
constexpr int32_t kRmsOffsetQ22 = 50097968;
// The peak-to-reference ratio (Q16) times 32767 / 4 gives r.
constexpr int32_t kFullScale = 32767;

// The base gain word (Q14) as a Q28 gain, as 32 bits.
int32_t baseGainQ28(int32_t baseGain) { return truncateToInt32(int64_t{baseGain} * fixed::kUnityQ14); }

// A word compared as an unsigned value: a negative word is out of range.
bool aboveUnsigned(int32_t word, uint32_t max) { return static_cast<uint32_t>(word) > max; }

// word x 2^bits as 32 bits.
int32_t scaledWord(int32_t word, int32_t bits) { return truncateToInt32(int64_t{word} * (int64_t{1} << bits)); }

static_assert(leveler::kDetectorFrameFrames == LevelerStage::kFrameFrames);

}  // namespace

LevelerStage::LevelerStage() : gainCurveKernel_(cpu::widestSupported()) {
  const StageConfig zeroWords{};
  EngineConfig stereo{};
  stereo.channelCount = kChannels;
  setup(zeroWords, stereo);
}

int32_t LevelerStage::setup(const StageConfig& words, const EngineConfig& config) {
  // The frame code and the block interface are stereo only; a configuration
  // of another layout is refused and the stage keeps running in stereo.
  bool outOfRange = config.channelCount != kChannels;
  channelCount_ = kChannels;

  const int32_t* w = words.params;
  outOfRange = outOfRange || aboveUnsigned(w[kWordCeilingLevel], 32767) ||
               aboveUnsigned(w[kWordKneeLevel], 32767) || aboveUnsigned(w[kWordReferenceLevel], 32767) ||
               w[kWordErrorLimit] < 0 || w[kWordErrorLimit] > 131071 ||  // x 2^14 must fit 32 bits
               aboveUnsigned(w[kWordFrameGateDb], 150) || aboveUnsigned(w[kWordAverageGateDb], 150) ||
               aboveUnsigned(w[kWordBaseGain], 16384);

  LevelerState& s = state_;
  s.ceilingLevelQ16 = scaledWord(w[kWordCeilingLevel], 16);
  s.kneeLevelQ16 = scaledWord(w[kWordKneeLevel], 16);
  s.referenceLevelQ16 = scaledWord(w[kWordReferenceLevel], 16);
  s.errorLimitQ14 = scaledWord(w[kWordErrorLimit], 14);
  s.frameGateDbQ22 = scaledWord(w[kWordFrameGateDb], 22);
  s.averageGateDbQ22 = scaledWord(w[kWordAverageGateDb], 22);
  s.baseGain = w[kWordBaseGain];

  resetState();
  deriveThresholds(s.baseGain);
  for (int i = 0; i < kLevelerWordCount; ++i) paramCopy_[i] = w[i];
  if (framer_.init(kChannels, kChunkFrames) != 0) outOfRange = true;
  return outOfRange ? kStatusUnsupported : kStatusOk;
}

int32_t LevelerStage::fillHeldFrame(const int16_t* frame) {
  std::array<int16_t, kChannels * kFrameFrames> gained;
  const int64_t gain = state_.gain;  // Q28
  for (size_t i = 0; i < gained.size(); ++i) {
    const int64_t v = (int64_t{frame[i]} * gain + (int64_t{1} << 27)) >> 28;
    gained[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
  }
  return framer_.fillQueuedBlock(gained.data());
}

void LevelerStage::resetState() {
  LevelerState& s = state_;
  s.adaptStep = kAdaptStepQ30;
  s.targetLevel = 0;
  s.rmsLevel = 0;
  s.peakLevel = 0;
  s.started = 0;
  s.gain = s.frameGain = s.rampStartGain = baseGainQ28(s.baseGain);
}

void LevelerStage::deriveThresholds(int32_t baseGain) {
  LevelerState& s = state_;
  s.scaledCeiling = truncateToInt32(mulQ<14>(s.ceilingLevelQ16, baseGain));
  s.scaledKnee = truncateToInt32(mulQ<14>(s.kneeLevelQ16, baseGain));
  s.reference = s.referenceLevelQ16;
  s.scaledErrorLimit = truncateToInt32(mulQ<14>(s.errorLimitQ14, baseGain));
  const int32_t baseGainDb = leveler::levelToDb(baseGain, 14);
  s.frameGate = truncateToInt32(int64_t{s.frameGateDbQ22} + baseGainDb);
  s.averageGate = truncateToInt32(int64_t{s.averageGateDbQ22} + baseGainDb);
  s.ceilingDb = leveler::levelToDb(s.scaledCeiling, 16);
  s.referenceDb = leveler::levelToDb(s.reference, 16);
}

int32_t LevelerStage::process(const int16_t* input, int16_t* output) {
  // The low 16 bits of the base gain word, read once per block. The framer
  // takes the whole block at once, as kBlockFrames / kChunkFrames calls of
  // kChunkFrames would give it, reading and writing the frames that lie
  // whole in the block in place.
  const auto w = static_cast<int16_t>(paramCopy_[kWordBaseGain]);
  framer_.run(input, output, kBlockFrames,
              [this, w](const int16_t* frame, int16_t* slot) { processFrame(frame, slot, w); });
  return 0;
}

void LevelerStage::processFrame(const int16_t* input, int16_t* output, int16_t w) {
  LevelerState& s = state_;

  // A changed base gain word takes effect at once: gain and thresholds follow
  // it, the levels and the adaptation keep their values.
  if (w != s.baseGain) {
    s.baseGain = w;
    s.gain = s.frameGain = s.rampStartGain = baseGainQ28(w);
    deriveThresholds(w);
  }

  // Detector: the mono sum of every third stereo frame, its energy and its
  // largest magnitude, in one pass.
  const leveler::FrameLevels levels = leveler::measureFrame(gainCurveKernel_, input);
  const int64_t energy = 2 + levels.energy;  // E >= 2 keeps silence finite
  const int32_t peak = levels.peak;

  // RMS level in Q22 dB: E is normalised into [2^62, 2^63) and its top 32
  // bits into [2^30, 2^31) for the logarithm.
  const int32_t sh = std::countl_zero(static_cast<uint64_t>(energy)) - 1;
  const auto m = static_cast<int32_t>((energy << sh) >> 32);
  const int32_t rmsDb =
      truncateToInt32(10 * (int64_t{leveler::fixedLog10(m)} + kRmsOffsetQ22 - int64_t{sh} * leveler::kLog10TwoQ22));

  // Both detectors attack at once and release by scaling the dB value.
  s.rmsLevel = s.rmsLevel < rmsDb ? rmsDb : truncateToInt32(mulQ<31>(s.rmsLevel, kRmsReleaseQ31));

  // Peak level of the mono signal plus one sample unit, Q22 dB; pinned to the
  // ceiling until the gain first adapts.
  int32_t peakDb = leveler::levelToDb(saturateToInt32(int64_t{peak} + 2), 1);
  if (s.started == 0) peakDb = s.ceilingDb;
  s.peakLevel = s.peakLevel < peakDb ? peakDb : truncateToInt32(mulQ<23>(s.peakLevel, kPeakReleaseQ23));

  // Target output amplitude, Q16: the ceiling above the knee, below it the
  // peak scaled by ceiling / knee in whole sample units.
  const int32_t peakAmplitude = leveler::dbToLevel(s.peakLevel);
  if (peakAmplitude > s.scaledKnee) {
    s.targetLevel = s.scaledCeiling;
  } else if (peakAmplitude < 0) {
    s.targetLevel = 0;
  } else {
    const int32_t t = truncateToInt32(mulQ<16>(s.scaledCeiling >> 16, peakAmplitude));
    const int32_t ratioQ31 = leveler::divideQ31(t, s.scaledKnee);
    s.targetLevel = truncateToInt32(int64_t{ratioQ31 >> 15} * 65536);
  }

  if (rmsDb < s.frameGate || s.rmsLevel <= s.averageGate) {
    s.gain = baseGainQ28(s.baseGain);
  } else {
    // r: the smoothed peak relative to the reference, times 32767 x 2^14,
    // saturated (it exceeds 32 bits from 4 times the reference on).
    const int32_t relative = leveler::dbToLevel(truncateToInt32(int64_t{s.peakLevel} - s.referenceDb));
    const int32_t r = saturateToInt32(mulQ<2>(relative, kFullScale));
    int32_t err = leveler::levelErrorQ14(s.targetLevel, s.gain, r);
    if (saturatingAbs(err) > s.scaledErrorLimit) {
      s.gain = baseGainQ28(s.baseGain);
      err = leveler::levelErrorQ14(s.targetLevel, s.gain, r);
    }
    const int32_t v = truncateToInt32(mulQ<30>(err, s.adaptStep));
    // Saturated: a gain of 8.0 or more is not representable in Q28.
    s.gain = saturateToInt32(int64_t{s.gain} + leveler::gainStepQ28(v, r));
    s.started = 1;
  }

  // Ramp from the previous frame's gain over the first 120 frames, then hold.
  s.frameGain = s.gain;
  const int32_t delta = saturateToInt32(int64_t{s.frameGain} - s.rampStartGain);
  const int32_t rampStep = truncateToInt32(mulQ<31>(delta, kRampStepQ31));
  // rampStartGain + k x rampStep keeps only its low 32 bits: the curve is
  // formed in wrapping 32-bit steps.
  leveler::applyGainRamp(gainCurveKernel_, input, output, s.rampStartGain, rampStep, kRampFrames,
                         s.frameGain, s.gainCurve.data(), kFrameFrames);
  s.rampStartGain = s.frameGain;
}

bool LevelerStage::setGainCurveKernel(leveler::GainCurveKernel kernel) {
  if (!cpu::supports(kernel)) return false;
  gainCurveKernel_ = kernel;
  return true;
}

}  // namespace velcvx
