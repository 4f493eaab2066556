// Fixed-point helpers shared by the engine and its stages. Every helper names
// its format; products of 32-bit values are formed in 64 bits and right shifts
// are arithmetic (rounding toward minus infinity).
#pragma once

#include <cstdint>
#include <limits>

namespace velcvx::fixed {

inline constexpr int32_t kUnityQ28 = 268435456;  // 1.0 in Q28
inline constexpr int32_t kUnityQ14 = 16384;      // 1.0 in Q14
inline constexpr int32_t kUnityQ12 = 4096;       // 1.0 in Q12

// Saturates a 64-bit value to the signed 32-bit range.
constexpr int32_t saturateToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Saturates a 64-bit value to the signed 16-bit sample range.
constexpr int16_t saturateToInt16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// The low 32 bits of a 64-bit value as a signed 32-bit value (two's
// complement wrap), for the places where the arithmetic keeps only 32 bits.
constexpr int32_t truncateToInt32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// |v| where the magnitude of INT32_MIN counts as INT32_MAX.
constexpr int32_t saturatingAbs(int32_t v) {
  if (v == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return v < 0 ? -v : v;
}

// Converts a single-precision coefficient to Q28 by the rule stored blobs and
// the built-in coefficient sets rely on: in single precision, v = x * 2^28,
// add 0.5 (x >= 0) or -0.5 (x < 0), truncate toward zero. Because the 0.5 is
// added in single precision, an odd v between 2^23 and 2^24 (|x| between 1/32
// and 1/16) is rounded up by one more; that is part of the rule. Defined for
// |x| < 8; larger magnitudes saturate and a NaN gives 0 (callers reject both
// before they get here). Needs single-precision evaluation (FLT_EVAL_METHOD 0).
constexpr int32_t floatToQ28(float x) {
  if (!(x == x)) return 0;
  const float v = x * 268435456.0f;
  const float r = x >= 0.0f ? v + 0.5f : v - 0.5f;
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

static_assert(saturateToInt16(40000) == 32767);
static_assert(saturateToInt16(-40000) == -32768);
static_assert(saturateToInt32(int64_t{1} << 40) == 2147483647);
static_assert(truncateToInt32(int64_t{1} << 31) == -2147483647 - 1);
static_assert(saturatingAbs(-2147483647 - 1) == 2147483647);
static_assert(floatToQ28(1.0f) == 268435456);
static_assert(floatToQ28(-1.5f) == -402653184);
static_assert(floatToQ28(0.0f) == 0);
static_assert(floatToQ28(0x1p-5f + 0x1p-28f) == 8388610);  // odd product 2^23 + 1 rounds up
static_assert(floatToQ28(-0x1p-5f - 0x1p-28f) == -8388610);

}  // namespace velcvx::fixed
