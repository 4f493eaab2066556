// Whole-buffer scans of float samples that the host runs on every period,
// written as integer reductions over the bit patterns so that they
// vectorise (a float max or an early-exit search does not).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace velcvx::tools {

// The smallest magnitude bit pattern of an infinity or NaN.
inline constexpr uint32_t kNonFiniteMagnitudeBits = 0x7F800000u;

// The largest |sample| of the buffer as the bit pattern of a float with the
// sign cleared. For finite samples the patterns order as the magnitudes do;
// any infinity or NaN makes the result at least kNonFiniteMagnitudeBits.
// 0 for an empty buffer.
inline uint32_t largestMagnitudeBits(const float* samples, size_t count) {
  uint32_t largest = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t magnitude = std::bit_cast<uint32_t>(samples[i]) & 0x7FFFFFFFu;
    largest = magnitude > largest ? magnitude : largest;
  }
  return largest;
}

// True when every sample is a finite number.
inline bool allFinite(const float* samples, size_t count) {
  return largestMagnitudeBits(samples, count) < kNonFiniteMagnitudeBits;
}

}  // namespace velcvx::tools
