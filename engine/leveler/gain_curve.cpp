#include "engine/leveler/gain_curve.h"

#include "engine/fixed_point.h"

#if VELCVX_LEVELER_SSE41
#include <smmintrin.h>
#endif

namespace velcvx::leveler {

bool gainCurveSse41Supported() {
#if VELCVX_LEVELER_SSE41
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

void applyGainCurvePortable(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                            int32_t frames) {
  for (int32_t f = 0; f < frames; ++f) {
    const int64_t gain = gainsQ28[f];
    output[2 * f] = fixed::saturateToInt16((input[2 * f] * gain) >> 28);
    output[2 * f + 1] = fixed::saturateToInt16((input[2 * f + 1] * gain) >> 28);
  }
}

#if VELCVX_LEVELER_SSE41

// Two frames per step. pmuldq forms the signed 64-bit product of the low 32
// bits of each 64-bit lane. A 16-bit sample times a 32-bit gain is below 2^46
// in magnitude, so bits 28..59 of the product (its low 32 bits after a
// logical shift by 28) are exactly the floored product >> 28 as a 32-bit
// value, and packs_epi32 saturates that to 16 bits as saturateToInt16 does.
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

#else

void applyGainCurveSse41(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                         int32_t frames) {
  applyGainCurvePortable(input, output, gainsQ28, frames);
}

#endif

}  // namespace velcvx::leveler
