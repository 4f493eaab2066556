// The AVX2 fast passes: both channels and both sections in the four 64-bit
// lanes of one register, [section 0 left, section 0 right, section 1 left,
// section 1 right], with section 1 two frames behind section 0: iteration n
// runs section 0 on frame n and section 1 on frame n - 2. Section 1's input
// at iteration n is section 0's output of iteration n - 2, moved from the
// low half of the register to the high half; the lag of two frames leaves
// that move, and the products of section 0's output, off the path from one
// w to the next, so that one iteration costs one chain of multiply, two adds
// and a shift, with four multiplies for all four lanes.
//
// The arithmetic is the scalar fast form's (filter_bank_kernels.cpp), lane
// by lane, as in the SSE4.1 kernels: vpmuldq forms the signed 64-bit product
// of the low 32 bits of each lane, each w and output is taken as bits 28..59
// of its sum, and while every w stays within the bound every sum is exact
// (same bound, same argument). The lanes a pass's first two iterations give
// section 1, and its last two give section 0, belong to frames outside the
// pass: those lanes keep their state there.
#include "engine/filterbank/filter_bank_kernels.h"

#if VELCVX_FILTERBANK_X86

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/fixed_point.h"

#define VELCVX_AVX2 gnu::target("avx2")

namespace velcvx::filterbank_kernels {
namespace {

// How many frames section 1 runs behind section 0.
constexpr int32_t kLag = 2;

// The 32-bit elements of section 0's lanes and of section 1's, for blends.
constexpr int kSection0Elements = 0x0F;
constexpr int kSection1Elements = 0xF0;

// Which lanes an iteration advances: both sections (inside the pass), section
// 0 only (the first two iterations, whose section 1 frames belong to the pass
// before), section 1 only (the two iterations after the last frame).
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

// One iteration: section 0 on frame n, section 1 on frame n - 2. `newer` and
// `older` hold w[n-1] and w[n-2] of each lane's own frame; the new w replaces
// `older`, so the caller swaps the roles of the two for the next iteration.
// `held` holds section 0's output sum of iteration n - 2 with its fraction
// bits cleared (section 1's input term now) and receives that of iteration
// n. xQ28 holds section 0's input terms of frame n. Each new w, biased by
// 2^25 in 32 bits, is ORed into `bounds`. Returns the output sums.
template <bool kLinked, Advance kAdvance>
[[VELCVX_AVX2, gnu::always_inline]] inline __m256i skewedStep(const LaneTaps& taps,
                                                              __m256i newer, __m256i& older,
                                                              __m256i& held, __m128i xQ28,
                                                              __m256i& bounds) {
  const __m256i kIntegerMask = _mm256_set1_epi64x(static_cast<int64_t>(~uint64_t{0} << 28));
  const __m256i kBias = _mm256_set1_epi64x(int64_t{1} << kFastStateBits);

  const __m256i input =
      _mm256_inserti128_si256(_mm256_castsi128_si256(xQ28), _mm256_castsi256_si128(held), 1);
  const __m256i a1w1 = _mm256_mul_epi32(taps.negA1, newer);
  const __m256i early = sumSoFar(_mm256_add_epi64(input, _mm256_mul_epi32(taps.negA2, older)));
  __m256i w = _mm256_srli_epi64(_mm256_add_epi64(early, a1w1), 28);
  const __m256i b2w2 = _mm256_mul_epi32(taps.b2, older);
  const __m256i feedForward = kLinked ? _mm256_sub_epi64(b2w2, a1w1)
                                      : _mm256_add_epi64(b2w2, _mm256_mul_epi32(taps.b1, newer));
  const __m256i sum = _mm256_add_epi64(_mm256_mul_epi32(taps.b0, w), feedForward);

  // Lanes that do not advance keep the w they hold (in the register that
  // takes the new w, so that after two iterations they are back in place).
  if constexpr (kAdvance == Advance::kSection0) {
    w = _mm256_blend_epi32(w, older, kSection1Elements);
  } else if constexpr (kAdvance == Advance::kSection1) {
    w = _mm256_blend_epi32(w, older, kSection0Elements);
  }
  bounds = _mm256_or_si256(bounds, _mm256_add_epi32(w, kBias));
  older = w;
  held = _mm256_and_si256(sum, kIntegerMask);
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

// The register state of a pass.
struct PassState {
  LaneTaps taps;
  __m256i newer;
  __m256i older;
  // Section 0's masked output sums of the last even and the last odd
  // iteration: section 1's input terms two iterations later.
  __m256i heldEven;
  __m256i heldOdd;
  __m256i bounds;
};

// Iterations n .. n + 3 (n even), giving the outputs of frames n - 2 ..
// n + 1: sink.pair(k, f, y0, y1) receives those of frames f and f + 1 (k = 0,
// then k = 1 for the next two frames), section 1's lanes of the output sums
// in sample units. kLate says which lanes iterations n + 2 and n + 3 advance.
// With kChanges, schedule.at(n + k, taps) runs before each iteration.
template <bool kLinked, Advance kLate, bool kChanges, class Schedule, class Sink>
[[VELCVX_AVX2, gnu::always_inline]] inline void skewedGroup(PassState& p, Schedule& schedule,
                                                            const GainedBlock& x, int32_t n,
                                                            Sink& sink) {
  if constexpr (kChanges) schedule.at(n, p.taps);
  const __m256i y0 = skewedStep<kLinked, Advance::kBoth>(p.taps, p.newer, p.older, p.heldEven,
                                                         inputTerms(x, n), p.bounds);
  if constexpr (kChanges) schedule.at(n + 1, p.taps);
  const __m256i y1 = skewedStep<kLinked, Advance::kBoth>(p.taps, p.older, p.newer, p.heldOdd,
                                                         inputTerms(x, n + 1), p.bounds);
  sink.pair(0, n - kLag, q28ToSampleLanes(y0), q28ToSampleLanes(y1));
  constexpr bool kBeyond = kLate == Advance::kSection1;  // frames n + 2, n + 3 do not exist
  if constexpr (kChanges) schedule.at(n + 2, p.taps);
  const __m256i y2 = skewedStep<kLinked, kLate>(
      p.taps, p.newer, p.older, p.heldEven, kBeyond ? _mm_setzero_si128() : inputTerms(x, n + 2),
      p.bounds);
  if constexpr (kChanges) schedule.at(n + 3, p.taps);
  const __m256i y3 = skewedStep<kLinked, kLate>(
      p.taps, p.older, p.newer, p.heldOdd, kBeyond ? _mm_setzero_si128() : inputTerms(x, n + 3),
      p.bounds);
  sink.pair(1, n, q28ToSampleLanes(y2), q28ToSampleLanes(y3));
}

// A whole block through both cascades, the taps from `schedule`, the
// outputs to `sink`. Returns true, with `states` advanced, when every w
// stayed within the bound.
template <bool kLinked, class Schedule, class Sink>
[[VELCVX_AVX2, gnu::always_inline]] inline bool skewedPass(Schedule& schedule,
                                                           CascadeState (&states)[kChannels],
                                                           const GainedBlock& x, Sink& sink) {
  if (!inFastStateBound(states[0]) || !inFastStateBound(states[1])) return false;
  PassState p;
  p.taps = schedule.initial();
  p.newer = _mm256_set_epi64x(states[1].w1[1], states[0].w1[1], states[1].w1[0], states[0].w1[0]);
  p.older = _mm256_set_epi64x(states[1].w2[1], states[0].w2[1], states[1].w2[0], states[0].w2[0]);
  p.heldEven = _mm256_setzero_si256();
  p.heldOdd = _mm256_setzero_si256();
  p.bounds = _mm256_setzero_si256();

  // Iterations 0 and 1: section 0 on frames 0 and 1, section 1 waits.
  schedule.at(0, p.taps);
  skewedStep<kLinked, Advance::kSection0>(p.taps, p.newer, p.older, p.heldEven, inputTerms(x, 0),
                                          p.bounds);
  schedule.at(1, p.taps);
  skewedStep<kLinked, Advance::kSection0>(p.taps, p.older, p.newer, p.heldOdd, inputTerms(x, 1),
                                          p.bounds);
  int32_t n = kLag;
  for (; n < kBlockFrames - kLag; n += 4) {
    if (schedule.changesBefore(n + 4)) [[unlikely]] {
      skewedGroup<kLinked, Advance::kBoth, true>(p, schedule, x, n, sink);
    } else {
      skewedGroup<kLinked, Advance::kBoth, false>(p, schedule, x, n, sink);
    }
  }
  // The last two frames, then section 1 alone on them.
  skewedGroup<kLinked, Advance::kSection1, true>(p, schedule, x, n, sink);

  // Bits 26..31 of the low 32 bits of each lane: zero while within the bound.
  if (!_mm256_testz_si256(p.bounds, _mm256_set1_epi64x(0xFC000000))) [[unlikely]] return false;
  alignas(32) int64_t w1[4];
  alignas(32) int64_t w2[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w1), p.newer);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w2), p.older);
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int j = 0; j < kSectionCount; ++j) {
      states[ch].w1[j] = fixed::truncateToInt32(w1[2 * j + ch]);
      states[ch].w2[j] = fixed::truncateToInt32(w2[2 * j + ch]);
    }
  }
  return true;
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

// The detector's sink: the smallest and largest output of each channel
// (32-bit elements 4 and 6; the others carry no meaning).
struct PeakSink {
  __m256i smallest;
  __m256i largest;

  [[VELCVX_AVX2]] PeakSink() : smallest(_mm256_setzero_si256()), largest(_mm256_setzero_si256()) {}

  [[VELCVX_AVX2, gnu::always_inline]] void pair(int, int32_t, __m256i y0, __m256i y1) {
    smallest = _mm256_min_epi32(smallest, _mm256_min_epi32(y0, y1));
    largest = _mm256_max_epi32(largest, _mm256_max_epi32(y0, y1));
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
    // and 6. The second pair of a group is packed with the first: the high
    // half then holds the group's eight samples in order.
    const __m256i frames = scaled(_mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(y0), _mm256_castsi256_ps(y1), _MM_SHUFFLE(2, 0, 2, 0))));
    if (k == 0) {
      held = frames;
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + kChannels * (f - 2)),
                     _mm256_extracti128_si256(_mm256_packs_epi32(held, frames), 1));
  }
};

template <bool kUnity>
[[VELCVX_AVX2]] bool filterRuns(const FilterTables& tables, const StepRun* runs, int32_t runCount,
                                CascadeState (&states)[kChannels], const GainedBlock& x,
                                int32_t outputGainQ12, int16_t* output) {
  bool linked = true;
  for (int32_t r = 0; r < runCount; ++r) {
    linked = linked && feedbackLinked(tapsForStep(tables, runs[r].step));
  }
  OutputSink<kUnity> sink{_mm256_set1_epi32(outputGainQ12),
                          _mm256_set1_epi32(std::numeric_limits<int32_t>::max() / outputGainQ12),
                          output, _mm256_setzero_si256()};
  RunSchedule schedule{tables, runs, runCount};
  return linked ? skewedPass<true>(schedule, states, x, sink)
                : skewedPass<false>(schedule, states, x, sink);
}

}  // namespace

[[VELCVX_AVX2]] void gainInputAvx2(const int16_t* input, int32_t inputGainQ12, GainedBlock& x) {
  const __m256i gain = _mm256_set1_epi64x(inputGainQ12);
  for (int n = 0; n < kBlockFrames; n += 2) {
    // Two frames, L0 R0 L1 R1: each sample widened to a lane, times the gain
    // (an exact product within 32 bits), times 65536.
    const __m256i samples = _mm256_cvtepi16_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + kChannels * n)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&x[n][0]),
                        _mm256_slli_epi64(_mm256_mul_epi32(samples, gain), 16));
  }
}

[[VELCVX_AVX2]] bool detectPeaksAvx2(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                                     const GainedBlock& x, int32_t (&peak)[kChannels]) {
  FixedSchedule schedule{taps};
  PeakSink sink;
  const bool done = feedbackLinked(taps) ? skewedPass<true>(schedule, states, x, sink)
                                         : skewedPass<false>(schedule, states, x, sink);
  if (!done) return false;
  alignas(32) int32_t smallest[8];
  alignas(32) int32_t largest[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(smallest), sink.smallest);
  _mm256_store_si256(reinterpret_cast<__m256i*>(largest), sink.largest);
  for (int ch = 0; ch < kChannels; ++ch) {
    // The largest magnitude is that of the smallest or of the largest output.
    peak[ch] = std::max(fixed::saturatingAbs(smallest[4 + 2 * ch]), largest[4 + 2 * ch]);
  }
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
