#include "engine/core/sample_conversion_avx2.h"

#include "engine/core/cpu_features.h"  // VELCVX_X86_VECTOR
#include "engine/core/sample_conversion.h"

#if VELCVX_X86_VECTOR
#include <immintrin.h>
#endif

namespace velcvx {

bool wideConversionsSupported() { return VELCVX_X86_VECTOR && cpu::hasAvx2(); }

#if VELCVX_X86_VECTOR

// The SSE2 loops of sample_conversion.h, eight lanes wide: the same
// single-precision steps in the same order (no fused multiply-add: the
// functions are built for AVX2 alone, without FMA).
namespace {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i roundToInt32(__m256 x) {
  const __m256 rounded = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(32768.0f)),
                                       _mm256_or_ps(_mm256_set1_ps(0.5f),
                                                    _mm256_and_ps(x, _mm256_set1_ps(-0.0f))));
  const __m256 limited =
      _mm256_min_ps(_mm256_max_ps(rounded, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvttps_epi32(_mm256_and_ps(limited, _mm256_cmp_ps(x, x, _CMP_ORD_Q)));  // NaN gives 0
}

}  // namespace

[[gnu::target("avx2")]] void floatToInt16SamplesAvx2(const float* in, int16_t* out, int32_t count) {
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i low = roundToInt32(_mm256_loadu_ps(in + i));
    const __m256i high = roundToInt32(_mm256_loadu_ps(in + i + 8));
    // packs works per 128-bit half; the permute puts the four groups of
    // four samples back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  floatToInt16Samples(in + i, out + i, count - i);
}

[[gnu::target("avx2")]] void int16ToFloatSamplesAvx2(const int16_t* in, float* out, int32_t count) {
  const __m256 factor = _mm256_set1_ps(kInt16ToFloatFactor);
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(s), factor));
  }
  int16ToFloatSamples(in + i, out + i, count - i);
}

#else

void floatToInt16SamplesAvx2(const float* in, int16_t* out, int32_t count) {
  floatToInt16Samples(in, out, count);
}

void int16ToFloatSamplesAvx2(const int16_t* in, float* out, int32_t count) {
  int16ToFloatSamples(in, out, count);
}

#endif

}  // namespace velcvx
