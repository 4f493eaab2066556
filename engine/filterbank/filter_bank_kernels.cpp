#include "engine/filterbank/filter_bank_kernels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/core/fixed_point.h"

namespace velcvx::filterbank_kernels {
namespace {

using fixed::applyGainQ12;
using fixed::kUnityQ28;
using fixed::sumQ28ToInt32;

constexpr int64_t kQ12ToQ28 = 65536;
constexpr uint64_t kQ28IntegerMask = ~uint64_t{0} << 28;  // clears the 28 fraction bits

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
// Every sum of the cascade is three Q28 terms, each at most 2^62 in
// magnitude (a Q28 coefficient times a 32-bit value, or a 32-bit value times
// 2^28), so the exact sum S lies within 3 * 2^62. When a sum formed with
// wrapping 64-bit arithmetic lies in [-2^59, 2^59) it is S itself (any other
// value congruent to it modulo 2^64 is more than 3 * 2^62 away from zero),
// so S >> 28 fits 32 bits and the exact form would not saturate it either.
//
// Rather than test every sum, a fast pass keeps every w (the state it starts
// from and each w it forms) within [-2^25, 2^25). While that holds, and with
// coefficients of at most 2^31 in magnitude and section 0's input term below
// 2^47, every product with a w is at most 2^56, so section 0's w sum stays
// below 2^47 + 2^57, its output sum below 3 * 2^56, section 1's input term
// y0 * 2^28 below 3 * 2^56 + 2^28, its w sum below 5 * 2^56 and its output
// sum below 3 * 2^56: all inside [-2^59, 2^59). Each sum is therefore exact,
// each w it gives is exact, and checking that w against the bound carries
// the argument to the next sample. Inside the design range w stays near
// 2^20 to 2^23.

constexpr uint64_t kFastStateBias = uint64_t{1} << kFastStateBits;  // [-2^25, 2^25) -> [0, 2^26)

// c * v modulo 2^64, for a Q28 coefficient and a sample-unit value.
constexpr uint64_t mulWrapping(int64_t c, uint64_t v) { return static_cast<uint64_t>(c) * v; }

// A Q28 sum back in sample units: >> 28, arithmetic (rounds toward minus
// infinity). For a sum in range the result is the 32-bit value itself.
constexpr uint64_t q28ToSampleWrapping(uint64_t sumQ28) {
  return static_cast<uint64_t>(static_cast<int64_t>(sumQ28) >> 28);
}

// A gained input term (Q28, exact in 48 bits) as a word.
constexpr uint64_t inputWord(int64_t xQ28) { return static_cast<uint64_t>(xQ28); }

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

static_assert(kSectionCount == 2, "the fast form is written out for two sections");

// One sample of the fast form. For each section, `newer` holds w[n-1] and
// `older` w[n-2]; the new w replaces `older`, so the caller swaps the roles
// of the two for the next sample instead of moving values. xQ28 is section
// 0's input term (the gained input times 65536); section 1's input term
// y0 * 2^28 is y0's sum with its 28 fraction bits cleared. With kLinked
// (feedbackLinked(taps)), b1 * w1 is taken as -(-a1 * w1), the same value
// modulo 2^64. Each new w, biased, is ORed into `bounds`. Returns the output
// truncated to 32 bits (the exact output while every w is within the bound).
template <bool kLinked>
[[gnu::always_inline]] inline int32_t fastCascadeStep(const CascadeTaps& taps, uint64_t newerA,
                                                      uint64_t& olderA, uint64_t newerB,
                                                      uint64_t& olderB, int64_t xQ28,
                                                      uint64_t& bounds) {
  const SectionTaps& p = taps.section[0];
  const SectionTaps& q = taps.section[1];
  const uint64_t a1w1a = mulWrapping(p.negA1, newerA);
  const uint64_t w0 =
      q28ToSampleWrapping(inputWord(xQ28) + mulWrapping(p.negA2, olderA) + a1w1a);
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

// A fast pass over samples [begin, end) of channel ch: sink(n, y) receives
// each output in order. Returns true, with `state` advanced, when every w
// stayed within the bound, so that every output given was exact; otherwise
// returns false and leaves `state` as it was (the outputs given are then
// not valid).
template <bool kLinked, class Sink>
[[gnu::always_inline]] inline bool fastPass(const CascadeTaps& taps, CascadeState& state,
                                            const GainedBlock& x, int ch, int32_t begin,
                                            int32_t end, Sink& sink) {
  uint64_t newerA = toWord(state.w1[0]);
  uint64_t olderA = toWord(state.w2[0]);
  uint64_t newerB = toWord(state.w1[1]);
  uint64_t olderB = toWord(state.w2[1]);
  uint64_t bounds = biasedState(newerA) | biasedState(olderA) | biasedState(newerB) |
                    biasedState(olderB);
  int32_t n = begin;
  for (; n + 1 < end; n += 2) {
    sink(n, fastCascadeStep<kLinked>(taps, newerA, olderA, newerB, olderB, x[n][ch], bounds));
    sink(n + 1,
         fastCascadeStep<kLinked>(taps, olderA, newerA, olderB, newerB, x[n + 1][ch], bounds));
  }
  if (n < end) {
    sink(n, fastCascadeStep<kLinked>(taps, newerA, olderA, newerB, olderB, x[n][ch], bounds));
    std::swap(newerA, olderA);
    std::swap(newerB, olderB);
  }
  if (!inFastBound(bounds)) [[unlikely]] return false;
  state = {{fromWord(newerA), fromWord(newerB)}, {fromWord(olderA), fromWord(olderB)}};
  return true;
}

// Channel ch's cascade over samples [begin, end) of a block at `taps`, over
// the gained input x: sink(n, y) receives each output in order, exact. The
// fast pass runs first; if it leaves the bound, sink.restart() is called and
// the pass runs again from the same state in the exact form, the sink
// receiving every output anew.
template <class Sink>
void runCascade(const CascadeTaps& taps, CascadeState& state, const GainedBlock& x, int ch,
                int32_t begin, int32_t end, Sink& sink) {
  const bool done = feedbackLinked(taps)
                        ? fastPass<true>(taps, state, x, ch, begin, end, sink)
                        : fastPass<false>(taps, state, x, ch, begin, end, sink);
  if (done) [[likely]] return;
  sink.restart();
  for (int32_t n = begin; n < end; ++n) {
    const CascadeStep step = exactCascadeStep(taps, state, x[n][ch]);
    state = step.state;
    sink(n, step.output);
  }
}

// The smallest and largest of a channel's outputs.
struct PeakSink {
  int32_t smallest = 0;
  int32_t largest = 0;
  void restart() { *this = PeakSink{}; }
  void operator()(int32_t, int32_t y) {
    smallest = std::min(smallest, y);
    largest = std::max(largest, y);
  }
  // The largest magnitude is that of the smallest or of the largest output.
  int32_t peak() const { return std::max(fixed::saturatingAbs(smallest), largest); }
};

// The main pass's sink for channel ch: the output gain, saturated to 16
// bits, written to output[kChannels * n + ch].
struct OutputSink {
  int16_t* output;
  int32_t gainQ12;
  void restart() const {}  // every output is written anew
  void operator()(int32_t n, int32_t y) const {
    output[kChannels * n] = fixed::saturateToInt16(applyGainQ12(y, gainQ12));
  }
};

void detectPeaksPortable(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                         const GainedBlock& x, int32_t (&peak)[kChannels]) {
  for (int ch = 0; ch < kChannels; ++ch) {
    PeakSink sink;
    runCascade(taps, states[ch], x, ch, 0, kBlockFrames, sink);
    peak[ch] = sink.peak();
  }
}

void filterBlockPortable(const FilterTables& tables, const StepRun* runs, int32_t runCount,
                         CascadeState (&states)[kChannels], const GainedBlock& x,
                         int32_t outputGainQ12, int16_t* output) {
  for (int32_t r = 0; r < runCount; ++r) {
    const CascadeTaps taps = tapsForStep(tables, runs[r].step);
    const int32_t end = runEnd(runs, runCount, r);
    for (int ch = 0; ch < kChannels; ++ch) {
      OutputSink sink{output + ch, outputGainQ12};
      runCascade(taps, states[ch], x, ch, runs[r].begin, end, sink);
    }
  }
}

#if VELCVX_X86_VECTOR
// Where the AVX-512 set has no form of its own it runs the AVX2 one.
constexpr bool runsAvx2(FilterKernels kernels) {
  return kernels == FilterKernels::avx2 || kernels == FilterKernels::avx512;
}
#endif

}  // namespace

CascadeTaps tapsForStep(const FilterTables& tables, int32_t step) {
  const int32_t column = FilterBankStage::kMaxBoostStep - step;
  CascadeTaps taps;
  for (int j = 0; j < kSectionCount; ++j) {
    const int32_t e = j * kBoostColumns + column;
    taps.section[j] = {tables.b0[e], tables.b1[e], tables.b2[e], tables.negA1[e], tables.negA2[e]};
  }
  return taps;
}

void gainInput(FilterKernels kernels, const int16_t* input, int32_t inputGainQ12,
               GainedBlock& x) {
#if VELCVX_X86_VECTOR
  if (runsAvx2(kernels)) return gainInputAvx2(input, inputGainQ12, x);
  if (kernels == FilterKernels::sse41) return gainInputSse41(input, inputGainQ12, x);
#else
  static_cast<void>(kernels);
#endif
  for (int n = 0; n < kBlockFrames; ++n) {
    for (int ch = 0; ch < kChannels; ++ch) {
      x[n][ch] = int64_t{input[kChannels * n + ch] * inputGainQ12} * kQ12ToQ28;
    }
  }
}

void detectPeaks(FilterKernels kernels, const CascadeTaps& taps,
                 CascadeState (&states)[kChannels], const GainedBlock& x,
                 int32_t (&peak)[kChannels]) {
#if VELCVX_X86_VECTOR
  if (runsAvx2(kernels) && detectPeaksAvx2(taps, states, x, peak)) [[likely]] {
    return;
  }
  if (kernels == FilterKernels::sse41 && detectPeaksSse41(taps, states, x, peak)) [[likely]] {
    return;
  }
#else
  static_cast<void>(kernels);
#endif
  detectPeaksPortable(taps, states, x, peak);
}

bool detectAndFilter(FilterKernels kernels, const CascadeTaps& detectorTaps,
                     CascadeState (&detectorStates)[kChannels], const CascadeTaps& mainTaps,
                     CascadeState (&mainStates)[kChannels], const GainedBlock& x,
                     int32_t outputGainQ12, int16_t* output, int32_t (&peak)[kChannels]) {
#if VELCVX_X86_VECTOR
  if (runsAvx2(kernels)) {
    const PassResults done =
        kernels == FilterKernels::avx512
            ? detectAndFilterAvx512(detectorTaps, detectorStates, mainTaps, mainStates, x,
                                    outputGainQ12, output, peak)
            : detectAndFilterAvx2(detectorTaps, detectorStates, mainTaps, mainStates, x,
                                  outputGainQ12, output, peak);
    if (!done.detector) [[unlikely]] detectPeaksPortable(detectorTaps, detectorStates, x, peak);
    return done.main;
  }
#else
  // Only the AVX2 and AVX-512 kernels run the main pass alongside.
  static_cast<void>(mainTaps);
  static_cast<void>(mainStates);
  static_cast<void>(outputGainQ12);
  static_cast<void>(output);
#endif
  detectPeaks(kernels, detectorTaps, detectorStates, x, peak);
  return false;
}

GainedPassResult gainDetectAndFilter(FilterKernels kernels, const int16_t* input,
                                     int32_t inputGainQ12, GainedBlock& x,
                                     const CascadeTaps& detectorTaps,
                                     CascadeState (&detectorStates)[kChannels],
                                     const CascadeTaps& mainTaps,
                                     CascadeState (&mainStates)[kChannels], int32_t outputGainQ12,
                                     int16_t* output, int32_t (&peak)[kChannels]) {
#if VELCVX_X86_VECTOR
  if (runsAvx2(kernels)) {
    const PassResults done =
        kernels == FilterKernels::avx512
            ? gainDetectAndFilterAvx512(input, inputGainQ12, detectorTaps, detectorStates,
                                        mainTaps, mainStates, outputGainQ12, output, peak)
            : gainDetectAndFilterAvx2(input, inputGainQ12, detectorTaps, detectorStates,
                                      mainTaps, mainStates, outputGainQ12, output, peak);
    if (done.detector) [[likely]] return {done.main, false};
    gainInput(kernels, input, inputGainQ12, x);
    detectPeaksPortable(detectorTaps, detectorStates, x, peak);
    return {done.main, true};
  }
#endif
  gainInput(kernels, input, inputGainQ12, x);
  return {detectAndFilter(kernels, detectorTaps, detectorStates, mainTaps, mainStates, x,
                          outputGainQ12, output, peak),
          true};
}

void filterBlock(FilterKernels kernels, const FilterTables& tables, const StepRun* runs,
                 int32_t runCount, CascadeState (&states)[kChannels], const GainedBlock& x,
                 int32_t outputGainQ12, int16_t* output) {
#if VELCVX_X86_VECTOR
  if (runsAvx2(kernels) &&
      filterBlockAvx2(tables, runs, runCount, states, x, outputGainQ12, output)) [[likely]] {
    return;
  }
  if (kernels == FilterKernels::sse41 &&
      filterBlockSse41(tables, runs, runCount, states, x, outputGainQ12, output)) [[likely]] {
    return;
  }
#else
  static_cast<void>(kernels);
#endif
  filterBlockPortable(tables, runs, runCount, states, x, outputGainQ12, output);
}

}  // namespace velcvx::filterbank_kernels
