#include "engine/leveler/gain_curve.h"

#include "engine/core/fixed_point.h"
#include "engine/core/vector_intrinsics.h"

namespace velcvx::leveler {

void applyGainCurve(GainCurveKernel kernel, const int16_t* input, int16_t* output,
                    const int32_t* gainsQ28, int32_t frames) {
  switch (kernel) {
    case GainCurveKernel::avx512:  // no wider form: the AVX2 one
    case GainCurveKernel::avx2:
      applyGainCurveAvx2(input, output, gainsQ28, frames);
      return;
    case GainCurveKernel::sse41:
      applyGainCurveSse41(input, output, gainsQ28, frames);
      return;
    case GainCurveKernel::portable:
      break;
  }
  applyGainCurvePortable(input, output, gainsQ28, frames);
}

namespace {

// The curve in wrapping unsigned 32-bit steps (the same bits as the signed
// sum's low 32 bits, and a loop that vectorises).
void fillGainRamp(int32_t startQ28, int32_t stepQ28, int32_t rampFrames, int32_t holdQ28,
                  int32_t* gainsQ28, int32_t frames) {
  uint32_t gain = static_cast<uint32_t>(startQ28);
  for (int32_t k = 0; k < rampFrames; ++k) {
    gainsQ28[k] = static_cast<int32_t>(gain);
    gain += static_cast<uint32_t>(stepQ28);
  }
  for (int32_t k = rampFrames; k < frames; ++k) gainsQ28[k] = holdQ28;
}

}  // namespace

void applyGainRamp(GainCurveKernel kernel, const int16_t* input, int16_t* output, int32_t startQ28,
                   int32_t stepQ28, int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28,
                   int32_t frames) {
  if (kernel == GainCurveKernel::avx512) {
    applyGainRampAvx512(input, output, startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
    return;
  }
  if (kernel == GainCurveKernel::avx2) {
    applyGainRampAvx2(input, output, startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
    return;
  }
  fillGainRamp(startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
  applyGainCurve(kernel, input, output, gainsQ28, frames);
}

void applyGainCurvePortable(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                            int32_t frames) {
  for (int32_t f = 0; f < frames; ++f) {
    const int64_t gain = gainsQ28[f];
    output[2 * f] = fixed::saturateToInt16(fixed::mulQ<28>(input[2 * f], gain));
    output[2 * f + 1] = fixed::saturateToInt16(fixed::mulQ<28>(input[2 * f + 1], gain));
  }
}

#if VELCVX_X86_VECTOR

// pmuldq forms the signed 64-bit product of the low 32 bits of each 64-bit
// lane. A 16-bit sample times a 32-bit gain is below 2^46 in magnitude, so
// bits 28..59 of the product (its low 32 bits after a logical shift by 28)
// are exactly the floored product >> 28 as a 32-bit value, and packs_epi32
// saturates that to 16 bits as saturateToInt16 does.

// Two frames per step.
[[gnu::target("sse4.1")]] void applyGainCurveSse41(const int16_t* input, int16_t* output,
                                                   const int32_t* gainsQ28, int32_t frames) {
  for (int32_t f = 0; f + 1 < frames; f += 2) {
    // L0 R0 L1 R1 as 32-bit values; the two gains in the low halves of the
    // 64-bit lanes: g0 | g1.
    const __m128i samples =
        _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + 2 * f)));
    const __m128i gains =
        _mm_cvtepu32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gainsQ28 + f)));
    const __m128i left = _mm_srli_epi64(_mm_mul_epi32(samples, gains), 28);  // L0 . L1 .
    const __m128i right =
        _mm_srli_epi64(_mm_mul_epi32(_mm_srli_epi64(samples, 32), gains), 28);  // R0 . R1 .
    const __m128i frames2 = _mm_blend_epi16(left, _mm_slli_epi64(right, 32), 0xCC);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output + 2 * f), _mm_packs_epi32(frames2, frames2));
  }
}

// Eight frames per step without moving a sample between 32-bit elements: a
// 32-bit element of the loaded samples holds one frame (L in its low half, R
// in its high half), so shifts give each channel's frames as 32-bit values,
// and pmuldq takes the even frames where they are and the odd frames after a
// 64-bit shift by 32, each against its own gain. The odd frames' results are
// moved into the high halves of the lanes by shifting the product left by 4
// (bits 28..59 to 32..63) instead of right by 28. Then packs_epi32 saturates
// [L0..L3 R0..R3] per 128-bit half and one byte shuffle interleaves them.
// A last group of four frames runs the four-frame form.
namespace {

// The low 32 bits of each frame's product >> 28, frame k in element k.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i scaledFrames(__m256i samples, __m256i gains,
                                                                       __m256i oddGains) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(samples, gains), 28);
  const __m256i odd =
      _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(samples, 32), oddGains), 4);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// Eight frames of interleaved samples from `input` times their gains to
// `output`.
[[gnu::target("avx2"), gnu::always_inline]] inline void gainEightFrames(const int16_t* input,
                                                                       int16_t* output,
                                                                       __m256i gains) {
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input));
  const __m256i oddGains = _mm256_srli_epi64(gains, 32);
  const __m256i left = _mm256_srai_epi32(_mm256_slli_epi32(samples, 16), 16);
  const __m256i right = _mm256_srai_epi32(samples, 16);
  const __m256i packed = _mm256_packs_epi32(scaledFrames(left, gains, oddGains),
                                             scaledFrames(right, gains, oddGains));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(output), _mm256_shuffle_epi8(packed, interleave));
}

}  // namespace

[[gnu::target("avx2")]] void applyGainCurveAvx2(const int16_t* input, int16_t* output,
                                                const int32_t* gainsQ28, int32_t frames) {
  int32_t f = 0;
  for (; f + 7 < frames; f += 8) {
    gainEightFrames(input + 2 * f, output + 2 * f,
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gainsQ28 + f)));
  }
  // Four frames the same way in the four 64-bit lanes.
  for (; f + 3 < frames; f += 4) {
    const __m256i samples =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * f)));
    const __m256i gains =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gainsQ28 + f)));
    const __m256i left = _mm256_srli_epi64(_mm256_mul_epi32(samples, gains), 28);
    const __m256i right =
        _mm256_srli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(samples, 32), gains), 28);
    // L0 R0 L1 R1 | L2 R2 L3 R3 as 32-bit values.
    const __m256i frames4 = _mm256_blend_epi32(left, _mm256_slli_epi64(right, 32), 0xAA);
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(frames4), _mm256_extracti128_si256(frames4, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * f), packed);
  }
}

// Eight frames a step as applyGainCurveAvx2, the gains formed in the
// register: lane k holds start + (f + k) x step, moved on by 8 x step in
// wrapping 32-bit adds (the same bits as the scalar curve), and stored
// into the curve on the way.
[[gnu::target("avx2")]] void applyGainRampAvx2(const int16_t* input, int16_t* output,
                                               int32_t startQ28, int32_t stepQ28,
                                               int32_t rampFrames, int32_t holdQ28,
                                               int32_t* gainsQ28, int32_t frames) {
  if (rampFrames % 8 != 0 || frames % 8 != 0) {
    fillGainRamp(startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
    applyGainCurveAvx2(input, output, gainsQ28, frames);
    return;
  }
  const __m256i step8 = _mm256_set1_epi32(static_cast<int32_t>(8u * static_cast<uint32_t>(stepQ28)));
  __m256i ramp = _mm256_add_epi32(
      _mm256_set1_epi32(startQ28),
      _mm256_mullo_epi32(_mm256_set1_epi32(stepQ28), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256i hold = _mm256_set1_epi32(holdQ28);
  for (int32_t f = 0; f < frames; f += 8) {
    const __m256i gains = f < rampFrames ? ramp : hold;
    ramp = _mm256_add_epi32(ramp, step8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(gainsQ28 + f), gains);
    gainEightFrames(input + 2 * f, output + 2 * f, gains);
  }
}

// Sixteen frames a step as gainEightFrames, in 512-bit registers; the
// gains formed as applyGainRampAvx2 forms them, each lane taking the ramp
// or the hold by its own frame (so that the ramp may end inside a step).
namespace {

#define VELCVX_AVX512 gnu::target("avx512f,avx512vl,avx512bw,avx512dq")

[[VELCVX_AVX512, gnu::always_inline]] inline __m512i scaledFrames(__m512i samples, __m512i gains,
                                                                  __m512i oddGains) {
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(samples, gains), 28);
  const __m512i odd =
      _mm512_slli_epi64(_mm512_mul_epi32(_mm512_srli_epi64(samples, 32), oddGains), 4);
  return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

[[VELCVX_AVX512, gnu::always_inline]] inline void gainSixteenFrames(const int16_t* input,
                                                                    int16_t* output,
                                                                    __m512i gains) {
  const __m512i interleave = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  const __m512i samples = _mm512_loadu_si512(input);
  const __m512i oddGains = _mm512_srli_epi64(gains, 32);
  const __m512i left = _mm512_srai_epi32(_mm512_slli_epi32(samples, 16), 16);
  const __m512i right = _mm512_srai_epi32(samples, 16);
  const __m512i packed = _mm512_packs_epi32(scaledFrames(left, gains, oddGains),
                                             scaledFrames(right, gains, oddGains));
  _mm512_storeu_si512(output, _mm512_shuffle_epi8(packed, interleave));
}

}  // namespace

[[VELCVX_AVX512]] void applyGainRampAvx512(const int16_t* input, int16_t* output,
                                           int32_t startQ28, int32_t stepQ28, int32_t rampFrames,
                                           int32_t holdQ28, int32_t* gainsQ28, int32_t frames) {
  if (frames % 16 != 0) {
    applyGainRampAvx2(input, output, startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
    return;
  }
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step16 =
      _mm512_set1_epi32(static_cast<int32_t>(16u * static_cast<uint32_t>(stepQ28)));
  __m512i ramp = _mm512_add_epi32(_mm512_set1_epi32(startQ28),
                                  _mm512_mullo_epi32(_mm512_set1_epi32(stepQ28), lanes));
  const __m512i hold = _mm512_set1_epi32(holdQ28);
  for (int32_t f = 0; f < frames; f += 16) {
    const __mmask16 ramped =
        _mm512_cmplt_epi32_mask(_mm512_add_epi32(_mm512_set1_epi32(f), lanes),
                                _mm512_set1_epi32(rampFrames));
    const __m512i gains = _mm512_mask_blend_epi32(ramped, hold, ramp);
    ramp = _mm512_add_epi32(ramp, step16);
    _mm512_storeu_si512(gainsQ28 + f, gains);
    gainSixteenFrames(input + 2 * f, output + 2 * f, gains);
  }
}

#else

void applyGainRampAvx512(const int16_t* input, int16_t* output, int32_t startQ28, int32_t stepQ28,
                         int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28, int32_t frames) {
  applyGainRampAvx2(input, output, startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
}

void applyGainRampAvx2(const int16_t* input, int16_t* output, int32_t startQ28, int32_t stepQ28,
                       int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28, int32_t frames) {
  fillGainRamp(startQ28, stepQ28, rampFrames, holdQ28, gainsQ28, frames);
  applyGainCurvePortable(input, output, gainsQ28, frames);
}

void applyGainCurveSse41(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                         int32_t frames) {
  applyGainCurvePortable(input, output, gainsQ28, frames);
}

void applyGainCurveAvx2(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                        int32_t frames) {
  applyGainCurvePortable(input, output, gainsQ28, frames);
}

#endif

}  // namespace velcvx::leveler
