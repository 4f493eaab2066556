// Copies of sample blocks on the audio path, 16 bytes at a time.
//
// The engine's copies are a few KiB each (a 1024-frame block is 4 KiB).
// From about that size the C library's memcpy switches to `rep movsb`,
// which on some x86 CPUs (AMD ones among them) takes several times longer
// than plain vector moves at the relative alignments ring buffers give;
// measured here it cost the engine about 1 ns per frame. These copies use
// SSE2 moves where there is SSE2 (every x86-64 CPU) and memcpy elsewhere.
// The buffers must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velcvx {

inline void copyBlockBytes(void* destination, const void* source, size_t bytes) {
#if defined(__SSE2__)
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  for (; i + 16 <= bytes; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
  // Fewer than 16 bytes are left: fixed-size moves (a call to memcpy would
  // cost more than the copy for the one-frame periods of small buffers).
  if (bytes - i >= 8) {
    std::memcpy(to + i, from + i, 8);
    i += 8;
  }
  if (bytes - i >= 4) {
    std::memcpy(to + i, from + i, 4);
    i += 4;
  }
  if (bytes - i >= 2) {
    std::memcpy(to + i, from + i, 2);
    i += 2;
  }
  if (bytes - i >= 1) to[i] = from[i];
#else
  std::memcpy(destination, source, bytes);
#endif
}

// `count` samples of either sample type.
template <class Sample>
inline void copySamples(Sample* destination, const Sample* source, size_t count) {
  copyBlockBytes(destination, source, count * sizeof(Sample));
}

}  // namespace velcvx
