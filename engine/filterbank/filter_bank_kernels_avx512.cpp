// The AVX-512 form of the side-by-side pass: the detector and the main pass
// at one step each, both channels and both sections, all eight biquads in
// the eight 64-bit lanes of one register:
//
//   [detector s0 L, detector s0 R, main s0 L, main s0 R,
//    detector s1 L, detector s1 R, main s1 L, main s1 R]
//
// Section 1 runs kLag frames behind section 0: iteration i runs section 0 on
// frame i and section 1 on frame i - kLag, its input term section 0's output
// of iteration i - kLag, moved from the low half of the register to the high
// half. The lag keeps that move off the path from one w to the next, so an
// iteration is one chain of multiply, add and shift for all eight lanes,
// and four multiplies (five where b1 is not -(-a1)). The first kLag
// iterations advance section 0 only (section 1's frames there belong to the
// block before); kLag more after the last frame advance section 1 only.
// With kLag = 4 a group of four iterations covers four frames, and its
// outputs (section 1's lanes) are those of the four frames before.
//
// The arithmetic is the scalar fast form's (filter_bank_kernels.cpp), lane
// by lane, as in the AVX2 kernels: vpmuldq forms the signed 64-bit product
// of the low 32 bits of each lane, each w and output is taken as bits 28..59
// of its sum, and while every w stays within the bound every sum is exact
// (same bound, same argument). The 32 registers hold the whole pass (taps,
// state, the lagged input terms and the sinks), so nothing is spilled to
// the stack: that also keeps mingw-w64 GCC, which cannot realign the stack
// for wide spills, out of trouble.
#include "engine/filterbank/filter_bank_kernels.h"

#if VELCVX_X86_VECTOR

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/core/fixed_point.h"
#include "engine/core/vector_intrinsics.h"

#define VELCVX_AVX512 gnu::target("avx512f,avx512vl,avx512bw,avx512dq")

namespace velcvx::filterbank_kernels {
namespace {

constexpr int kLag = 4;           // iterations section 1 runs behind section 0
constexpr int kGroupFrames = 4;   // frames of one group of iterations
static_assert(kLag == kGroupFrames, "a group's outputs are the frames of the group before");
static_assert(kBlockFrames % kGroupFrames == 0);

// Lane masks (one bit per 64-bit lane).
constexpr __mmask8 kSection0Lanes = 0x0F;
constexpr __mmask8 kSection1Lanes = 0xF0;
constexpr __mmask8 kDetectorLanes = 0x33;
constexpr __mmask8 kMainLanes = 0xCC;

// Which lanes a group of iterations advances.
enum class Advance { kBoth, kSection0, kSection1 };

// One coefficient per lane, in the low 32 bits (Q28).
struct LaneTaps {
  __m512i negA1, negA2, b0, b1, b2;
};

// The lanes of one coefficient: lane order as above.
[[VELCVX_AVX512]] inline __m512i tapLanes(int64_t d0, int64_t m0, int64_t d1, int64_t m1) {
  return _mm512_set_epi64(m1, m1, d1, d1, m0, m0, d0, d0);
}

[[VELCVX_AVX512]] inline LaneTaps toLanes(const CascadeTaps& detector, const CascadeTaps& main) {
  const SectionTaps& d0 = detector.section[0];
  const SectionTaps& d1 = detector.section[1];
  const SectionTaps& m0 = main.section[0];
  const SectionTaps& m1 = main.section[1];
  return {tapLanes(d0.negA1, m0.negA1, d1.negA1, m1.negA1),
          tapLanes(d0.negA2, m0.negA2, d1.negA2, m1.negA2),
          tapLanes(d0.b0, m0.b0, d1.b0, m1.b0), tapLanes(d0.b1, m0.b1, d1.b1, m1.b1),
          tapLanes(d0.b2, m0.b2, d1.b2, m1.b2)};
}

// One state word (w1 or w2) of every lane.
[[VELCVX_AVX512]] inline __m512i stateLanes(const CascadeState (&detector)[kChannels],
                                            const CascadeState (&main)[kChannels],
                                            int32_t const (CascadeState::*word)[kSectionCount]) {
  const auto at = [word](const CascadeState& s, int j) { return int64_t{(s.*word)[j]}; };
  return _mm512_set_epi64(at(main[1], 1), at(main[0], 1), at(detector[1], 1),
                          at(detector[0], 1), at(main[1], 0), at(main[0], 0),
                          at(detector[1], 0), at(detector[0], 0));
}

// Keeps the compiler from regrouping a sum across this point: the sum of
// the early terms is finished first, so that the newest product joins last.
[[VELCVX_AVX512, gnu::always_inline]] inline __m512i sumSoFar(__m512i v) {
  asm("" : "+v"(v));
  return v;
}

// The output of each lane in sample units: bits 28..59 of its Q28 sum, in
// the low 32 bits.
[[VELCVX_AVX512, gnu::always_inline]] inline __m512i q28ToSampleLanes(__m512i sumQ28) {
  return _mm512_srli_epi64(sumQ28, 28);
}

// Section 0's input terms (Q28) of four frames, [L, R] of each in turn,
// read from a gained block.
struct GainedTerms {
  const GainedBlock& x;
  [[VELCVX_AVX512, gnu::always_inline]] __m512i four(int32_t n) const {
    return _mm512_loadu_si512(&x[n][0]);
  }
};

// The same terms formed from the samples as gainInputAvx2 forms them: at
// unity input gain sample * 2^28, otherwise sample * gain * 65536 (an exact
// product within 32 bits, times 65536).
template <bool kUnityInput>
struct SampleTerms {
  const int16_t* input;
  __m512i gain;  // the input gain (Q12) in every lane
  [[VELCVX_AVX512, gnu::always_inline]] __m512i four(int32_t n) const {
    const __m512i samples =
        _mm512_cvtepi16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + kChannels * n)));
    return kUnityInput ? _mm512_slli_epi64(samples, 28)
                       : _mm512_slli_epi64(_mm512_mul_epi32(samples, gain), 16);
  }
};

// The main pass's output: the output gain, then saturation to 16 bits. At
// unity (kUnity, gain 4096) (y * 4096) >> 12 is y itself and no product is
// formed. Other gains (1..40960) are positive, so limiting y to +/-L, L =
// (2^31 - 1) / gain, first changes no saturated result (L * gain > 2^31 -
// 40960, and that >> 12 is beyond 16 bits) and keeps y * gain within 32
// bits, where the 32-bit product and an arithmetic shift give
// (y * gain) >> 12. The same argument as the AVX2 sink's.
template <bool kUnity>
struct OutputGain {
  __m256i gain;
  __m256i limit;
  __m256i negativeLimit;

  [[VELCVX_AVX512]] explicit OutputGain(int32_t gainQ12)
      : gain(_mm256_set1_epi32(gainQ12)),
        limit(_mm256_set1_epi32(std::numeric_limits<int32_t>::max() / gainQ12)),
        negativeLimit(_mm256_set1_epi32(-(std::numeric_limits<int32_t>::max() / gainQ12))) {}

  // Eight outputs (sample units) to eight 16-bit samples.
  [[VELCVX_AVX512, gnu::always_inline]] __m128i samples(__m256i y) const {
    if constexpr (!kUnity) {
      const __m256i limited = _mm256_max_epi32(_mm256_min_epi32(y, limit), negativeLimit);
      y = _mm256_srai_epi32(_mm256_mullo_epi32(limited, gain), 12);
    }
    return _mm256_cvtsepi32_epi16(y);
  }
};

// The whole pass's registers.
template <bool kLinked>
struct EightLanes {
  LaneTaps taps;
  __m512i newer;  // w[n-1] of each lane's own frame
  __m512i older;  // w[n-2]
  // held[k]: section 0's output sums of iteration k of the last group, with
  // their fraction bits cleared (y0 * 2^28): section 1's input terms of
  // iteration k of this group.
  __m512i held[kGroupFrames];
  __m512i bounds;  // each new w + 2^25, ORed

  // One group of iterations; xQ28 holds section 0's input terms of its four
  // frames. y[k] receives the output sums of iteration k.
  template <Advance kAdvance>
  [[VELCVX_AVX512, gnu::always_inline]] void group(__m512i xQ28, __m512i (&y)[kGroupFrames]) {
    iteration<kAdvance, 0>(xQ28, y);
    iteration<kAdvance, 1>(xQ28, y);
    iteration<kAdvance, 2>(xQ28, y);
    iteration<kAdvance, 3>(xQ28, y);
  }

  template <Advance kAdvance, int k>
  [[VELCVX_AVX512, gnu::always_inline]] void iteration(__m512i xQ28, __m512i (&y)[kGroupFrames]) {
    const __m512i integerMask = _mm512_set1_epi64(static_cast<int64_t>(~uint64_t{0} << 28));
    const __m512i bias = _mm512_set1_epi64(int64_t{1} << kFastStateBits);
    // Section 0: frame k's [L, R] for both cascades. Section 1: the low half
    // of held[k].
    const __m512i input = _mm512_shuffle_i64x2(xQ28, held[k], k | k << 2 | 0 << 4 | 1 << 6);
    const __m512i a1w1 = _mm512_mul_epi32(taps.negA1, newer);
    const __m512i early = sumSoFar(_mm512_add_epi64(input, _mm512_mul_epi32(taps.negA2, older)));
    __m512i w = _mm512_srli_epi64(_mm512_add_epi64(early, a1w1), 28);
    const __m512i b2w2 = _mm512_mul_epi32(taps.b2, older);
    const __m512i feedForward = kLinked ? _mm512_sub_epi64(b2w2, a1w1)
                                        : _mm512_add_epi64(b2w2, _mm512_mul_epi32(taps.b1, newer));
    const __m512i sum = _mm512_add_epi64(_mm512_mul_epi32(taps.b0, w), feedForward);
    // Lanes that do not advance keep their w values.
    __m512i nextOlder = newer;
    if constexpr (kAdvance == Advance::kSection0) {
      w = _mm512_mask_mov_epi64(newer, kSection0Lanes, w);
      nextOlder = _mm512_mask_mov_epi64(older, kSection0Lanes, newer);
    } else if constexpr (kAdvance == Advance::kSection1) {
      w = _mm512_mask_mov_epi64(newer, kSection1Lanes, w);
      nextOlder = _mm512_mask_mov_epi64(older, kSection1Lanes, newer);
    }
    // w + 2^25 in the low 32 bits: its bits 26..31 are zero while w lies
    // within the bound.
    bounds = _mm512_or_si512(bounds, _mm512_add_epi32(w, bias));
    older = nextOlder;
    newer = w;
    held[k] = _mm512_and_si512(sum, integerMask);
    y[k] = sum;
  }

  // Whether the lanes `lanes` stayed within the bound.
  [[VELCVX_AVX512]] bool inBound(__mmask8 lanes) const {
    return (_mm512_test_epi64_mask(bounds, _mm512_set1_epi64(0xFC000000)) & lanes) == 0;
  }

  // The detector's (kMain false) or the main pass's new states.
  template <bool kMain>
  [[VELCVX_AVX512]] void store(CascadeState (&states)[kChannels]) const {
    int64_t w1[8];
    int64_t w2[8];
    _mm512_storeu_si512(w1, newer);
    _mm512_storeu_si512(w2, older);
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int j = 0; j < kSectionCount; ++j) {
        const int lane = 4 * j + (kMain ? 2 : 0) + ch;
        states[ch].w1[j] = fixed::truncateToInt32(w1[lane]);
        states[ch].w2[j] = fixed::truncateToInt32(w2[lane]);
      }
    }
  }
};

// The outputs of a group's four frames (section 1's lanes of its output
// sums) as 32-bit values: the main pass's [L, R] of each frame in the low
// eight elements, the detector's in the high eight.
[[VELCVX_AVX512, gnu::always_inline]] inline __m512i groupOutputs(const __m512i (&y)[kGroupFrames],
                                                                  __m512i order) {
  // [main f, detector f, main f + 1, detector f + 1]: 128-bit pieces 3 and 2
  // of each frame's sums.
  constexpr int kPieces = 3 | 2 << 2 | 3 << 4 | 2 << 6;
  const __m512i first = q28ToSampleLanes(_mm512_shuffle_i64x2(y[0], y[1], kPieces));
  const __m512i second = q28ToSampleLanes(_mm512_shuffle_i64x2(y[2], y[3], kPieces));
  return _mm512_permutex2var_epi32(first, order, second);
}

// The element order groupOutputs gathers: the low 32 bits of the main
// pass's lanes of all four frames, then the detector's.
[[VELCVX_AVX512]] inline __m512i groupOrder() {
  // Elements 0..15 are the first register's, 16..31 the second's; each
  // 128-bit piece is [L low, L high, R low, R high].
  return _mm512_set_epi32(30, 28, 22, 20, 14, 12, 6, 4, 26, 24, 18, 16, 10, 8, 2, 0);
}

// The sinks of both passes: the smallest and largest output of every
// element (the detector's in the high eight) and the main pass's samples.
template <bool kUnity>
struct GroupSink {
  OutputGain<kUnity> gain;
  __m512i order;
  int16_t* output;
  __m512i smallest;
  __m512i largest;

  [[VELCVX_AVX512]] GroupSink(int32_t outputGainQ12, int16_t* out)
      : gain(outputGainQ12),
        order(groupOrder()),
        output(out),
        smallest(_mm512_setzero_si512()),
        largest(_mm512_setzero_si512()) {}

  // The outputs of the four frames before frame n.
  [[VELCVX_AVX512, gnu::always_inline]] void take(const __m512i (&y)[kGroupFrames], int32_t n) {
    const __m512i outputs = groupOutputs(y, order);
    smallest = _mm512_min_epi32(smallest, outputs);
    largest = _mm512_max_epi32(largest, outputs);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + kChannels * (n - kGroupFrames)),
                     gain.samples(_mm512_castsi512_si256(outputs)));
  }
};

// The detector (lanes 0, 1, 4, 5) and the main pass at one step (lanes 2, 3,
// 6, 7) over the whole block.
template <bool kLinked, bool kUnity, class Terms>
[[VELCVX_AVX512]] PassResults sideBySide(const CascadeTaps& detectorTaps,
                                         CascadeState (&detectorStates)[kChannels],
                                         const CascadeTaps& mainTaps,
                                         CascadeState (&mainStates)[kChannels], const Terms& x,
                                         int32_t outputGainQ12, int16_t* output,
                                         int32_t (&peak)[kChannels]) {
  EightLanes<kLinked> lanes{toLanes(detectorTaps, mainTaps),
                            stateLanes(detectorStates, mainStates, &CascadeState::w1),
                            stateLanes(detectorStates, mainStates, &CascadeState::w2),
                            {_mm512_setzero_si512(), _mm512_setzero_si512(),
                             _mm512_setzero_si512(), _mm512_setzero_si512()},
                            _mm512_setzero_si512()};
  GroupSink<kUnity> sink(outputGainQ12, output);
  __m512i y[kGroupFrames];
  lanes.template group<Advance::kSection0>(x.four(0), y);
  int32_t n = kGroupFrames;
  for (; n < kBlockFrames; n += kGroupFrames) {
    lanes.template group<Advance::kBoth>(x.four(n), y);
    sink.take(y, n);
  }
  lanes.template group<Advance::kSection1>(_mm512_setzero_si512(), y);
  sink.take(y, n);

  const PassResults results{
      inFastStateBound(detectorStates[0]) && inFastStateBound(detectorStates[1]) &&
          lanes.inBound(kDetectorLanes),
      inFastStateBound(mainStates[0]) && inFastStateBound(mainStates[1]) &&
          lanes.inBound(kMainLanes)};
  if (results.detector) {
    lanes.template store<false>(detectorStates);
    int32_t least[16];
    int32_t most[16];
    _mm512_storeu_si512(least, sink.smallest);
    _mm512_storeu_si512(most, sink.largest);
    for (int ch = 0; ch < kChannels; ++ch) {
      // The detector's elements 8 + 2f + ch; the largest magnitude is that
      // of the smallest or of the largest output.
      int32_t low = 0;
      int32_t high = 0;
      for (int f = 0; f < kGroupFrames; ++f) {
        low = std::min(low, least[8 + 2 * f + ch]);
        high = std::max(high, most[8 + 2 * f + ch]);
      }
      peak[ch] = std::max(fixed::saturatingAbs(low), high);
    }
  }
  if (results.main) lanes.template store<true>(mainStates);
  return results;
}

// The side-by-side pass over input terms from `x`, in the form the taps and
// the output gain allow.
template <class Terms>
[[VELCVX_AVX512, gnu::always_inline]] inline PassResults sideBySideOver(
    const CascadeTaps& detectorTaps, CascadeState (&detectorStates)[kChannels],
    const CascadeTaps& mainTaps, CascadeState (&mainStates)[kChannels], const Terms& x,
    int32_t outputGainQ12, int16_t* output, int32_t (&peak)[kChannels]) {
  return inSideBySideForm(detectorTaps, mainTaps, outputGainQ12,
                          [&]<bool kLinked, bool kUnity>() {
                            return sideBySide<kLinked, kUnity, Terms>(
                                detectorTaps, detectorStates, mainTaps, mainStates, x,
                                outputGainQ12, output, peak);
                          });
}

}  // namespace

[[VELCVX_AVX512]] PassResults detectAndFilterAvx512(const CascadeTaps& detectorTaps,
                                                    CascadeState (&detectorStates)[kChannels],
                                                    const CascadeTaps& mainTaps,
                                                    CascadeState (&mainStates)[kChannels],
                                                    const GainedBlock& x, int32_t outputGainQ12,
                                                    int16_t* output, int32_t (&peak)[kChannels]) {
  return sideBySideOver(detectorTaps, detectorStates, mainTaps, mainStates, GainedTerms{x},
                        outputGainQ12, output, peak);
}

[[VELCVX_AVX512]] PassResults gainDetectAndFilterAvx512(const int16_t* input, int32_t inputGainQ12,
                                                        const CascadeTaps& detectorTaps,
                                                        CascadeState (&detectorStates)[kChannels],
                                                        const CascadeTaps& mainTaps,
                                                        CascadeState (&mainStates)[kChannels],
                                                        int32_t outputGainQ12, int16_t* output,
                                                        int32_t (&peak)[kChannels]) {
  const __m512i gain = _mm512_set1_epi64(inputGainQ12);
  if (inputGainQ12 == fixed::kUnityQ12) {
    return sideBySideOver(detectorTaps, detectorStates, mainTaps, mainStates,
                          SampleTerms<true>{input, gain}, outputGainQ12, output, peak);
  }
  return sideBySideOver(detectorTaps, detectorStates, mainTaps, mainStates,
                        SampleTerms<false>{input, gain}, outputGainQ12, output, peak);
}

}  // namespace velcvx::filterbank_kernels

#endif
