#include "engine/core/sample_conversion_avx2.h"

#include "engine/core/cpu_features.h"  // VELCVX_X86_VECTOR
#include "engine/core/sample_conversion.h"
#include "engine/core/vector_intrinsics.h"

namespace velcvx {

bool avx512ConversionsSupported() {
  return VELCVX_X86_VECTOR && cpu::supports(cpu::InstructionSet::avx512);
}

#if VELCVX_X86_VECTOR

#define VELCVX_AVX512 gnu::target("avx512f,avx512vl,avx512bw,avx512dq")

// The SSE2 loops of sample_conversion.h, sixteen lanes wide: the same
// single-precision steps in the same order. The file is built without
// contraction (CMakeLists.txt), so that no multiply and add are fused.
namespace {

[[VELCVX_AVX512, gnu::always_inline]] inline __m512i roundToInt32(__m512 x) {
  const __m512 rounded = _mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(32768.0f)),
                                       _mm512_or_ps(_mm512_set1_ps(0.5f),
                                                    _mm512_and_ps(x, _mm512_set1_ps(-0.0f))));
  const __m512 limited =
      _mm512_min_ps(_mm512_max_ps(rounded, _mm512_set1_ps(-32768.0f)), _mm512_set1_ps(32767.0f));
  // NaN gives 0.
  return _mm512_maskz_cvttps_epi32(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), limited);
}

}  // namespace

[[VELCVX_AVX512]] void floatToInt16SamplesAvx512(const float* in, int16_t* out, int32_t count) {
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    // The values lie within 16 bits already: the truncating narrowing keeps
    // them as they are.
    const __m512i low = roundToInt32(_mm512_loadu_ps(in + i));
    const __m512i high = roundToInt32(_mm512_loadu_ps(in + i + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm512_cvtepi32_epi16(high));
  }
  floatToInt16Samples(in + i, out + i, count - i);
}

[[VELCVX_AVX512]] void int16ToFloatSamplesAvx512(const int16_t* in, float* out, int32_t count) {
  const __m512 factor = _mm512_set1_ps(kInt16ToFloatFactor);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i s =
        _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(s), factor));
  }
  int16ToFloatSamples(in + i, out + i, count - i);
}

#else

void floatToInt16SamplesAvx512(const float* in, int16_t* out, int32_t count) {
  floatToInt16Samples(in, out, count);
}

void int16ToFloatSamplesAvx512(const int16_t* in, float* out, int32_t count) {
  int16ToFloatSamples(in, out, count);
}

#endif

}  // namespace velcvx
