#include "engine/filterbank/filter_bank_stage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_kernels.h"
#include "engine/core/fixed_point.h"
#include "engine/core/status.h"

namespace velcvx {
namespace {

using fixed::kUnityQ12;
using fixed::kUnityQ28;

constexpr int32_t kMinGainWord = -200;  // tenths of a dB
constexpr int32_t kMaxGainWord = 200;

// Largest fall and rise of boostLevel in one block (dB, Q20).
constexpr int64_t kMaxBoostFallQ20 = 20971520;  // 20 dB
constexpr int64_t kMaxBoostRiseQ20 = 3145728;   // 3 dB
constexpr int64_t kStepsPerDb = 20;
constexpr int64_t kMaxStepQ20 = int64_t{FilterBankStage::kMaxBoostStep} << 20;

// t = (a * 4096 * slope + intercept) >> 32, the boost that peak level a allows
// (dB, Q20), saturated to 32 bits. The product can leave 64 bits (once k * a
// exceeds 2048 dB), so the sum is split at bit 32: a * slope is exact in 64
// bits for a < 2^31 and |slope| < 2^31, and each part is floored separately.
constexpr int32_t boostTargetQ20(int32_t a, int64_t slope, int64_t intercept) {
  const int64_t m = int64_t{a} * slope;  // times 4096 = 2^12 is the product
  const int64_t high = (m >> 20) + (intercept >> 32);
  const int64_t low = ((m & 0xFFFFF) << 12) + (intercept & 0xFFFFFFFF);  // 0 .. 2^33
  return fixed::saturateToInt32(high + (low >> 32));
}

// The same value where a * 4096 * slope + intercept fits 64 bits.
static_assert(boostTargetQ20(0, -351843720, FilterBankStage::kBaseLevelIntercept) == 21957600);
static_assert(boostTargetQ20(1000, -351843720, FilterBankStage::kBaseLevelIntercept) ==
              static_cast<int32_t>((int64_t{1000} * 4096 * -351843720 +
                                    FilterBankStage::kBaseLevelIntercept) >> 32));
static_assert(boostTargetQ20(-1, 1, 0) == -1);
static_assert(boostTargetQ20(std::numeric_limits<int32_t>::max(), -571746046, 0) ==
              std::numeric_limits<int32_t>::min());

// levelSlope for a set's slopeSelect: -k * 2^40 rounded toward zero, for k
// (dB of boost lost per unit of peak) from 0.00032 to 0.00052.
constexpr int64_t levelSlopeFor(int32_t slopeSelect) {
  if (slopeSelect >= 500) return -351843720;
  if (slopeSelect >= 300) return -406819302;
  if (slopeSelect >= 200) return -461794883;
  if (slopeSelect >= 100) return -516770465;
  return -571746046;
}

// The boost step of a boostLevel (dB, Q20): 20 steps per dB, limited to
// 0..400; the product is formed in 64 bits, so every negative level gives 0.
constexpr int32_t boostStepFor(int32_t boostLevelQ20) {
  return static_cast<int32_t>(
      std::clamp(kStepsPerDb * boostLevelQ20, int64_t{0}, kMaxStepQ20) >> 20);
}

static_assert(boostStepFor(21957600) == 400);
static_assert(boostStepFor(15666144) == 298);
static_assert(boostStepFor(986080) == 18);
static_assert(boostStepFor(std::numeric_limits<int32_t>::min()) == 0);

constexpr bool isGainWord(int32_t word) { return word >= kMinGainWord && word <= kMaxGainWord; }

// The ceiling offset D in whole dB for an offset of `offset` dB, bounded so
// that the intercept arithmetic cannot overflow.
constexpr int64_t boundedCeilingOffset(int64_t offset) {
  return std::min(offset, FilterBankStage::kMaxCeilingOffsetDb);
}

// The step of every sample of a block, from its runs.
void fillStepRamp(const StepRun* runs, int32_t runCount,
                  int16_t (&ramp)[FilterBankStage::kBlockFrames]) {
  for (int32_t r = 0; r < runCount; ++r) {
    std::fill(ramp + runs[r].begin, ramp + filterbank_kernels::runEnd(runs, runCount, r),
              static_cast<int16_t>(runs[r].step));
  }
}

}  // namespace

// Each engine holds one stage; its mutable state stays far below the
// engine's budget of about 1 MiB.
static_assert(sizeof(FilterBankStage) < 56 * 1024);

FilterBankStage::FilterBankStage()
    : loadedSet_(factorySet),
      working_{},
      words_{},
      levelIntercept_(kBaseLevelIntercept),
      levelSlope_(0),
      inputGain_(kUnityQ12),
      outputGain_(kUnityQ12),
      detectorState_{},
      mainState_{},
      peakHistory_{},
      channelLevel_{},
      boostLevel_(0),
      boostStep_(0),
      previousBoostStep_(0),
      stepRamp_{},
      uniformRampStep_(0),
      stepRuns_{},
      gainedInput_{},
      kernels_(cpu::widestSupported()),
      trackingStarted_(false),
      ready_(false) {}

int32_t FilterBankStage::setup(const StageConfig& words, const EngineConfig& /*config*/) {
  std::memset(detectorState_, 0, sizeof detectorState_);
  std::memset(mainState_, 0, sizeof mainState_);
  std::memset(peakHistory_, 0, sizeof peakHistory_);
  std::memset(channelLevel_, 0, sizeof channelLevel_);
  std::memset(stepRamp_, 0, sizeof stepRamp_);
  uniformRampStep_ = 0;
  std::memset(stepRuns_, 0, sizeof stepRuns_);
  boostLevel_ = 0;
  trackingStarted_ = false;
  boostStep_ = 0;
  previousBoostStep_ = 0;
  ready_ = true;
  return takeWords(words);
}

int32_t FilterBankStage::retune(const StageConfig& words) {
  if (!ready_) return setup(words, EngineConfig{});
  return takeWords(words);
}

int32_t FilterBankStage::takeWords(const StageConfig& words) {
  bool fallback = false;
  const int32_t source = words.params[kWordCoefficientSource];
  const CoefficientSet* set = source == kCoefficientSourceLoaded    ? &loadedSet_
                              : source == kCoefficientSourceBuiltIn ? &factorySet
                                                                    : nullptr;
  if (set != nullptr) {
    std::memcpy(working_.b0, set->b0, sizeof working_.b0);
    std::memcpy(working_.b1, set->b1, sizeof working_.b1);
    std::memcpy(working_.b2, set->b2, sizeof working_.b2);
    std::memcpy(working_.negA1, set->negA1, sizeof working_.negA1);
    std::memcpy(working_.negA2, set->negA2, sizeof working_.negA2);
    levelSlope_ = levelSlopeFor(set->slopeSelect);
  } else {
    // Unity filters: every section passes its input unchanged in every column.
    std::fill(std::begin(working_.b0), std::end(working_.b0), kUnityQ28);
    std::memset(working_.b1, 0, sizeof working_.b1);
    std::memset(working_.b2, 0, sizeof working_.b2);
    std::memset(working_.negA1, 0, sizeof working_.negA1);
    std::memset(working_.negA2, 0, sizeof working_.negA2);
    levelSlope_ = kUnitySourceSlope;
    fallback = true;
  }

  // Word 1 lowers the intercept by whole dB; the offsets are formed in 64 bits
  // and bounded, so no value of word 1 or of defaultCeiling overflows.
  const int64_t ceiling = words.params[kWordBoostCeilingDb];
  levelIntercept_ = kBaseLevelIntercept;
  if (ceiling < 20) {
    levelIntercept_ -= boundedCeilingOffset(20 - ceiling) * kOneDbQ52;
  } else if (ceiling > 20) {
    const int64_t offset = set != nullptr ? 20 - int64_t{set->defaultCeiling} : 0;
    if (offset >= 1) levelIntercept_ -= boundedCeilingOffset(offset) * kOneDbQ52;
    fallback = true;
  }

  // The gains processing uses. Both words out of range: unity gains. One word
  // out of range: unity for that gain. Either way a fallback, and gainTable is
  // never read outside its entries.
  const int32_t inputWord = words.params[kWordInputGain];
  const int32_t outputWord = words.params[kWordOutputGain];
  inputGain_ = isGainWord(inputWord) ? gainTable[inputWord + kGainTableCentre] : kUnityQ12;
  outputGain_ = isGainWord(outputWord) ? gainTable[outputWord + kGainTableCentre] : kUnityQ12;
  if (!isGainWord(inputWord) || !isGainWord(outputWord)) fallback = true;

  std::memcpy(words_.params, words.params, sizeof words_.params);
  copyStageExtras(words, words_);

  return fallback ? kStatusUnsupported : kStatusOk;
}

int32_t FilterBankStage::buildStepRuns(int32_t previousStep, int32_t step,
                                       StepRun (&runs)[kMaxStepRuns]) {
  const int32_t distance = step > previousStep ? step - previousStep : previousStep - step;
  const int32_t direction = step > previousStep ? 1 : -1;
  runs[0] = {0, previousStep};
  if (distance == 0) return 1;
  // (distance + 1) * interval <= 1024, so the last run begins at
  // distance * interval + 1 <= 1025 - interval, inside the block.
  const int32_t interval = kBlockFrames / (distance + 1);
  for (int32_t k = 1; k <= distance; ++k) {
    runs[k] = {k * interval + 1, previousStep + direction * k};
  }
  return distance + 1;
}

void FilterBankStage::buildStepRamp(int32_t previousStep, int32_t step,
                                    int16_t (&ramp)[kBlockFrames]) {
  StepRun runs[kMaxStepRuns];
  fillStepRamp(runs, buildStepRuns(previousStep, step, runs), ramp);
}

// The boost law: derive the allowed boost from the louder channel's level,
// limit its move and map it to a step.
void FilterBankStage::updateBoost() {
  previousBoostStep_ = boostStep_;
  const int32_t level = std::max(channelLevel_[0], channelLevel_[1]);
  const int64_t target = boostTargetQ20(level, levelSlope_, levelIntercept_);
  const int64_t move = target - boostLevel_;
  int64_t next = target;
  if (move < -kMaxBoostFallQ20) {
    next = boostLevel_ - kMaxBoostFallQ20;
  } else if (move > kMaxBoostRiseQ20) {
    next = boostLevel_ + kMaxBoostRiseQ20;
  }
  if (!trackingStarted_) next = 0;
  trackingStarted_ = true;
  // next lies between boostLevel_ and a 32-bit target, so it fits 32 bits.
  boostLevel_ = static_cast<int32_t>(next);
  boostStep_ = boostStepFor(boostLevel_);
}

bool FilterBankStage::setKernels(FilterKernels kernels) {
  if (!cpu::supports(kernels)) return false;
  kernels_ = kernels;
  return true;
}

int32_t FilterBankStage::processBlock(const int16_t* input, int16_t* output) {
  if (!ready_) {
    std::memcpy(output, input, kBlockSamples * sizeof(int16_t));
    return 0;
  }
  // Detector pass at full boost (column 0). When the last block kept its
  // step, this one most likely keeps it too: the main pass at that step
  // runs alongside the detector where the kernels do that for less, and
  // stands if the step does not move. Where the kernels run both passes
  // for what the detector costs alone, the main pass runs alongside in
  // every block, and also stands when a moving step comes to rest.
  const int32_t heldStep = boostStep_;
  CascadeState heldState[kChannels] = {mainState_[0], mainState_[1]};
  bool mainDone = false;
  int32_t peaks[kChannels];
  const filterbank_kernels::CascadeTaps detectorTaps =
      filterbank_kernels::tapsForStep(working_, kMaxBoostStep);
  // Both passes filter the gained input x = sample * input gain (Q12), as
  // section 0's Q28 input term; the combined pass may form it on its way
  // without keeping it.
  bool gained = true;
  if (previousBoostStep_ == boostStep_ || filterbank_kernels::sideBySideCostsNothing(kernels_)) {
    const filterbank_kernels::GainedPassResult done = filterbank_kernels::gainDetectAndFilter(
        kernels_, input, inputGain_, gainedInput_, detectorTaps, detectorState_,
        filterbank_kernels::tapsForStep(working_, heldStep), heldState, outputGain_, output, peaks);
    mainDone = done.mainDone;
    gained = done.gained;
  } else {
    filterbank_kernels::gainInput(kernels_, input, inputGain_, gainedInput_);
    filterbank_kernels::detectPeaks(kernels_, detectorTaps, detectorState_, gainedInput_, peaks);
  }
  for (int channel = 0; channel < kChannels; ++channel) {
    const int32_t peak = peaks[channel];
    int32_t (&history)[kPeakHistoryLength] = peakHistory_[channel];
    if (peak >= kPeakThreshold) {
      std::memmove(history + 1, history, (kPeakHistoryLength - 1) * sizeof history[0]);
      history[0] = peak;
    }
    channelLevel_[channel] = *std::max_element(std::begin(history), std::end(history));
  }

  updateBoost();

  // Main pass: the step ramp is a sequence of runs of one step; each run is
  // filtered with its step's coefficients.
  const int32_t runCount = buildStepRuns(previousBoostStep_, boostStep_, stepRuns_);
  // A ramp of one run at the step the whole ramp already holds (a block
  // that keeps the step of the block before) leaves it as it is.
  const int32_t uniformStep = runCount == 1 ? stepRuns_[0].step : -1;
  if (uniformStep < 0 || uniformStep != uniformRampStep_) fillStepRamp(stepRuns_, runCount, stepRamp_);
  uniformRampStep_ = uniformStep;
  if (mainDone && boostStep_ == heldStep) {
    mainState_[0] = heldState[0];
    mainState_[1] = heldState[1];
  } else {
    if (!gained) filterbank_kernels::gainInput(kernels_, input, inputGain_, gainedInput_);
    filterbank_kernels::filterBlock(kernels_, working_, stepRuns_, runCount, mainState_,
                                    gainedInput_, outputGain_, output);
  }
  return 0;
}

}  // namespace velcvx
