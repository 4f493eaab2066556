// Whole-buffer scans of float samples that the host runs on every period,
// written as integer reductions over the bit patterns so that they
// vectorise (a float max or an early-exit search does not). Where SSE2 is
// there (every x86-64), four independent accumulators keep the loop from
// waiting on one dependency chain: with one, the scans cost a fifth of a
// whole `cvx process` run. Where the CPU has AVX2 the scans take eight
// samples a step (the copy out of every period is one of them).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VELCVX_SCAN_AVX2 1
#else
#define VELCVX_SCAN_AVX2 0
#endif

namespace velcvx::tools {

// The smallest magnitude bit pattern of an infinity or NaN.
inline constexpr uint32_t kNonFiniteMagnitudeBits = 0x7F800000u;

namespace sample_scan_detail {

inline uint32_t magnitudeBits(float sample) { return std::bit_cast<uint32_t>(sample) & 0x7FFFFFFFu; }

#if defined(__SSE2__)
inline __m128i magnitudes(const float* samples) {
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)),
                       _mm_set1_epi32(0x7FFFFFFF));
}

// The larger of two vectors of magnitudes (below 2^31, so signed order is
// theirs).
inline __m128i larger(__m128i a, __m128i b) {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

inline uint32_t largestLane(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  uint32_t largest = 0;
  for (uint32_t lane : lanes) largest = lane > largest ? lane : largest;
  return largest;
}
#endif

#if defined(__SSE2__)
// Four samples from source + at (copied to destination + at when kCopy)
// into the running largest magnitudes `m`.
template <bool kCopy>
inline __m128i largerStep(float* destination, const float* source, size_t at, __m128i m) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at));
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + at), v);
  return larger(_mm_and_si128(v, _mm_set1_epi32(0x7FFFFFFF)), m);
}
#endif

#if VELCVX_SCAN_AVX2
// The first count / 32 * 32 samples in AVX2 registers: the largest
// magnitude bits among them (every magnitude lies below 2^31, so unsigned
// order is theirs).
template <bool kCopy>
[[gnu::target("avx2")]] inline uint32_t scanLargestAvx2(float* destination, const float* source,
                                                         size_t count) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  __m256i m[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                  _mm256_setzero_si256()};
  for (size_t i = 0; i + 32 <= count; i += 32) {
    for (int k = 0; k < 4; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 8 * k));
      if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 8 * k), v);
      m[k] = _mm256_max_epu32(m[k], _mm256_and_si256(v, magnitude));
    }
  }
  const __m256i all = _mm256_max_epu32(_mm256_max_epu32(m[0], m[1]), _mm256_max_epu32(m[2], m[3]));
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), all);
  uint32_t largest = 0;
  for (uint32_t lane : lanes) largest = lane > largest ? lane : largest;
  return largest;
}

// Whether this CPU runs the AVX2 scans (asked once).
inline bool scansHaveAvx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

// largestMagnitudeBits of `source`, copied to `destination` on the way
// when kCopy.
template <bool kCopy>
inline uint32_t scanLargest(float* destination, const float* source, size_t count) {
  uint32_t largest = 0;
  size_t i = 0;
#if VELCVX_SCAN_AVX2
  if (count >= 32 && scansHaveAvx2()) {
    largest = scanLargestAvx2<kCopy>(destination, source, count);
    i = count / 32 * 32;
  }
#endif
#if defined(__SSE2__)
  if (count - i >= 16) {
    __m128i m0 = _mm_setzero_si128();
    __m128i m1 = m0;
    __m128i m2 = m0;
    __m128i m3 = m0;
    for (; i + 16 <= count; i += 16) {
      m0 = largerStep<kCopy>(destination, source, i, m0);
      m1 = largerStep<kCopy>(destination, source, i + 4, m1);
      m2 = largerStep<kCopy>(destination, source, i + 8, m2);
      m3 = largerStep<kCopy>(destination, source, i + 12, m3);
    }
    const uint32_t lanes = largestLane(larger(larger(m0, m1), larger(m2, m3)));
    largest = lanes > largest ? lanes : largest;
  }
#endif
  for (; i < count; ++i) {
    if constexpr (kCopy) destination[i] = source[i];
    const uint32_t magnitude = magnitudeBits(source[i]);
    largest = magnitude > largest ? magnitude : largest;
  }
  return largest;
}

}  // namespace sample_scan_detail

// The largest |sample| of the buffer as the bit pattern of a float with the
// sign cleared. For finite samples the patterns order as the magnitudes do;
// any infinity or NaN makes the result at least kNonFiniteMagnitudeBits.
// 0 for an empty buffer.
inline uint32_t largestMagnitudeBits(const float* samples, size_t count) {
  return sample_scan_detail::scanLargest<false>(nullptr, samples, count);
}

// Copies `count` samples from `source` to `destination` (which must not
// overlap) and returns largestMagnitudeBits of them, in one pass: the
// output of a period is measured while it is handed on, not read again.
inline uint32_t copyMeasuringLargest(float* destination, const float* source, size_t count) {
  return sample_scan_detail::scanLargest<true>(destination, source, count);
}

// True when every sample is a finite number.
inline bool allFinite(const float* samples, size_t count) {
  using namespace sample_scan_detail;
  size_t i = 0;
#if defined(__SSE2__)
  if (count >= 16) {
    // Lanes whose magnitude lies beyond the largest finite float's, ORed.
    const __m128i finiteLimit = _mm_set1_epi32(static_cast<int32_t>(kNonFiniteMagnitudeBits - 1));
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = a0;
    __m128i a2 = a0;
    __m128i a3 = a0;
    for (; i + 16 <= count; i += 16) {
      a0 = _mm_or_si128(a0, _mm_cmpgt_epi32(magnitudes(samples + i), finiteLimit));
      a1 = _mm_or_si128(a1, _mm_cmpgt_epi32(magnitudes(samples + i + 4), finiteLimit));
      a2 = _mm_or_si128(a2, _mm_cmpgt_epi32(magnitudes(samples + i + 8), finiteLimit));
      a3 = _mm_or_si128(a3, _mm_cmpgt_epi32(magnitudes(samples + i + 12), finiteLimit));
    }
    const __m128i any = _mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
#endif
  for (; i < count; ++i) {
    if (magnitudeBits(samples[i]) >= kNonFiniteMagnitudeBits) return false;
  }
  return true;
}

}  // namespace velcvx::tools
