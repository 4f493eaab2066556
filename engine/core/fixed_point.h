// Fixed-point helpers shared by the engine and its stages, in one place.
// Every helper names its format (Qn: n fraction bits); products of 32-bit
// values are formed in 64 bits and right shifts are arithmetic (rounding
// toward minus infinity).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace velcvx::fixed {

inline constexpr int32_t kUnityQ28 = 268435456;  // 1.0 in Q28
inline constexpr int32_t kUnityQ14 = 16384;      // 1.0 in Q14
inline constexpr int32_t kUnityQ12 = 4096;       // 1.0 in Q12
inline constexpr int32_t kMaxQ31 = std::numeric_limits<int32_t>::max();  // just below 1.0 in Q31

// (a x b) >> FracBits: the product of a QFracBits value and another, in the
// other's format. The product is formed in 64 bits and the shift is a floor;
// operands are at most 32-bit values, so the product cannot overflow.
template <int FracBits>
constexpr int64_t mulQ(int64_t a, int64_t b) {
  return (a * b) >> FracBits;
}

// v times a Q12 gain, back in v's units: the product at full width (it can
// exceed 32 bits), the shift rounding toward minus infinity.
constexpr int64_t applyGainQ12(int32_t v, int32_t gainQ12) { return mulQ<12>(v, gainQ12); }

// a + b in 64 bits, saturated instead of wrapping.
constexpr int64_t addSaturatingInt64(int64_t a, int64_t b) {
  const auto sum = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  if (((a ^ sum) & (b ^ sum)) < 0) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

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

// (a + b + c) >> 28 for three Q28 terms, each at most 2^62 in magnitude (a
// Q28 coefficient times a 32-bit value, or a 32-bit value times 2^28),
// saturated to 32 bits. Inside 64 bits the sum is exact; a partial sum that
// leaves 64 bits saturates, and then the true result lies beyond 2^34 in the
// same direction, so the 32-bit saturation is still the right one.
constexpr int32_t sumQ28ToInt32(int64_t a, int64_t b, int64_t c) {
  return saturateToInt32(addSaturatingInt64(addSaturatingInt64(a, b), c) >> 28);
}

// The low 32 bits of v shifted left by count taken modulo 32 (defined for a
// negative v and for any count).
constexpr int32_t shiftLeftMod32(int32_t v, int32_t count) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << (static_cast<uint32_t>(count) & 31u));
}

// Number of zero bits above the highest set bit of v as a 32-bit pattern:
// 0 for a negative v, 32 for v = 0 (the normalisation count of a value).
constexpr int32_t leadingZeros(int32_t v) { return std::countl_zero(static_cast<uint32_t>(v)); }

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

static_assert(mulQ<28>(268435456, -5) == -5);
static_assert(mulQ<14>(-1, 1) == -1);  // the shift rounds toward minus infinity
static_assert(applyGainQ12(327670, 40960) == 3276700);
static_assert(applyGainQ12(-1, 409) == -1);
static_assert(addSaturatingInt64(INT64_MAX, 1) == INT64_MAX);
static_assert(addSaturatingInt64(INT64_MIN, -1) == INT64_MIN);
static_assert(addSaturatingInt64(INT64_MAX, INT64_MIN) == -1);
static_assert(sumQ28ToInt32(int64_t{-1}, 0, 0) == -1);
static_assert(sumQ28ToInt32(int64_t{1} << 62, int64_t{1} << 62, -(int64_t{1} << 62)) ==
              std::numeric_limits<int32_t>::max());
static_assert(sumQ28ToInt32(int64_t{3} << 28, int64_t{-5} << 28, int64_t{7} << 28) == 5);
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
