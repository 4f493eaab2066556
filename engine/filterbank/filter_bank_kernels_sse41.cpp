// The SSE4.1 fast passes: both channels in one register, the left channel
// in the low 64-bit lane and the right in the high one, one frame at a time. The arithmetic is the
// scalar fast form's (filter_bank_kernels.cpp), lane by lane: pmuldq forms
// the signed 64-bit product of the low 32 bits of each lane, and each w and
// output is taken as the low 32 bits of its sum shifted right by 28 (bits 28
// to 59 of the sum), which is its value while the sums are exact. The upper
// 32 bits of those lanes are never used as operands. While every w stays
// within the bound, every sum is exact (same bound, same argument).
#include "engine/filterbank/filter_bank_kernels.h"

#if VELCVX_X86_VECTOR

#include <smmintrin.h>

#include <algorithm>
#include <cstdint>

#include "engine/core/fixed_point.h"

#define VELCVX_SSE41 gnu::target("sse4.1")

namespace velcvx::filterbank_kernels {
namespace {

// A Q28 sum of each lane back in sample units: its low 32 bits become bits
// 28..59 of the sum, which is sum >> 28 while the sum is exact.
[[VELCVX_SSE41]] inline __m128i q28ToSampleLanes(__m128i sumQ28) {
  return _mm_srli_epi64(sumQ28, 28);
}

// A product with a Q12 gain back in sample units, the same way (bits 12..43).
[[VELCVX_SSE41]] inline __m128i q12ToSampleLanes(__m128i productQ12) {
  return _mm_srli_epi64(productQ12, 12);
}

// One coefficient in the low 32 bits of both lanes.
[[VELCVX_SSE41]] inline __m128i broadcastTap(int64_t c) {
  return _mm_set1_epi64x(static_cast<int64_t>(static_cast<uint32_t>(c)));
}

struct VectorTaps {
  __m128i negA1, negA2, b0, b1, b2;
};

struct VectorCascadeTaps {
  VectorTaps section[kSectionCount];
};

[[VELCVX_SSE41]] inline VectorCascadeTaps toVector(const CascadeTaps& taps) {
  VectorCascadeTaps v;
  for (int j = 0; j < kSectionCount; ++j) {
    const SectionTaps& c = taps.section[j];
    v.section[j] = {broadcastTap(c.negA1), broadcastTap(c.negA2), broadcastTap(c.b0),
                    broadcastTap(c.b1), broadcastTap(c.b2)};
  }
  return v;
}

// The w values of one section of both channels: left in the low lane, right
// in the high one (low 32 bits of each).
[[VELCVX_SSE41]] inline __m128i stateLanes(int32_t left, int32_t right) {
  return _mm_set_epi64x(right, left);
}

// Both channels' input terms of frame n (Q28).
[[VELCVX_SSE41]] inline __m128i inputTerms(const GainedBlock& x, int32_t n) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(&x[n][0]));
}

// One frame of both channels through the two sections (the scalar
// fastCascadeStep, lane by lane): the new w of each section replaces
// `older`; each new w, biased by 2^25 in 32 bits, is ORed into `bounds`
// (within the bound while its bits 26..31 are zero). xQ28 holds section 0's
// input terms. Returns the outputs in the low 32 bits of the lanes.
template <bool kLinked>
[[VELCVX_SSE41, gnu::always_inline]] inline __m128i vectorStep(const VectorCascadeTaps& taps,
                                                               __m128i newerA, __m128i& olderA,
                                                               __m128i newerB, __m128i& olderB,
                                                               __m128i xQ28, __m128i& bounds) {
  const __m128i kIntegerMask = _mm_set1_epi64x(static_cast<int64_t>(~uint64_t{0} << 28));
  const __m128i kBias = _mm_set1_epi64x(int64_t{1} << kFastStateBits);
  const VectorTaps& p = taps.section[0];
  const VectorTaps& q = taps.section[1];

  const __m128i a1w1a = _mm_mul_epi32(p.negA1, newerA);
  const __m128i sw0 = _mm_add_epi64(_mm_add_epi64(xQ28, _mm_mul_epi32(p.negA2, olderA)), a1w1a);
  const __m128i w0 = q28ToSampleLanes(sw0);
  const __m128i partial0 = _mm_add_epi64(_mm_mul_epi32(p.b0, w0), _mm_mul_epi32(p.b2, olderA));
  const __m128i sy0 = kLinked ? _mm_sub_epi64(partial0, a1w1a)
                              : _mm_add_epi64(partial0, _mm_mul_epi32(p.b1, newerA));

  const __m128i a1w1b = _mm_mul_epi32(q.negA1, newerB);
  const __m128i sw1 = _mm_add_epi64(_mm_add_epi64(_mm_and_si128(sy0, kIntegerMask),
                                                  _mm_mul_epi32(q.negA2, olderB)),
                                    a1w1b);
  const __m128i w1 = q28ToSampleLanes(sw1);
  const __m128i partial1 = _mm_add_epi64(_mm_mul_epi32(q.b0, w1), _mm_mul_epi32(q.b2, olderB));
  const __m128i sy1 = kLinked ? _mm_sub_epi64(partial1, a1w1b)
                              : _mm_add_epi64(partial1, _mm_mul_epi32(q.b1, newerB));

  bounds = _mm_or_si128(bounds, _mm_or_si128(_mm_add_epi32(w0, kBias), _mm_add_epi32(w1, kBias)));
  olderA = w0;
  olderB = w1;
  return q28ToSampleLanes(sy1);
}

// Runs frames [begin, end) through both cascades: sink(n, y) receives each
// frame's outputs (low 32 bits of the lanes). Returns true, with `states`
// advanced, when every w stayed within the bound.
template <bool kLinked, class Sink>
[[VELCVX_SSE41, gnu::always_inline]] inline bool vectorPass(const CascadeTaps& scalarTaps,
                                                            CascadeState (&states)[kChannels],
                                                            const GainedBlock& x, int32_t begin,
                                                            int32_t end, Sink& sink) {
  if (!inFastStateBound(states[0]) || !inFastStateBound(states[1])) return false;
  const VectorCascadeTaps taps = toVector(scalarTaps);
  __m128i newerA = stateLanes(states[0].w1[0], states[1].w1[0]);
  __m128i olderA = stateLanes(states[0].w2[0], states[1].w2[0]);
  __m128i newerB = stateLanes(states[0].w1[1], states[1].w1[1]);
  __m128i olderB = stateLanes(states[0].w2[1], states[1].w2[1]);
  __m128i bounds = _mm_setzero_si128();
  int32_t n = begin;
  for (; n + 1 < end; n += 2) {
    sink.first(n, vectorStep<kLinked>(taps, newerA, olderA, newerB, olderB, inputTerms(x, n),
                                      bounds));
    sink.second(n + 1, vectorStep<kLinked>(taps, olderA, newerA, olderB, newerB,
                                           inputTerms(x, n + 1), bounds));
  }
  if (n < end) {
    sink.first(n, vectorStep<kLinked>(taps, newerA, olderA, newerB, olderB, inputTerms(x, n),
                                      bounds));
    std::swap(newerA, olderA);
    std::swap(newerB, olderB);
  }
  // Bits 26..31 of the low 32 bits of each lane: zero while within the bound.
  const __m128i kOutside = _mm_set1_epi64x(0xFC000000);
  if (!_mm_testz_si128(bounds, kOutside)) [[unlikely]] return false;
  for (int ch = 0; ch < kChannels; ++ch) {
    const int lane = 2 * ch;  // 32-bit element holding the channel's low half
    const auto word = [lane](__m128i v) {
      alignas(16) int32_t e[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(e), v);
      return e[lane];
    };
    states[ch] = {{word(newerA), word(newerB)}, {word(olderA), word(olderB)}};
  }
  return true;
}

// The detector's sink: the smallest and largest output of each channel
// (32-bit elements 0 and 2; elements 1 and 3 carry no meaning).
struct PeakSink {
  __m128i smallest = _mm_setzero_si128();
  __m128i largest = _mm_setzero_si128();

  [[VELCVX_SSE41, gnu::always_inline]] void first(int32_t, __m128i y) { take(y); }
  [[VELCVX_SSE41, gnu::always_inline]] void second(int32_t, __m128i y) { take(y); }
  [[VELCVX_SSE41, gnu::always_inline]] void take(__m128i y) {
    smallest = _mm_min_epi32(smallest, y);
    largest = _mm_max_epi32(largest, y);
  }
};

// The main pass's sink: the output gain, then saturation to 16 bits, both
// frames of a pair written together as four interleaved samples. Since the
// gain (1..40960) is positive, limiting the output to +/-2^27 first changes
// no saturated result (2^27 times any gain, >> 12, is beyond 16 bits) and
// keeps the product below 2^43, so its bits 12..43 are (y * gain) >> 12. At
// unity (kUnity, gain 4096) that is y itself and no product is formed.
template <bool kUnity>
struct OutputSink {
  __m128i gain;
  int16_t* output;
  __m128i held = _mm_setzero_si128();

  [[VELCVX_SSE41, gnu::always_inline]] __m128i scaled(__m128i y) const {
    if constexpr (kUnity) return y;
    const __m128i limited =
        _mm_max_epi32(_mm_min_epi32(y, _mm_set1_epi32(1 << 27)), _mm_set1_epi32(-(1 << 27)));
    return q12ToSampleLanes(_mm_mul_epi32(limited, gain));
  }
  [[VELCVX_SSE41, gnu::always_inline]] void first(int32_t, __m128i y) { held = scaled(y); }
  [[VELCVX_SSE41, gnu::always_inline]] void second(int32_t n, __m128i y) {
    // [left n, right n, left n + 1, right n + 1] from elements 0 and 2.
    const __m128i frames = _mm_castps_si128(_mm_shuffle_ps(
        _mm_castsi128_ps(held), _mm_castsi128_ps(scaled(y)), _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output + kChannels * (n - 1)),
                     _mm_packs_epi32(frames, frames));
  }
};

}  // namespace

[[VELCVX_SSE41]] void gainInputSse41(const int16_t* input, int32_t inputGainQ12, GainedBlock& x) {
  const __m128i gain = _mm_set1_epi64x(inputGainQ12);
  for (int n = 0; n < kBlockFrames; n += 2) {
    // Two frames, L0 R0 L1 R1: each sample widened to a lane, times the gain
    // (an exact product within 32 bits), times 65536.
    const __m128i frames = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + kChannels * n));
    const __m128i first = _mm_mul_epi32(_mm_cvtepi16_epi64(frames), gain);
    const __m128i second = _mm_mul_epi32(_mm_cvtepi16_epi64(_mm_srli_epi64(frames, 32)), gain);
    _mm_store_si128(reinterpret_cast<__m128i*>(&x[n][0]), _mm_slli_epi64(first, 16));
    _mm_store_si128(reinterpret_cast<__m128i*>(&x[n + 1][0]), _mm_slli_epi64(second, 16));
  }
}

[[VELCVX_SSE41]] bool detectPeaksSse41(const CascadeTaps& taps,
                                       CascadeState (&states)[kChannels], const GainedBlock& x,
                                       int32_t (&peak)[kChannels]) {
  PeakSink sink;
  const bool done = feedbackLinked(taps)
                        ? vectorPass<true>(taps, states, x, 0, kBlockFrames, sink)
                        : vectorPass<false>(taps, states, x, 0, kBlockFrames, sink);
  if (!done) return false;
  alignas(16) int32_t smallest[4];
  alignas(16) int32_t largest[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(smallest), sink.smallest);
  _mm_store_si128(reinterpret_cast<__m128i*>(largest), sink.largest);
  for (int ch = 0; ch < kChannels; ++ch) {
    // The largest magnitude is that of the smallest or of the largest output.
    peak[ch] = std::max(fixed::saturatingAbs(smallest[2 * ch]), largest[2 * ch]);
  }
  return true;
}

namespace {

// The main pass over frames [begin, end), all at one step, on `states`.
template <bool kUnity>
[[VELCVX_SSE41]] bool filterFrames(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                                   const GainedBlock& x, int32_t outputGainQ12, int16_t* output,
                                   int32_t begin, int32_t end) {
  OutputSink<kUnity> sink{_mm_set1_epi64x(outputGainQ12), output};
  const bool done = feedbackLinked(taps) ? vectorPass<true>(taps, states, x, begin, end, sink)
                                         : vectorPass<false>(taps, states, x, begin, end, sink);
  if (done && (end - begin) % 2 != 0) {
    // The odd last frame is held in the sink: write its two samples (16-bit
    // elements 0 and 2 after the pack).
    alignas(16) int16_t packed[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(packed), _mm_packs_epi32(sink.held, sink.held));
    output[kChannels * (end - 1)] = packed[0];
    output[kChannels * (end - 1) + 1] = packed[2];
  }
  return done;
}

template <bool kUnity>
[[VELCVX_SSE41]] bool filterRuns(const FilterTables& tables, const StepRun* runs,
                                 int32_t runCount, CascadeState (&states)[kChannels],
                                 const GainedBlock& x, int32_t outputGainQ12, int16_t* output) {
  CascadeState working[kChannels] = {states[0], states[1]};
  for (int32_t r = 0; r < runCount; ++r) {
    if (!filterFrames<kUnity>(tapsForStep(tables, runs[r].step), working, x, outputGainQ12,
                              output, runs[r].begin, runEnd(runs, runCount, r))) {
      return false;
    }
  }
  states[0] = working[0];
  states[1] = working[1];
  return true;
}

}  // namespace

[[VELCVX_SSE41]] bool filterBlockSse41(const FilterTables& tables, const StepRun* runs,
                                       int32_t runCount, CascadeState (&states)[kChannels],
                                       const GainedBlock& x, int32_t outputGainQ12,
                                       int16_t* output) {
  return outputGainQ12 == fixed::kUnityQ12
             ? filterRuns<true>(tables, runs, runCount, states, x, outputGainQ12, output)
             : filterRuns<false>(tables, runs, runCount, states, x, outputGainQ12, output);
}

}  // namespace velcvx::filterbank_kernels

#endif
