// Conversions between the host's float samples (full scale +/-1.0) and the
// engine's signed 16-bit samples (full scale 32768), used at the engine's
// edges. Both are computed in single precision exactly as written below; the
// engine's output must be bit-exact, so neither may be "improved" (no double
// intermediates, no lrintf, no fused multiply-add).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velcvx {

// Float to 16-bit: v = x * 32768 in single precision, then v + 0.5 (x >= 0)
// or v - 0.5 (x < 0), also in single precision, truncated toward zero. This
// rounds half away from zero and saturates at both ends: +inf gives 32767,
// -inf gives -32768 and a NaN gives 0. Note that the single-precision sum is
// itself rounded: the float just below 1/65536 (bits 0x377FFFFF) gives 1.
//
// Written without branches, so that a loop over samples vectorises: the
// 0.5 takes the sign of x (v + -0.5 is exactly v - 0.5, and for -0.0 both
// forms give 0), the rounded value is clamped to -32768..32767 before the
// truncation (the same result as saturating after it), and a NaN is
// selected away before it reaches the conversion.
constexpr int16_t floatToInt16(float x) {
  constexpr uint32_t kSignBit = 0x80000000u;
  constexpr uint32_t kHalfBits = 0x3F000000u;  // 0.5f
  const float half = std::bit_cast<float>(kHalfBits | (std::bit_cast<uint32_t>(x) & kSignBit));
  const float rounded = x * 32768.0f + half;
  const float limited = std::min(std::max(rounded, -32768.0f), 32767.0f);
  const float value = x != x ? 0.0f : limited;  // NaN gives 0
  return static_cast<int16_t>(static_cast<int32_t>(value));  // truncates toward zero
}

// The output factor: the single-precision value nearest to 3.05176e-5, which
// is slightly larger than 2^-15, so full scale comes back marginally above
// +/-1.0 in magnitude (-32768 gives -1.0000007).
inline constexpr float kInt16ToFloatFactor = std::bit_cast<float>(uint32_t{0x38000006});

// 16-bit to float: s * kInt16ToFloatFactor, one single-precision product.
constexpr float int16ToFloat(int16_t s) { return static_cast<float>(s) * kInt16ToFloatFactor; }

// The two conversions over `count` consecutive samples, in order, as the
// engine's edges run them; the buffers must not overlap. Where SSE2 is there
// (every x86-64 CPU), eight samples at a time go through the same
// single-precision steps lane by lane: for floatToInt16 the signed 0.5, the
// clamp, the NaN select (an unordered compare) and the truncating
// conversion; for int16ToFloat the exact widening and the one product. The
// rest, and other targets, run the plain loops (which compilers vectorise).
inline void floatToInt16Samples(const float* in, int16_t* out, int32_t count) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 lowest = _mm_set1_ps(-32768.0f);
  const __m128 highest = _mm_set1_ps(32767.0f);
  const auto convert = [&](__m128 x) {
    const __m128 rounded = _mm_add_ps(_mm_mul_ps(x, scale), _mm_or_ps(half, _mm_and_ps(x, signBit)));
    const __m128 limited = _mm_min_ps(_mm_max_ps(rounded, lowest), highest);
    return _mm_cvttps_epi32(_mm_and_ps(limited, _mm_cmpord_ps(x, x)));  // NaN gives 0
  };
  for (; i + 8 <= count; i += 8) {
    const __m128i low = convert(_mm_loadu_ps(in + i));
    const __m128i high = convert(_mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(low, high));
  }
#endif
  for (; i < count; ++i) out[i] = floatToInt16(in[i]);
}

inline void int16ToFloatSamples(const int16_t* in, float* out, int32_t count) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 factor = _mm_set1_ps(kInt16ToFloatFactor);
  for (; i + 8 <= count; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), factor));
    _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), factor));
  }
#endif
  for (; i < count; ++i) out[i] = int16ToFloat(in[i]);
}

static_assert(kInt16ToFloatFactor == 3.05176e-5f);
static_assert(floatToInt16(1.0f) == 32767);
static_assert(floatToInt16(-1.0f) == -32768);
static_assert(floatToInt16(0.5f) == 16384);
static_assert(floatToInt16(std::bit_cast<float>(uint32_t{0x377FFFFF})) == 1);

}  // namespace velcvx
