#include "engine/leveler/frame_detector.h"

#if VELCVX_X86_VECTOR
#include <immintrin.h>
#endif

namespace velcvx::leveler {

FrameLevels measureFrame(GainCurveKernel kernel, const int16_t* input) {
  switch (kernel) {
    case GainCurveKernel::avx2:
      return measureFrameAvx2(input);
    case GainCurveKernel::sse41:
      return measureFrameSse41(input);
    case GainCurveKernel::portable:
      break;
  }
  return measureFramePortable(input);
}

FrameLevels measureFramePortable(const int16_t* input) {
  // A sum of two 16-bit samples lies within +/-65536, so its plain magnitude
  // is the saturating one.
  int64_t energy = 0;
  int32_t peak = 0;
  for (int32_t i = 0; i < kDetectorValues; ++i) {
    const int32_t v = int32_t{input[2 * kDetectorStride * i]} + input[2 * kDetectorStride * i + 1];
    energy += int64_t{v} * v;
    const int32_t magnitude = v < 0 ? -v : v;
    peak = magnitude > peak ? magnitude : peak;
  }
  return {energy, peak};
}

#if VELCVX_X86_VECTOR

// The vector forms take the mono sum of every frame at once (pmaddwd of the
// interleaved samples with ones: L x 1 + R x 1, exact in 32 bits), clear the
// values of the frames the detector skips (a cleared value adds nothing to
// either result), and keep 64-bit sums of the squares: pmuldq squares the
// even 32-bit elements, and the odd ones after a 64-bit shift by 32. A
// square of at most 2^32 does not fit 32 bits, hence the 64-bit products.
// The selected frames repeat every three registers (SSE4.1: 12 frames,
// AVX2: 24 frames), so the loop runs over groups of three.

namespace {

// Masks over the 32-bit elements (frames) of the three registers of a
// group: all ones where the frame number is a multiple of three.
template <int kLanes>
struct SelectedFrames {
  alignas(32) int32_t mask[kDetectorStride][kLanes];
  constexpr SelectedFrames() : mask{} {
    for (int k = 0; k < kDetectorStride; ++k) {
      for (int lane = 0; lane < kLanes; ++lane) {
        mask[k][lane] = (k * kLanes + lane) % kDetectorStride == 0 ? -1 : 0;
      }
    }
  }
};

constexpr SelectedFrames<4> kSelected4;
constexpr SelectedFrames<8> kSelected8;

}  // namespace

[[gnu::target("sse4.1")]] FrameLevels measureFrameSse41(const int16_t* input) {
  constexpr int kFrames = 4;  // frames per register
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i masks[kDetectorStride] = {
      _mm_load_si128(reinterpret_cast<const __m128i*>(kSelected4.mask[0])),
      _mm_load_si128(reinterpret_cast<const __m128i*>(kSelected4.mask[1])),
      _mm_load_si128(reinterpret_cast<const __m128i*>(kSelected4.mask[2])),
  };
  __m128i energy = _mm_setzero_si128();
  __m128i peak = _mm_setzero_si128();
  static_assert(kDetectorFrameFrames % (kDetectorStride * kFrames) == 0);
  for (int32_t f = 0; f < kDetectorFrameFrames; f += kDetectorStride * kFrames) {
    for (int k = 0; k < kDetectorStride; ++k) {
      const __m128i samples =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * (f + kFrames * k)));
      const __m128i v = _mm_and_si128(_mm_madd_epi16(samples, ones), masks[k]);
      peak = _mm_max_epi32(peak, _mm_abs_epi32(v));
      energy = _mm_add_epi64(energy, _mm_mul_epi32(v, v));
      const __m128i odd = _mm_srli_epi64(v, 32);
      energy = _mm_add_epi64(energy, _mm_mul_epi32(odd, odd));
    }
  }
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(1, 0, 3, 2)));
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(2, 3, 0, 1)));
  energy = _mm_add_epi64(energy, _mm_unpackhi_epi64(energy, energy));
  return {_mm_cvtsi128_si64(energy), _mm_cvtsi128_si32(peak)};
}

[[gnu::target("avx2")]] FrameLevels measureFrameAvx2(const int16_t* input) {
  constexpr int kFrames = 8;  // frames per register
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i masks[kDetectorStride] = {
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kSelected8.mask[0])),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kSelected8.mask[1])),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kSelected8.mask[2])),
  };
  __m256i energy = _mm256_setzero_si256();
  __m256i peak = _mm256_setzero_si256();
  static_assert(kDetectorFrameFrames % (kDetectorStride * kFrames) == 0);
  for (int32_t f = 0; f < kDetectorFrameFrames; f += kDetectorStride * kFrames) {
    for (int k = 0; k < kDetectorStride; ++k) {
      const __m256i samples =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + 2 * (f + kFrames * k)));
      const __m256i v = _mm256_and_si256(_mm256_madd_epi16(samples, ones), masks[k]);
      peak = _mm256_max_epi32(peak, _mm256_abs_epi32(v));
      energy = _mm256_add_epi64(energy, _mm256_mul_epi32(v, v));
      const __m256i odd = _mm256_srli_epi64(v, 32);
      energy = _mm256_add_epi64(energy, _mm256_mul_epi32(odd, odd));
    }
  }
  __m128i peak4 = _mm_max_epi32(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1));
  peak4 = _mm_max_epi32(peak4, _mm_shuffle_epi32(peak4, _MM_SHUFFLE(1, 0, 3, 2)));
  peak4 = _mm_max_epi32(peak4, _mm_shuffle_epi32(peak4, _MM_SHUFFLE(2, 3, 0, 1)));
  __m128i energy2 =
      _mm_add_epi64(_mm256_castsi256_si128(energy), _mm256_extracti128_si256(energy, 1));
  energy2 = _mm_add_epi64(energy2, _mm_unpackhi_epi64(energy2, energy2));
  return {_mm_cvtsi128_si64(energy2), _mm_cvtsi128_si32(peak4)};
}

#else

FrameLevels measureFrameSse41(const int16_t* input) { return measureFramePortable(input); }
FrameLevels measureFrameAvx2(const int16_t* input) { return measureFramePortable(input); }

#endif

}  // namespace velcvx::leveler
