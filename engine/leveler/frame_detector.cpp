#include "engine/leveler/frame_detector.h"

#if VELCVX_X86_VECTOR
#include <immintrin.h>
#endif

namespace velcvx::leveler {

FrameLevels measureFrame(GainCurveKernel kernel, const int16_t* input) {
  switch (kernel) {
    case GainCurveKernel::avx512:  // no wider form: the AVX2 one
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
// interleaved samples with ones: L x 1 + R x 1, exact in 32 bits). The
// frames the detector reads repeat every three registers (SSE4.1: 12
// frames, AVX2: 24 frames), and the three registers of such a group hold
// them in distinct 32-bit elements, so two blends gather a group's values
// into one register, each element once. pmuldq squares its even elements,
// and the odd ones after a 64-bit shift by 32, into 64-bit sums: a square
// of at most 2^32 does not fit 32 bits.

namespace {

// The 32-bit elements of register k of a group of registers of kLanes
// frames that the detector reads (those whose frame number is a multiple of
// three), as a blend mask of one bit per element.
constexpr int selectedLanes(int lanes, int k) {
  int mask = 0;
  for (int lane = 0; lane < lanes; ++lane) {
    if ((k * lanes + lane) % kDetectorStride == 0) mask |= 1 << lane;
  }
  return mask;
}

// The same mask for a blend of 16-bit elements (two bits per element).
constexpr int selectedHalves(int lanes, int k) {
  int mask = 0;
  for (int lane = 0; lane < lanes; ++lane) {
    if (selectedLanes(lanes, k) & (1 << lane)) mask |= 3 << (2 * lane);
  }
  return mask;
}

static_assert(selectedLanes(8, 0) == 0x49 && selectedLanes(8, 1) == 0x92 && selectedLanes(8, 2) == 0x24);
static_assert((selectedLanes(8, 0) | selectedLanes(8, 1) | selectedLanes(8, 2)) == 0xFF);
static_assert((selectedLanes(4, 0) | selectedLanes(4, 1) | selectedLanes(4, 2)) == 0xF);
static_assert((selectedLanes(4, 0) & selectedLanes(4, 1)) == 0 &&
              (selectedLanes(4, 0) & selectedLanes(4, 2)) == 0 &&
              (selectedLanes(4, 1) & selectedLanes(4, 2)) == 0);

}  // namespace

[[gnu::target("sse4.1")]] FrameLevels measureFrameSse41(const int16_t* input) {
  constexpr int kFrames = 4;  // frames per register
  const __m128i ones = _mm_set1_epi16(1);
  const auto sums = [&](int32_t f) __attribute__((target("sse4.1"), always_inline)) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * f)), ones);
  };
  __m128i energy = _mm_setzero_si128();
  __m128i peak = _mm_setzero_si128();
  static_assert(kDetectorFrameFrames % (kDetectorStride * kFrames) == 0);
  for (int32_t f = 0; f < kDetectorFrameFrames; f += kDetectorStride * kFrames) {
    const __m128i v = _mm_blend_epi16(_mm_blend_epi16(sums(f), sums(f + kFrames), selectedHalves(kFrames, 1)),
                                      sums(f + 2 * kFrames), selectedHalves(kFrames, 2));
    peak = _mm_max_epi32(peak, _mm_abs_epi32(v));
    energy = _mm_add_epi64(energy, _mm_mul_epi32(v, v));
    const __m128i odd = _mm_srli_epi64(v, 32);
    energy = _mm_add_epi64(energy, _mm_mul_epi32(odd, odd));
  }
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(1, 0, 3, 2)));
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(2, 3, 0, 1)));
  energy = _mm_add_epi64(energy, _mm_unpackhi_epi64(energy, energy));
  return {_mm_cvtsi128_si64(energy), _mm_cvtsi128_si32(peak)};
}

[[gnu::target("avx2")]] FrameLevels measureFrameAvx2(const int16_t* input) {
  constexpr int kFrames = 8;  // frames per register
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i energy = _mm256_setzero_si256();
  __m256i peak = _mm256_setzero_si256();
  static_assert(kDetectorFrameFrames % (kDetectorStride * kFrames) == 0);
  for (int32_t f = 0; f < kDetectorFrameFrames; f += kDetectorStride * kFrames) {
    __m256i s[kDetectorStride];
    for (int k = 0; k < kDetectorStride; ++k) {
      s[k] = _mm256_madd_epi16(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + 2 * (f + kFrames * k))), ones);
    }
    const __m256i v = _mm256_blend_epi32(_mm256_blend_epi32(s[0], s[1], selectedLanes(kFrames, 1)),
                                         s[2], selectedLanes(kFrames, 2));
    peak = _mm256_max_epi32(peak, _mm256_abs_epi32(v));
    energy = _mm256_add_epi64(energy, _mm256_mul_epi32(v, v));
    const __m256i odd = _mm256_srli_epi64(v, 32);
    energy = _mm256_add_epi64(energy, _mm256_mul_epi32(odd, odd));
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
