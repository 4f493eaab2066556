#include "engine/filterbank/filter_bank_stage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/filterbank/builtin_tables.h"
#include "engine/fixed_point.h"
#include "engine/status.h"

namespace velcvx {
namespace {

using fixed::kUnityQ12;
using fixed::kUnityQ28;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr int32_t kMinGainWord = -200;  // tenths of a dB
constexpr int32_t kMaxGainWord = 200;

// Largest fall and rise of boostLevel in one block (dB, Q20).
constexpr int64_t kMaxBoostFallQ20 = 20971520;  // 20 dB
constexpr int64_t kMaxBoostRiseQ20 = 3145728;   // 3 dB
constexpr int64_t kStepsPerDb = 20;
constexpr int64_t kMaxStepQ20 = int64_t{FilterBankStage::kMaxBoostStep} << 20;

// a + b in 64 bits, saturated instead of wrapping.
constexpr int64_t addSaturatingInt64(int64_t a, int64_t b) {
  const auto sum = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  if (((a ^ sum) & (b ^ sum)) < 0) return a < 0 ? kInt64Min : kInt64Max;
  return sum;
}

// (a + b + c) >> 28 for three Q28 terms, each at most 2^62 in magnitude (a
// Q28 coefficient times a 32-bit value, or a 32-bit value times 2^28),
// saturated to 32 bits. Inside 64 bits the sum is exact; a partial sum that
// leaves 64 bits saturates, and then the true result lies beyond 2^34 in the
// same direction, so the 32-bit saturation is still the right one.
constexpr int32_t sumQ28ToInt32(int64_t a, int64_t b, int64_t c) {
  return fixed::saturateToInt32(addSaturatingInt64(addSaturatingInt64(a, b), c) >> 28);
}

static_assert(addSaturatingInt64(kInt64Max, 1) == kInt64Max);
static_assert(addSaturatingInt64(kInt64Min, -1) == kInt64Min);
static_assert(addSaturatingInt64(kInt64Max, kInt64Min) == -1);
static_assert(sumQ28ToInt32(int64_t{-1}, 0, 0) == -1);  // the shift rounds toward minus infinity
static_assert(sumQ28ToInt32(int64_t{1} << 62, int64_t{1} << 62, -(int64_t{1} << 62)) ==
              std::numeric_limits<int32_t>::max());
static_assert(sumQ28ToInt32(int64_t{3} << 28, int64_t{-5} << 28, int64_t{7} << 28) == 5);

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

// v times a Q12 gain, back in sample units: the product at full width (it can
// exceed 32 bits), the shift rounding toward minus infinity.
constexpr int64_t applyGainQ12(int32_t v, int32_t gainQ12) {
  return (int64_t{v} * gainQ12) >> 12;
}

static_assert(applyGainQ12(327670, 40960) == 3276700);
static_assert(applyGainQ12(-1, 409) == -1);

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

// The filter kernels. Every sum of the cascade is three Q28 terms, each at
// most 2^62 in magnitude (a Q28 coefficient times a 32-bit value, or a 32-bit
// value times 2^28), so the exact sum S lies within 3 * 2^62. A pass over a
// channel first runs a fast form: every product and sum in wrapping 64-bit
// arithmetic, nothing saturated, and only a bound on the state checked. When
// a wrapped sum lies in [-2^59, 2^59) it is S itself (any other value
// congruent to it modulo 2^64 is more than 3 * 2^62 away from zero), so
// S >> 28 fits 32 bits and the exact form would not saturate it either; the
// bound (below) keeps every sum of the pass there. Inside the design range
// the bound always holds. If it did not, the pass is run again from the same
// state in the exact saturating form, sample by sample. Either way the
// result is bit for bit that of the exact form.

constexpr int64_t kQ12ToQ28 = 65536;
constexpr uint64_t kQ28IntegerMask = ~uint64_t{0} << 28;  // clears the 28 fraction bits

// One section's coefficients, widened once for the 64-bit products (Q28).
struct SectionTaps {
  int64_t b0, b1, b2, negA1, negA2;
};

// The coefficients of one boost step for every section in use.
struct CascadeTaps {
  SectionTaps section[kSectionCount];
};

// The coefficient fetch: step s reads column 400 - s of every section.
CascadeTaps tapsForStep(const FilterTables& tables, int32_t step) {
  const int32_t column = FilterBankStage::kMaxBoostStep - step;
  CascadeTaps taps;
  for (int j = 0; j < kSectionCount; ++j) {
    const int32_t e = j * kBoostColumns + column;
    taps.section[j] = {tables.b0[e], tables.b1[e], tables.b2[e], tables.negA1[e], tables.negA2[e]};
  }
  return taps;
}

// One sample through the cascade and the cascade's new state.
struct CascadeStep {
  CascadeState state;
  int32_t output;  // sample units
};

// The exact form of one sample: direct form II section by section, each sum
// in saturating 64-bit arithmetic, w and the section output saturated to 32
// bits. uQ28 is the gained input times 65536.
CascadeStep exactCascadeStep(const CascadeTaps& taps, CascadeState state, int64_t uQ28) {
  int64_t u = uQ28;
  int32_t y = 0;
  for (int j = 0; j < kSectionCount; ++j) {
    const SectionTaps& c = taps.section[j];
    if (j > 0) u = int64_t{y} * kUnityQ28;
    const int32_t w2 = state.w2[j];
    const int32_t w1 = state.w1[j];
    const int32_t w = sumQ28ToInt32(u, c.negA2 * w2, c.negA1 * w1);
    y = sumQ28ToInt32(c.b0 * w, c.b2 * w2, c.b1 * w1);
    state.w2[j] = w1;
    state.w1[j] = w;
  }
  return {state, y};
}

// The fast form. Values are 64-bit words taken modulo 2^64 (unsigned, so
// that no product or sum is ever undefined); a word holding a signed value
// holds its two's complement.
//
// Rather than test every sum, a fast pass keeps every w (the state it starts
// from and each w it forms) within [-2^25, 2^25). While that holds, and with
// coefficients of at most 2^31 in magnitude and section 0's input term below
// 2^47, every product with a w is at most 2^56, so section 0's w sum stays
// below 2^47 + 2^57, its output sum below 3 * 2^56, section 1's input term
// y0 * 2^28 below 3 * 2^56 + 2^28, its w sum below 5 * 2^56 and its output
// sum below 3 * 2^56: all inside [-2^59, 2^59), where the wrapped sum is the
// exact one and nothing saturates. Inside the design range w stays near
// 2^20.

constexpr int kFastStateBits = 25;
constexpr uint64_t kFastStateBias = uint64_t{1} << kFastStateBits;  // [-2^25, 2^25) -> [0, 2^26)

// c * v modulo 2^64, for a Q28 coefficient and a sample-unit value.
constexpr uint64_t mulWrapping(int64_t c, uint64_t v) { return static_cast<uint64_t>(c) * v; }

// A Q28 sum back in sample units: >> 28, arithmetic (rounds toward minus
// infinity). For a sum in range the result is the 32-bit value itself.
constexpr uint64_t q28ToSampleWrapping(uint64_t sumQ28) {
  return static_cast<uint64_t>(static_cast<int64_t>(sumQ28) >> 28);
}

// x * 65536 modulo 2^64: a gained input (Q12) as section 0's Q28 input term.
constexpr uint64_t q12ToQ28Wrapping(int32_t x) {
  return static_cast<uint64_t>(int64_t{x}) << 16;
}

// w + 2^25: below 2^26 exactly when w lies in [-2^25, 2^25). Biased values
// are ORed together, so that one test covers a whole pass.
constexpr uint64_t biasedState(uint64_t w) { return w + kFastStateBias; }
constexpr bool inFastBound(uint64_t biasedStates) {
  return (biasedStates >> (kFastStateBits + 1)) == 0;
}

static_assert(inFastBound(biasedState(static_cast<uint64_t>(-(int64_t{1} << 25)))));
static_assert(inFastBound(biasedState((uint64_t{1} << 25) - 1)));
static_assert(!inFastBound(biasedState(uint64_t{1} << 25)));
static_assert(!inFastBound(biasedState(static_cast<uint64_t>(-(int64_t{1} << 25) - 1))));
static_assert(q28ToSampleWrapping(static_cast<uint64_t>(int64_t{-1})) == ~uint64_t{0});

// True when every section's b1 is exactly -(-a1), as in every peaking,
// shelving and notch section of the usual designs (the built-in sets
// included): b1 * w1 is then the negated -a1 * w1 product, which the fast
// form forms once.
constexpr bool feedbackLinked(const CascadeTaps& taps) {
  for (const SectionTaps& c : taps.section) {
    if (c.b1 != -c.negA1) return false;
  }
  return true;
}

static_assert(kSectionCount == 2, "the fast form is written out for two sections");

// One sample of the fast form. For each section, `newer` holds w[n-1] and
// `older` w[n-2]; the new w replaces `older`, so the caller swaps the roles
// of the two for the next sample instead of moving values. x is the gained
// input (Q12); section 1's input term y0 * 2^28 is y0's sum with its 28
// fraction bits cleared. With kLinked (feedbackLinked(taps)), b1 * w1 is
// taken as -(-a1 * w1), the same value modulo 2^64. Each new w, biased, is
// ORed into `bounds`. Returns the output truncated to 32 bits (the exact
// output while every w is within the bound).
template <bool kLinked>
[[gnu::always_inline]] inline int32_t fastCascadeStep(const CascadeTaps& taps, uint64_t newerA,
                                                      uint64_t& olderA, uint64_t newerB,
                                                      uint64_t& olderB, int32_t x,
                                                      uint64_t& bounds) {
  const SectionTaps& p = taps.section[0];
  const SectionTaps& q = taps.section[1];
  const uint64_t a1w1a = mulWrapping(p.negA1, newerA);
  const uint64_t w0 =
      q28ToSampleWrapping(q12ToQ28Wrapping(x) + mulWrapping(p.negA2, olderA) + a1w1a);
  const uint64_t b1w1a = kLinked ? 0 - a1w1a : mulWrapping(p.b1, newerA);
  const uint64_t sy0 = mulWrapping(p.b0, w0) + mulWrapping(p.b2, olderA) + b1w1a;
  const uint64_t a1w1b = mulWrapping(q.negA1, newerB);
  const uint64_t w1 =
      q28ToSampleWrapping((sy0 & kQ28IntegerMask) + mulWrapping(q.negA2, olderB) + a1w1b);
  const uint64_t b1w1b = kLinked ? 0 - a1w1b : mulWrapping(q.b1, newerB);
  const uint64_t sy1 = mulWrapping(q.b0, w1) + mulWrapping(q.b2, olderB) + b1w1b;
  bounds |= biasedState(w0) | biasedState(w1);
  olderA = w0;
  olderB = w1;
  return fixed::truncateToInt32(static_cast<int64_t>(q28ToSampleWrapping(sy1)));
}

constexpr uint64_t toWord(int32_t w) { return static_cast<uint64_t>(int64_t{w}); }
constexpr int32_t fromWord(uint64_t w) { return fixed::truncateToInt32(static_cast<int64_t>(w)); }

// A fast pass over samples [begin, end) of one channel: sink(n, y) receives
// each output in order. Returns true, with `state` advanced, when every w
// stayed within the bound, so that every output given was exact; otherwise
// returns false and leaves `state` as it was (the outputs given are then
// not valid).
template <bool kLinked, class Sink>
[[gnu::always_inline]] inline bool fastPass(const CascadeTaps& taps, CascadeState& state,
                                            const int32_t* x, int32_t begin, int32_t end,
                                            Sink& sink) {
  uint64_t newerA = toWord(state.w1[0]);
  uint64_t olderA = toWord(state.w2[0]);
  uint64_t newerB = toWord(state.w1[1]);
  uint64_t olderB = toWord(state.w2[1]);
  uint64_t bounds = biasedState(newerA) | biasedState(olderA) | biasedState(newerB) |
                    biasedState(olderB);
  int32_t n = begin;
  for (; n + 1 < end; n += 2) {
    sink(n, fastCascadeStep<kLinked>(taps, newerA, olderA, newerB, olderB, x[n], bounds));
    sink(n + 1, fastCascadeStep<kLinked>(taps, olderA, newerA, olderB, newerB, x[n + 1], bounds));
  }
  if (n < end) {
    sink(n, fastCascadeStep<kLinked>(taps, newerA, olderA, newerB, olderB, x[n], bounds));
    std::swap(newerA, olderA);
    std::swap(newerB, olderB);
  }
  if (!inFastBound(bounds)) [[unlikely]] return false;
  state = {{fromWord(newerA), fromWord(newerB)}, {fromWord(olderA), fromWord(olderB)}};
  return true;
}

// One channel's cascade over samples [begin, end) of a block at `taps`, over
// the gained input x (Q12): sink(n, y) receives each output in order, exact.
// The fast pass runs first; if it leaves the bound, the pass runs again from
// the same state in the exact form and the sink receives every output anew.
template <class Sink>
void runCascade(const CascadeTaps& taps, CascadeState& state, const int32_t* x, int32_t begin,
                int32_t end, Sink sink) {
  const bool done = feedbackLinked(taps) ? fastPass<true>(taps, state, x, begin, end, sink)
                                         : fastPass<false>(taps, state, x, begin, end, sink);
  if (done) [[likely]] return;
  for (int32_t n = begin; n < end; ++n) {
    const CascadeStep step = exactCascadeStep(taps, state, int64_t{x[n]} * kQ12ToQ28);
    state = step.state;
    sink(n, step.output);
  }
}

// The detector pass over one channel of a block at `taps`: returns the
// largest output magnitude (|INT32_MIN| counts as INT32_MAX). `outputs`
// receives the block's outputs on the way.
int32_t detectPeak(const CascadeTaps& taps, CascadeState& state, const int32_t* x,
                   int32_t* outputs) {
  runCascade(taps, state, x, 0, FilterBankStage::kBlockFrames,
             [outputs](int32_t n, int32_t y) { outputs[n] = y; });
  int32_t smallest = 0;
  int32_t largest = 0;
  for (int n = 0; n < FilterBankStage::kBlockFrames; ++n) {
    smallest = std::min(smallest, outputs[n]);
    largest = std::max(largest, outputs[n]);
  }
  // The largest magnitude is that of the smallest or of the largest output.
  return std::max(fixed::saturatingAbs(smallest), largest);
}

// The main pass over frames [begin, end) of one channel of a block, all at
// one step: the cascade, then the output gain, saturated to 16 bits, written
// to output[kChannels * n].
void filterFrames(const CascadeTaps& taps, CascadeState& state, const int32_t* x,
                  int32_t outputGainQ12, int16_t* output, int32_t begin, int32_t end) {
  runCascade(taps, state, x, begin, end, [output, outputGainQ12](int32_t n, int32_t y) {
    output[FilterBankStage::kChannels * n] = fixed::saturateToInt16(applyGainQ12(y, outputGainQ12));
  });
}

}  // namespace

// Each engine holds one stage; its mutable state stays far below the
// engine's budget of about 1 MiB.
static_assert(sizeof(FilterBankStage) < 48 * 1024);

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
      gainedInput_{},
      detectorOutput_{},
      trackingStarted_(false),
      ready_(false) {}

int32_t FilterBankStage::setup(const StageConfig& words, const EngineConfig& /*config*/) {
  bool fallback = false;

  std::memset(detectorState_, 0, sizeof detectorState_);
  std::memset(mainState_, 0, sizeof mainState_);
  std::memset(peakHistory_, 0, sizeof peakHistory_);
  std::memset(channelLevel_, 0, sizeof channelLevel_);
  std::memset(stepRamp_, 0, sizeof stepRamp_);
  boostLevel_ = 0;
  trackingStarted_ = false;
  boostStep_ = 0;
  previousBoostStep_ = 0;
  ready_ = true;

  const int32_t source = words.params[kWordCoefficientSource];
  const CoefficientSet* set = source == 1 ? &loadedSet_ : source == 2 ? &factorySet : nullptr;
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

  return fallback ? StatusUnsupported : kStatusOk;
}

void FilterBankStage::buildStepRamp(int32_t previousStep, int32_t step,
                                    int16_t (&ramp)[kBlockFrames]) {
  const int32_t distance = step > previousStep ? step - previousStep : previousStep - step;
  const int32_t direction = step > previousStep ? 1 : -1;
  if (distance == 0) {
    std::fill(std::begin(ramp), std::end(ramp), static_cast<int16_t>(previousStep));
    return;
  }
  // (distance + 1) * interval <= 1024, so the ramp reaches `step` in the block.
  const int32_t interval = kBlockFrames / (distance + 1);
  for (int32_t i = 0; i < kBlockFrames; ++i) {
    const int32_t moved = i == 0 ? 0 : std::min(distance, (i - 1) / interval);
    ramp[i] = static_cast<int16_t>(previousStep + direction * moved);
  }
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

int32_t FilterBankStage::processBlock(const int16_t* input, int16_t* output) {
  if (!ready_) {
    std::memcpy(output, input, kBlockSamples * sizeof(int16_t));
    return 0;
  }
  // The gained input x = sample * input gain (Q12), per channel; both
  // passes filter it. A 16-bit sample times a table gain (at most 40960)
  // stays within 32 bits.
  const int32_t inputGain = inputGain_;
  for (int n = 0; n < kBlockFrames; ++n) {
    gainedInput_[0][n] = input[kChannels * n] * inputGain;
    gainedInput_[1][n] = input[kChannels * n + 1] * inputGain;
  }

  // Detector pass at full boost (column 0).
  const CascadeTaps fullBoost = tapsForStep(working_, kMaxBoostStep);
  for (int channel = 0; channel < kChannels; ++channel) {
    const int32_t peak =
        detectPeak(fullBoost, detectorState_[channel], gainedInput_[channel], detectorOutput_);
    int32_t (&history)[kPeakHistoryLength] = peakHistory_[channel];
    if (peak >= kPeakThreshold) {
      std::memmove(history + 1, history, (kPeakHistoryLength - 1) * sizeof history[0]);
      history[0] = peak;
    }
    channelLevel_[channel] = *std::max_element(std::begin(history), std::end(history));
  }

  updateBoost();
  buildStepRamp(previousBoostStep_, boostStep_, stepRamp_);

  // Main pass: the ramp is a run of constant steps; each run is filtered
  // with its step's coefficients, fetched once at the start of the run.
  const int32_t outputGain = outputGain_;
  int32_t begin = 0;
  while (begin < kBlockFrames) {
    const int32_t step = stepRamp_[begin];
    int32_t end = begin + 1;
    while (end < kBlockFrames && stepRamp_[end] == step) ++end;
    const CascadeTaps taps = tapsForStep(working_, step);
    for (int channel = 0; channel < kChannels; ++channel) {
      filterFrames(taps, mainState_[channel], gainedInput_[channel], outputGain, output + channel,
                   begin, end);
    }
    begin = end;
  }
  return 0;
}

}  // namespace velcvx
