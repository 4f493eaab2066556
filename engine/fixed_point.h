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

static_assert(saturateToInt16(40000) == 32767);
static_assert(saturateToInt16(-40000) == -32768);
static_assert(saturateToInt32(int64_t{1} << 40) == 2147483647);
static_assert(truncateToInt32(int64_t{1} << 31) == -2147483647 - 1);
static_assert(saturatingAbs(-2147483647 - 1) == 2147483647);

}  // namespace velcvx::fixed
