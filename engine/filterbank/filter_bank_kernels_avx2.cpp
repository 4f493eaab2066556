// The AVX2 fast passes, in two forms that both fill the four 64-bit lanes of
// a register with independent work:
//
// - One cascade (the main pass along its step runs, or the detector alone):
//   both channels and both sections in one register, [section 0 left,
//   section 0 right, section 1 left, section 1 right], section 1 kLag frames
//   behind section 0: iteration n runs section 0 on frame n and section 1 on
//   frame n - kLag. Section 1's input at iteration n is section 0's output
//   of iteration n - kLag, moved from the low half of the register to the
//   high half; the lag keeps that move, and the products of section 0's
//   output, off the path from one w to the next, so that an iteration costs
//   one chain of multiply, two adds and a shift, and four multiplies for all
//   four lanes. The first kLag iterations hold section 1's lanes (their
//   frames belong to the block before) and kLag more after the last frame
//   run section 1 alone. At a change of step section 1 takes the new taps
//   kLag iterations after section 0.
// - Two cascades of one step each (the detector and the main pass at the
//   step of the block before, side by side): lanes [detector left, detector
//   right, main left, main right], one register per section. No lane moves,
//   and the two sections run as two chains that the core overlaps.
//
// The arithmetic is the scalar fast form's (filter_bank_kernels.cpp), lane
// by lane, as in the SSE4.1 kernels: vpmuldq forms the signed 64-bit product
// of the low 32 bits of each lane, each w and output is taken as bits 28..59
// of its sum, and while every w stays within the bound every sum is exact
// (same bound, same argument).
#include "engine/filterbank/filter_bank_kernels.h"

#if VELCVX_X86_VECTOR

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/core/fixed_point.h"

#define VELCVX_AVX2 gnu::target("avx2")

namespace velcvx::filterbank_kernels {
namespace {

// How many frames section 1 runs behind section 0 in one cascade: two would
// do for the latency of the move, three measured faster.
constexpr int32_t kLag = 3;

// The 32-bit elements of section 0's lanes and of section 1's, for blends.
constexpr int kSection0Elements = 0x0F;
constexpr int kSection1Elements = 0xF0;

// Which lanes an iteration advances: both sections (inside the pass), section
// 0 only (the first kLag iterations, whose section 1 frames belong to the
// block before), section 1 only (the kLag iterations after the last frame).
enum class Advance { kBoth, kSection0, kSection1 };

// One coefficient per section, [section 0, section 0, section 1, section 1],
// in the low 32 bits of each lane (both halves hold it).
struct LaneTaps {
  __m256i negA1, negA2, b0, b1, b2;
};

[[VELCVX_AVX2]] inline __m256i tapLanes(int64_t c) {
  return _mm256_set1_epi32(static_cast<int32_t>(c));
}

// Replaces the coefficients of one section's lanes (kElements) with `c`.
template <int kElements>
[[VELCVX_AVX2, gnu::always_inline]] inline void setSectionTaps(LaneTaps& taps,
                                                               const SectionTaps& c) {
  taps.negA1 = _mm256_blend_epi32(taps.negA1, tapLanes(c.negA1), kElements);
  taps.negA2 = _mm256_blend_epi32(taps.negA2, tapLanes(c.negA2), kElements);
  taps.b0 = _mm256_blend_epi32(taps.b0, tapLanes(c.b0), kElements);
  taps.b1 = _mm256_blend_epi32(taps.b1, tapLanes(c.b1), kElements);
  taps.b2 = _mm256_blend_epi32(taps.b2, tapLanes(c.b2), kElements);
}

// Section 0's coefficient a and section 1's b as lanes.
[[VELCVX_AVX2]] inline __m256i tapLanes(int64_t a, int64_t b) {
  return _mm256_blend_epi32(tapLanes(a), tapLanes(b), kSection1Elements);
}

[[VELCVX_AVX2]] inline LaneTaps toLanes(const CascadeTaps& taps) {
  LaneTaps lanes;
  const SectionTaps& p = taps.section[0];
  const SectionTaps& q = taps.section[1];
  lanes.negA1 = tapLanes(p.negA1, q.negA1);
  lanes.negA2 = tapLanes(p.negA2, q.negA2);
  lanes.b0 = tapLanes(p.b0, q.b0);
  lanes.b1 = tapLanes(p.b1, q.b1);
  lanes.b2 = tapLanes(p.b2, q.b2);
  return lanes;
}

// Keeps the compiler from regrouping a sum across this point: the sum of
// the early terms is finished first, so that the newest product joins last.
[[VELCVX_AVX2, gnu::always_inline]] inline __m256i sumSoFar(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// The sums of one section on four lanes: w from the input term and the
// state, and the output sum. `newer` and `older` hold w[n-1] and w[n-2].
struct SectionSums {
  __m256i w;    // sample units, in the low 32 bits of each lane
  __m256i sum;  // the output sum, Q28
};

template <bool kLinked>
[[VELCVX_AVX2, gnu::always_inline]] inline SectionSums sectionStep(const LaneTaps& taps,
                                                                   __m256i input, __m256i newer,
                                                                   __m256i older) {
  const __m256i a1w1 = _mm256_mul_epi32(taps.negA1, newer);
  const __m256i early = sumSoFar(_mm256_add_epi64(input, _mm256_mul_epi32(taps.negA2, older)));
  const __m256i w = _mm256_srli_epi64(_mm256_add_epi64(early, a1w1), 28);
  const __m256i b2w2 = _mm256_mul_epi32(taps.b2, older);
  const __m256i feedForward = kLinked ? _mm256_sub_epi64(b2w2, a1w1)
                                      : _mm256_add_epi64(b2w2, _mm256_mul_epi32(taps.b1, newer));
  return {w, _mm256_add_epi64(_mm256_mul_epi32(taps.b0, w), feedForward)};
}

// A Q28 sum with its 28 fraction bits cleared: y * 2^28, the next section's
// input term.
[[VELCVX_AVX2]] inline __m256i integerPart(__m256i sumQ28) {
  return _mm256_and_si256(sumQ28, _mm256_set1_epi64x(static_cast<int64_t>(~uint64_t{0} << 28)));
}

// w + 2^25 in the low 32 bits of each lane: its bits 26..31 are zero while w
// lies within the bound. Biased values are ORed together, so that one test
// covers a whole pass.
[[VELCVX_AVX2]] inline __m256i biasedState(__m256i w) {
  return _mm256_add_epi32(w, _mm256_set1_epi64x(int64_t{1} << kFastStateBits));
}

// Whether every lane of `biased` whose 32-bit elements `lanes` selects shows
// a w within the bound.
[[VELCVX_AVX2]] inline bool inBound(__m256i biased, __m256i lanes) {
  return _mm256_testz_si256(biased, _mm256_and_si256(lanes, _mm256_set1_epi64x(0xFC000000))) != 0;
}

// One iteration: section 0 on frame n, section 1 on frame n - kLag.
// `newer` and `older` hold w[n-1] and w[n-2] of each lane's own frame and
// move on by one frame. held[kLag - 1] holds section 0's output sum of
// iteration n - kLag with its fraction bits cleared (section 1's input term
// now); the others move along and held[0] receives that of iteration n.
// xQ28 holds section 0's input terms of frame n. Each new w, biased by 2^25
// in 32 bits, is ORed into `bounds`. Returns the output sums.
template <bool kLinked, Advance kAdvance>
[[VELCVX_AVX2, gnu::always_inline]] inline __m256i skewedStep(const LaneTaps& taps,
                                                              __m256i& newer, __m256i& older,
                                                              __m256i (&held)[kLag],
                                                              __m128i xQ28, __m256i& bounds) {
  const __m256i input = _mm256_inserti128_si256(_mm256_castsi128_si256(xQ28),
                                                _mm256_castsi256_si128(held[kLag - 1]), 1);
  const SectionSums sums = sectionStep<kLinked>(taps, input, newer, older);
  __m256i w = sums.w;
  const __m256i sum = sums.sum;

  // Lanes that do not advance keep their w values.
  __m256i nextOlder = newer;
  if constexpr (kAdvance == Advance::kSection0) {
    w = _mm256_blend_epi32(w, newer, kSection1Elements);
    nextOlder = _mm256_blend_epi32(newer, older, kSection1Elements);
  } else if constexpr (kAdvance == Advance::kSection1) {
    w = _mm256_blend_epi32(w, newer, kSection0Elements);
    nextOlder = _mm256_blend_epi32(newer, older, kSection0Elements);
  }
  bounds = _mm256_or_si256(bounds, biasedState(w));
  older = nextOlder;
  newer = w;
  for (int k = kLag - 1; k > 0; --k) held[k] = held[k - 1];
  held[0] = integerPart(sum);
  return sum;
}

// The output of each lane in sample units: bits 28..59 of its sum.
[[VELCVX_AVX2]] inline __m256i q28ToSampleLanes(__m256i sumQ28) {
  return _mm256_srli_epi64(sumQ28, 28);
}

// Section 0's input terms of frame n.
[[VELCVX_AVX2]] inline __m128i inputTerms(const GainedBlock& x, int32_t n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&x[n][0]));
}

// A block through both sections of both channels of one cascade: the taps
// from a Schedule (initial(), changesBefore(end): whether a change of taps comes
// before iteration `end`, at(n, taps): the change before iteration n), the
// outputs to a Sink (pair(k, f, y0, y1): those of frames f and f + 1,
// section 1's lanes of the output sums in sample units, k = 0 for the first
// and 1 for the second pair of a group of four frames).
template <bool kLinked, class Schedule, class Sink>
struct SkewedCascade {
  Schedule& schedule;
  Sink& sink;
  LaneTaps taps;
  __m256i newer;
  __m256i older;
  // Section 0's masked output sums of the last kLag iterations, newest
  // first: section 1's input terms kLag iterations later.
  __m256i held[kLag];
  __m256i bounds;
  bool startInBound;

  [[VELCVX_AVX2]] SkewedCascade(Schedule& s, Sink& k, const CascadeState (&states)[kChannels])
      : schedule(s),
        sink(k),
        taps(s.initial()),
        newer(_mm256_set_epi64x(states[1].w1[1], states[0].w1[1], states[1].w1[0],
                                states[0].w1[0])),
        older(_mm256_set_epi64x(states[1].w2[1], states[0].w2[1], states[1].w2[0],
                                states[0].w2[0])),
        held{},
        bounds(_mm256_setzero_si256()),
        startInBound(inFastStateBound(states[0]) && inFastStateBound(states[1])) {}

  // Iterations 0 .. kLag - 1: section 0 on the first frames, section 1 waits.
  [[VELCVX_AVX2, gnu::always_inline]] void prologue(const GainedBlock& x) {
    for (int32_t n = 0; n < kLag; ++n) {
      schedule.at(n, taps);
      skewedStep<kLinked, Advance::kSection0>(taps, newer, older, held, inputTerms(x, n), bounds);
    }
  }

  // Iterations n .. n + 3, giving the outputs of frames n - kLag ..
  // n - kLag + 3. The last kBeyond of them come after the block's last frame
  // and advance section 1 only. With kChanges, schedule.at(n + k, taps) runs
  // before each iteration.
  template <int kBeyond, bool kChanges>
  [[VELCVX_AVX2, gnu::always_inline]] void group(const GainedBlock& x, int32_t n) {
    __m256i y[4];
    for (int k = 0; k < 4; ++k) {
      if constexpr (kChanges) schedule.at(n + k, taps);
      if (k < 4 - kBeyond) {
        y[k] = skewedStep<kLinked, Advance::kBoth>(taps, newer, older, held, inputTerms(x, n + k),
                                                   bounds);
      } else {
        y[k] = skewedStep<kLinked, Advance::kSection1>(taps, newer, older, held,
                                                       _mm_setzero_si128(), bounds);
      }
      if (k % 2 == 1) {
        sink.pair(k / 2, n - kLag + k - 1, q28ToSampleLanes(y[k - 1]), q28ToSampleLanes(y[k]));
      }
    }
  }

  // True, with `states` advanced, when every w stayed within the bound;
  // otherwise `states` stay as they were.
  [[VELCVX_AVX2, gnu::always_inline]] bool finish(CascadeState (&states)[kChannels]) const {
    if (!startInBound || !inBound(bounds, _mm256_set1_epi32(-1))) [[unlikely]] return false;
    alignas(32) int64_t w1[4];
    alignas(32) int64_t w2[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w1), newer);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w2), older);
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int j = 0; j < kSectionCount; ++j) {
        states[ch].w1[j] = fixed::truncateToInt32(w1[2 * j + ch]);
        states[ch].w2[j] = fixed::truncateToInt32(w2[2 * j + ch]);
      }
    }
    return true;
  }
};

// One block through one cascade: true, with `states` advanced, when every w
// stayed within the bound.
template <bool kLinked, class Schedule, class Sink>
[[VELCVX_AVX2, gnu::always_inline]] inline bool skewedPass(Schedule& schedule,
                                                           CascadeState (&states)[kChannels],
                                                           const GainedBlock& x, Sink& sink) {
  SkewedCascade<kLinked, Schedule, Sink> cascade(schedule, sink, states);
  cascade.prologue(x);
  int32_t n = kLag;
  for (; n + 4 <= kBlockFrames; n += 4) {
    if (schedule.changesBefore(n + 4)) [[unlikely]] {
      cascade.template group<0, true>(x, n);
    } else {
      cascade.template group<0, false>(x, n);
    }
  }
  // The last frames, then section 1 alone on the last kLag of them.
  static_assert((kBlockFrames - kLag) % 4 + kLag == 4);
  cascade.template group<kLag, true>(x, n);
  return cascade.finish(states);
}

// The detector's taps: one step for the whole block.
struct FixedSchedule {
  const CascadeTaps& taps;
  [[VELCVX_AVX2]] LaneTaps initial() const { return toLanes(taps); }
  static constexpr bool changesBefore(int32_t) { return false; }
  [[VELCVX_AVX2, gnu::always_inline]] void at(int32_t, LaneTaps&) const {}
};

// Section j's coefficients at `step`, as tapsForStep fetches them (here
// inline, so that no call splits the pass's registers).
inline SectionTaps sectionTaps(const FilterTables& tables, int32_t step, int j) {
  const int32_t e = j * kBoostColumns + FilterBankStage::kMaxBoostStep - step;
  return {tables.b0[e], tables.b1[e], tables.b2[e], tables.negA1[e], tables.negA2[e]};
}

// The main pass's taps along the step runs: section 0 takes run r's taps at
// iteration runs[r].begin, section 1 at runs[r].begin + kLag.
struct RunSchedule {
  const FilterTables& tables;
  const StepRun* runs;
  int32_t count;
  int32_t nextSection0 = 1;  // the run section 0 takes next
  int32_t nextSection1 = 1;  // the run section 1 takes next
  int32_t next = 0;          // the iteration of the next change

  [[VELCVX_AVX2]] LaneTaps initial() {
    findNext();
    return toLanes(tapsForStep(tables, runs[0].step));
  }
  // Whether a change comes before iteration `end`.
  bool changesBefore(int32_t end) const { return next < end; }
  [[VELCVX_AVX2, gnu::always_inline]] void at(int32_t n, LaneTaps& taps) {
    if (n == next) change(n, taps);
  }
  [[VELCVX_AVX2, gnu::always_inline]] void change(int32_t n, LaneTaps& taps) {
    if (nextSection0 < count && runs[nextSection0].begin == n) {
      setSectionTaps<kSection0Elements>(taps, sectionTaps(tables, runs[nextSection0].step, 0));
      ++nextSection0;
    }
    if (nextSection1 < count && runs[nextSection1].begin + kLag == n) {
      setSectionTaps<kSection1Elements>(taps, sectionTaps(tables, runs[nextSection1].step, 1));
      ++nextSection1;
    }
    findNext();
  }
  void findNext() {
    constexpr int32_t kNever = std::numeric_limits<int32_t>::max();
    next = std::min(nextSection0 < count ? runs[nextSection0].begin : kNever,
                    nextSection1 < count ? runs[nextSection1].begin + kLag : kNever);
  }
};

// The detector's sink: the smallest and largest output of each lane (32-bit
// elements 0, 2, 4 and 6 hold the outputs; the others carry no meaning).
struct PeakSink {
  __m256i smallest;
  __m256i largest;

  [[VELCVX_AVX2]] PeakSink() : smallest(_mm256_setzero_si256()), largest(_mm256_setzero_si256()) {}

  [[VELCVX_AVX2, gnu::always_inline]] void pair(int, int32_t, __m256i y0, __m256i y1) {
    smallest = _mm256_min_epi32(smallest, _mm256_min_epi32(y0, y1));
    largest = _mm256_max_epi32(largest, _mm256_max_epi32(y0, y1));
  }
};

// The outputs of two frames from the output sums of two iterations (sample
// units, in elements 0, 2, 4 and 6): each 128-bit half holds [left f, right
// f, left f + 1, right f + 1] of its lanes.
[[VELCVX_AVX2]] inline __m256i framesOf(__m256i y0, __m256i y1) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(y0), _mm256_castsi256_ps(y1),
                                               _MM_SHUFFLE(2, 0, 2, 0)));
}

// The detector's sink in the side-by-side pass, which gathers two frames'
// outputs for the main pass's sink anyway: the smallest and largest of
// those frames, the detector's in the low half (left in elements 0 and 2,
// right in 1 and 3).
struct FramePeakSink {
  __m256i smallest;
  __m256i largest;

  [[VELCVX_AVX2]] FramePeakSink()
      : smallest(_mm256_setzero_si256()), largest(_mm256_setzero_si256()) {}

  [[VELCVX_AVX2, gnu::always_inline]] void frames(__m256i pair) {
    smallest = _mm256_min_epi32(smallest, pair);
    largest = _mm256_max_epi32(largest, pair);
  }

  // The peaks of the low half's channels.
  [[VELCVX_AVX2]] void store(int32_t (&peak)[kChannels]) const {
    alignas(32) int32_t low[8];
    alignas(32) int32_t high[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(low), smallest);
    _mm256_store_si256(reinterpret_cast<__m256i*>(high), largest);
    for (int ch = 0; ch < kChannels; ++ch) {
      // The largest magnitude is that of the smallest or of the largest output.
      const int32_t least = std::min(low[ch], low[ch + 2]);
      const int32_t most = std::max(high[ch], high[ch + 2]);
      peak[ch] = std::max(fixed::saturatingAbs(least), most);
    }
  }
};

// The main pass's sink: the output gain, then saturation to 16 bits, four
// frames written together as eight interleaved samples. At unity (kUnity,
// gain 4096) (y * 4096) >> 12 is y itself and no product is formed. Other
// gains (1..40960) are positive, so limiting y to +/-L, L = (2^31 - 1) /
// gain, first changes no saturated result (L * gain > 2^31 - 40960, and
// that >> 12 is beyond 16 bits) and keeps y * gain within 32 bits, where the
// 32-bit product and an arithmetic shift give (y * gain) >> 12.
template <bool kUnity>
struct OutputSink {
  __m256i gain;
  __m256i limit;
  int16_t* output;
  __m256i held;  // the scaled outputs of the group's first two frames

  [[VELCVX_AVX2, gnu::always_inline]] __m256i scaled(__m256i y) const {
    if constexpr (kUnity) return y;
    const __m256i negativeLimit = _mm256_sub_epi32(_mm256_setzero_si256(), limit);
    const __m256i limited = _mm256_max_epi32(_mm256_min_epi32(y, limit), negativeLimit);
    return _mm256_srai_epi32(_mm256_mullo_epi32(limited, gain), 12);
  }
  [[VELCVX_AVX2, gnu::always_inline]] void pair(int k, int32_t f, __m256i y0, __m256i y1) {
    // High half: [left f, right f, left f + 1, right f + 1] from elements 4
    // and 6.
    pairOfFrames(k, f, framesOf(y0, y1));
  }
  // The same from those frames already gathered. The second pair of a
  // group is packed with the first: the high half then holds the group's
  // eight samples in order.
  [[VELCVX_AVX2, gnu::always_inline]] void pairOfFrames(int k, int32_t f, __m256i unscaled) {
    const __m256i frames = scaled(unscaled);
    if (k == 0) {
      held = frames;
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + kChannels * (f - 2)),
                     _mm256_extracti128_si256(_mm256_packs_epi32(held, frames), 1));
  }
};

template <bool kUnity>
[[VELCVX_AVX2]] inline OutputSink<kUnity> outputSink(int32_t outputGainQ12, int16_t* output) {
  return {_mm256_set1_epi32(outputGainQ12),
          _mm256_set1_epi32(std::numeric_limits<int32_t>::max() / outputGainQ12), output,
          _mm256_setzero_si256()};
}

template <bool kUnity>
[[VELCVX_AVX2]] bool filterRuns(const FilterTables& tables, const StepRun* runs, int32_t runCount,
                                CascadeState (&states)[kChannels], const GainedBlock& x,
                                int32_t outputGainQ12, int16_t* output) {
  bool linked = true;
  for (int32_t r = 0; r < runCount; ++r) {
    linked = linked && feedbackLinked(tapsForStep(tables, runs[r].step));
  }
  OutputSink<kUnity> sink = outputSink<kUnity>(outputGainQ12, output);
  RunSchedule schedule{tables, runs, runCount};
  return linked ? skewedPass<true>(schedule, states, x, sink)
                : skewedPass<false>(schedule, states, x, sink);
}

// The peaks from the detector sink's smallest and largest outputs, channel
// ch's in 64-bit lane firstLane + ch.
[[VELCVX_AVX2]] inline void storePeaks(const PeakSink& sink, int firstLane,
                                       int32_t (&peak)[kChannels]) {
  alignas(32) int32_t smallest[8];
  alignas(32) int32_t largest[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(smallest), sink.smallest);
  _mm256_store_si256(reinterpret_cast<__m256i*>(largest), sink.largest);
  for (int ch = 0; ch < kChannels; ++ch) {
    // The largest magnitude is that of the smallest or of the largest output.
    const int e = 2 * (firstLane + ch);
    peak[ch] = std::max(fixed::saturatingAbs(smallest[e]), largest[e]);
  }
}

// Two cascades side by side, each of both channels: lanes [a left, a right,
// b left, b right], one register for section 0 and one for section 1. Both
// take the same input, and section 1 takes section 0's output of the same
// frame, so no lane moves; the two cascades and two sections are four
// independent chains.
struct SideBySide {
  LaneTaps taps[kSectionCount];
  __m256i newer[kSectionCount];
  __m256i older[kSectionCount];
  __m256i bounds;

  // The coefficients of a's section j in the low lanes, b's in the high ones.
  [[VELCVX_AVX2]] static LaneTaps sectionLanes(const SectionTaps& a, const SectionTaps& b) {
    return {tapLanes(a.negA1, b.negA1), tapLanes(a.negA2, b.negA2), tapLanes(a.b0, b.b0),
            tapLanes(a.b1, b.b1), tapLanes(a.b2, b.b2)};
  }

  [[VELCVX_AVX2]] SideBySide(const CascadeTaps& a, const CascadeState (&aStates)[kChannels],
                             const CascadeTaps& b, const CascadeState (&bStates)[kChannels])
      : bounds(_mm256_setzero_si256()) {
    for (int j = 0; j < kSectionCount; ++j) {
      taps[j] = sectionLanes(a.section[j], b.section[j]);
      newer[j] = _mm256_set_epi64x(bStates[1].w1[j], bStates[0].w1[j], aStates[1].w1[j],
                                   aStates[0].w1[j]);
      older[j] = _mm256_set_epi64x(bStates[1].w2[j], bStates[0].w2[j], aStates[1].w2[j],
                                   aStates[0].w2[j]);
    }
  }

  // Frame n through section 0 of both cascades: section 1's input terms.
  template <bool kLinked, class Terms>
  [[VELCVX_AVX2, gnu::always_inline]] __m256i first(const Terms& terms, int32_t n) {
    const __m256i input = _mm256_broadcastsi128_si256(terms.at(n));
    return integerPart(section<kLinked, 0>(input));
  }

  // The next frame through section 1 of both cascades, from its input terms:
  // the output in sample units (bits 28..59 of the sums).
  template <bool kLinked>
  [[VELCVX_AVX2, gnu::always_inline]] __m256i second(__m256i input) {
    return q28ToSampleLanes(section<kLinked, 1>(input));
  }

  template <bool kLinked, int j>
  [[VELCVX_AVX2, gnu::always_inline]] __m256i section(__m256i input) {
    const SectionSums sums = sectionStep<kLinked>(taps[j], input, newer[j], older[j]);
    older[j] = newer[j];
    newer[j] = sums.w;
    bounds = _mm256_or_si256(bounds, biasedState(sums.w));
    return sums.sum;
  }

  // Cascade a's (kHigh false) or b's (kHigh true) new states, when they and
  // every w since stayed within the bound.
  template <bool kHigh>
  [[VELCVX_AVX2]] bool finish(CascadeState (&states)[kChannels]) const {
    const __m256i lanes = kHigh ? _mm256_set_epi64x(-1, -1, 0, 0) : _mm256_set_epi64x(0, 0, -1, -1);
    if (!inFastStateBound(states[0]) || !inFastStateBound(states[1]) || !inBound(bounds, lanes))
        [[unlikely]] {
      return false;
    }
    for (int j = 0; j < kSectionCount; ++j) {
      alignas(32) int64_t w1[4];
      alignas(32) int64_t w2[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(w1), newer[j]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(w2), older[j]);
      for (int ch = 0; ch < kChannels; ++ch) {
        states[ch].w1[j] = fixed::truncateToInt32(w1[(kHigh ? 2 : 0) + ch]);
        states[ch].w2[j] = fixed::truncateToInt32(w2[(kHigh ? 2 : 0) + ch]);
      }
    }
    return true;
  }
};

// Frames n .. n + 3 through section 1, in[k] holding section 1's input terms
// of frame n + k; with kAhead, frames n + 4 .. n + 7 through section 0 on
// the way, their section 1 input terms left in `in`.
template <bool kLinked, bool kAhead, class Terms, class Outputs>
[[VELCVX_AVX2, gnu::always_inline]] inline void sideBySideGroup(SideBySide& both,
                                                                const Terms& x, int32_t n,
                                                                __m256i (&in)[4], FramePeakSink& peaks,
                                                                Outputs& outputs) {
  __m256i y[4];
  for (int k = 0; k < 4; ++k) {
    const __m256i next = kAhead ? both.first<kLinked>(x, n + 4 + k) : in[k];
    y[k] = both.second<kLinked>(in[k]);
    in[k] = next;
  }
  for (int k = 0; k < 2; ++k) {
    const __m256i frames = framesOf(y[2 * k], y[2 * k + 1]);
    peaks.frames(frames);
    outputs.pairOfFrames(k, n + 2 * k, frames);
  }
}

// Section 0's input terms of frame n, both channels, read from a gained
// block.
struct GainedTerms {
  const GainedBlock& x;
  [[VELCVX_AVX2, gnu::always_inline]] __m128i at(int32_t n) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&x[n][0]));
  }
};

// The same terms formed from the samples as gainInputAvx2 forms them: at
// unity input gain sample * 2^28, otherwise sample * gain * 65536.
template <bool kUnityInput>
struct SampleTerms {
  const int16_t* input;
  __m128i gain;  // the input gain (Q12) in both 64-bit lanes
  [[VELCVX_AVX2, gnu::always_inline]] __m128i at(int32_t n) const {
    int32_t pair = 0;  // L and R of frame n
    std::memcpy(&pair, input + kChannels * n, sizeof pair);
    const __m128i samples = _mm_cvtepi16_epi64(_mm_cvtsi32_si128(pair));
    return kUnityInput ? _mm_slli_epi64(samples, 28)
                       : _mm_slli_epi64(_mm_mul_epi32(samples, gain), 16);
  }
};

// The detector (low lanes) and the main pass at one step (high lanes) side
// by side over the whole block.
template <bool kLinked, bool kUnity, class Terms>
[[VELCVX_AVX2]] PassResults detectAndFilter(const CascadeTaps& detectorTaps,
                                            CascadeState (&detectorStates)[kChannels],
                                            const CascadeTaps& mainTaps,
                                            CascadeState (&mainStates)[kChannels],
                                            const Terms& x, int32_t outputGainQ12,
                                            int16_t* output, int32_t (&peak)[kChannels]) {
  SideBySide both(detectorTaps, detectorStates, mainTaps, mainStates);
  FramePeakSink peaks;
  OutputSink<kUnity> outputs = outputSink<kUnity>(outputGainQ12, output);
  // Section 0 runs four frames ahead of section 1 in the instruction stream
  // (each section's frames still in order), so that the core finds work
  // whose inputs are ready.
  __m256i in[4];
  for (int k = 0; k < 4; ++k) in[k] = both.first<kLinked>(x, k);
  int32_t n = 0;
  for (; n + 4 < kBlockFrames; n += 4) {
    sideBySideGroup<kLinked, true>(both, x, n, in, peaks, outputs);
  }
  sideBySideGroup<kLinked, false>(both, x, n, in, peaks, outputs);
  const PassResults results{both.finish<false>(detectorStates), both.finish<true>(mainStates)};
  if (results.detector) peaks.store(peak);
  return results;
}

// The side-by-side pass over input terms from `x`, in the form the taps and
// the output gain allow.
template <class Terms>
[[VELCVX_AVX2, gnu::always_inline]] inline PassResults detectAndFilterOver(
    const CascadeTaps& detectorTaps, CascadeState (&detectorStates)[kChannels],
    const CascadeTaps& mainTaps, CascadeState (&mainStates)[kChannels], const Terms& x,
    int32_t outputGainQ12, int16_t* output, int32_t (&peak)[kChannels]) {
  return inSideBySideForm(detectorTaps, mainTaps, outputGainQ12,
                          [&]<bool kLinked, bool kUnity>() {
                            return detectAndFilter<kLinked, kUnity, Terms>(
                                detectorTaps, detectorStates, mainTaps, mainStates, x,
                                outputGainQ12, output, peak);
                          });
}

}  // namespace

[[VELCVX_AVX2]] PassResults detectAndFilterAvx2(const CascadeTaps& detectorTaps,
                                                CascadeState (&detectorStates)[kChannels],
                                                const CascadeTaps& mainTaps,
                                                CascadeState (&mainStates)[kChannels],
                                                const GainedBlock& x, int32_t outputGainQ12,
                                                int16_t* output, int32_t (&peak)[kChannels]) {
  return detectAndFilterOver(detectorTaps, detectorStates, mainTaps, mainStates, GainedTerms{x},
                             outputGainQ12, output, peak);
}

[[VELCVX_AVX2]] PassResults gainDetectAndFilterAvx2(const int16_t* input, int32_t inputGainQ12,
                                                    const CascadeTaps& detectorTaps,
                                                    CascadeState (&detectorStates)[kChannels],
                                                    const CascadeTaps& mainTaps,
                                                    CascadeState (&mainStates)[kChannels],
                                                    int32_t outputGainQ12, int16_t* output,
                                                    int32_t (&peak)[kChannels]) {
  const __m128i gain = _mm_set1_epi64x(inputGainQ12);
  if (inputGainQ12 == fixed::kUnityQ12) {
    return detectAndFilterOver(detectorTaps, detectorStates, mainTaps, mainStates,
                               SampleTerms<true>{input, gain}, outputGainQ12, output, peak);
  }
  return detectAndFilterOver(detectorTaps, detectorStates, mainTaps, mainStates,
                             SampleTerms<false>{input, gain}, outputGainQ12, output, peak);
}

namespace {

// Two frames, L0 R0 L1 R1, as four lanes of 64-bit samples.
[[VELCVX_AVX2]] inline __m256i framePair(const int16_t* input, int n) {
  return _mm256_cvtepi16_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + kChannels * n)));
}

}  // namespace

[[VELCVX_AVX2]] void gainInputAvx2(const int16_t* input, int32_t inputGainQ12, GainedBlock& x) {
  if (inputGainQ12 == fixed::kUnityQ12) {
    // sample * 4096 * 65536 = sample * 2^28.
    for (int n = 0; n < kBlockFrames; n += 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(&x[n][0]),
                          _mm256_slli_epi64(framePair(input, n), 28));
    }
    return;
  }
  // Each sample times the gain (an exact product within 32 bits), times 65536.
  const __m256i gain = _mm256_set1_epi64x(inputGainQ12);
  for (int n = 0; n < kBlockFrames; n += 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&x[n][0]),
                        _mm256_slli_epi64(_mm256_mul_epi32(framePair(input, n), gain), 16));
  }
}

[[VELCVX_AVX2]] bool detectPeaksAvx2(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                                     const GainedBlock& x, int32_t (&peak)[kChannels]) {
  FixedSchedule schedule{taps};
  PeakSink sink;
  const bool done = feedbackLinked(taps) ? skewedPass<true>(schedule, states, x, sink)
                                         : skewedPass<false>(schedule, states, x, sink);
  if (!done) return false;
  storePeaks(sink, 2, peak);  // section 1's lanes
  return true;
}

[[VELCVX_AVX2]] bool filterBlockAvx2(const FilterTables& tables, const StepRun* runs,
                                     int32_t runCount, CascadeState (&states)[kChannels],
                                     const GainedBlock& x, int32_t outputGainQ12,
                                     int16_t* output) {
  return outputGainQ12 == fixed::kUnityQ12
             ? filterRuns<true>(tables, runs, runCount, states, x, outputGainQ12, output)
             : filterRuns<false>(tables, runs, runCount, states, x, outputGainQ12, output);
}

}  // namespace velcvx::filterbank_kernels

#endif
