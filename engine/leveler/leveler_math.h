// Fixed-point arithmetic of the leveler: logarithm, power and division by
// table look-up and normalisation, shared by setup and processing.
//
// Formats: levels in dB are Q22 (4194304 = 1 dB), amplitudes Q16 (65536 = one
// sample unit), gains Q28 (268435456 = 1.0). All helpers are pure functions of
// 32-bit signed integers; products are formed in 64 bits, right shifts are
// arithmetic (floor), and results are 32 bits.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "engine/core/fixed_point.h"
#include "engine/leveler/leveler_tables.h"

namespace velcvx::leveler {

inline constexpr int32_t kLog10TwoQ22 = 1262611;          // log10(2), Q22
inline constexpr int32_t kPlus90DbQ22 = 377487360;        // 90 dB, Q22
inline constexpr int32_t kLevelAbove90DbQ16 = 2072444928;  // dbToLevel above +90 dB (0x7B870000)
inline constexpr int32_t kDbRangeToIndex = 11930465;       // 2^32 / 360, rounded

// The ground floor's helpers, as the leveler's arithmetic names them.
using fixed::kMaxQ31;
using fixed::leadingZeros;
using fixed::mulQ;
using fixed::shiftLeftMod32;


// log10(x / 2^16) in Q22 for x in [2^30, 2^31), by linear interpolation
// between kLog10Table entries; 0 for x below 2^30 (including every negative x).
inline int32_t fixedLog10(int32_t x) {
  constexpr int32_t kBase = int32_t{1} << 30;
  constexpr int32_t kFractionMask = (int32_t{1} << 21) - 1;
  if (x < kBase) return 0;
  const int32_t y = x - kBase;
  const int32_t i = y >> 21;  // 0..511
  const int32_t f = y & kFractionMask;
  const int32_t slope = kLog10Table[i + 1] - kLog10Table[i];
  return kLog10Table[i] + static_cast<int32_t>(mulQ<21>(slope, f));
}

// 20 x log10(v / 2^fracBits) in Q22 dB, for v >= 0. v is normalised into
// [2^30, 2^31) by a left shift of leadingZeros(v) - 1 and the shift is paid
// back in octaves of log10(2). v = 0 (shift 31, argument 0) gives the value
// for the bottom octave, 20 x (-15 - fracBits) x log10(2); a negative v has
// no logarithm and gives 20 x (17 - fracBits) x log10(2) (its normalised
// argument is below 2^30 whichever way the shift by -1 is read).
inline int32_t levelToDb(int32_t v, int32_t fracBits) {
  const int32_t n = leadingZeros(v);
  const int32_t x = shiftLeftMod32(v, n - 1);
  const int64_t octaves = int64_t{17} - fracBits - n;
  return fixed::truncateToInt32(20 * (int64_t{fixedLog10(x)} + octaves * kLog10TwoQ22));
}

// 10^(d / 20) in Q16 for d in Q22 dB, by linear interpolation between
// kPow10Table entries: 0 below -90 dB, 2072444928 above +90 dB. The index
// y = (d + 90 dB) x 2^32/360 reaches 2^31 for the top 19 values of d (the
// scale factor is rounded up); it is limited to 2^31 - 1 so that the look-up
// stays inside the table.
inline int32_t dbToLevel(int32_t d) {
  constexpr int32_t kFractionMask = (int32_t{1} << 20) - 1;
  if (d < -kPlus90DbQ22) return 0;
  if (d > kPlus90DbQ22) return kLevelAbove90DbQ16;
  const int64_t index = mulQ<22>(int64_t{d} + kPlus90DbQ22, kDbRangeToIndex);
  const int32_t y = index > kMaxQ31 ? kMaxQ31 : static_cast<int32_t>(index);
  const int32_t i = y >> 20;  // 0..2047
  const int32_t f = y & kFractionMask;
  const int32_t slope = kPow10Table[i + 1] - kPow10Table[i];
  return kPow10Table[i] + static_cast<int32_t>(mulQ<20>(slope, f));
}

// num x 2^31 / den, truncated, for 0 < num < den; saturating: 0x7FFFFFFF when
// num > den or num = den (den > 0), 0 when den = 0, num < 0, den < 0 or
// num = 0 (the guards are tested in that order). The quotient is exactly what
// 31 restoring division steps produce.
constexpr int32_t divideQ31(int32_t num, int32_t den) {
  if (num > den) return kMaxQ31;
  if (den == 0 || num < 0 || den < 0 || num == 0) return 0;
  if (num == den) return kMaxQ31;
  return static_cast<int32_t>((int64_t{num} << 31) / den);
}

// The regularising term of the gain step, in the units of r (about -70.3 dB
// relative to the reference level).
inline constexpr int32_t kGainStepRegulariser = 163840;

// The level error of the gain update in Q14 sample units: target / 4 (target
// a Q16 amplitude) minus gain x r (gain Q28, r the peak-to-reference ratio
// times 32767 x 2^14). Formed in 64 bits and saturated to 32: a settled gain
// of 3 meeting a full-scale peak takes the exact value below -2^31.
constexpr int32_t levelErrorQ14(int32_t targetLevel, int32_t gain, int32_t r) {
  return fixed::saturateToInt32(int64_t{targetLevel >> 2} - mulQ<28>(gain, r));
}

// The gain step v x 2^28 / (r + 163840) in Q28, for |v| < 2^30 and r >= 0,
// by normalisation and a 31-step division: v's magnitude is shifted into
// [2^29, 2^30) and the divisor D = r + 163840 (saturated to 32 bits) into
// [2^30, 2^31), and the quotient is shifted back right by n - c + 2 (n and c
// the two normalisation counts). That count runs from -10 to 33. A negative
// count is taken modulo 32 and so becomes a large right shift (a step that
// should be an overflowing left shift comes out near 0, never as undefined
// behaviour). A count of 32 or 33 (only for |v| <= 1 with D >= 2^30, where
// the exact step is 0 or -1) shifts by 31, which gives that exact floor; taken
// modulo 32 it would not shift at all and step the gain by 2.0 to 4.0.
// For v >= 0 and counts 0..31 the result is exactly floor(v x 2^28 / D).
constexpr int32_t gainStepQ28(int32_t v, int32_t r) {
  const int32_t a = fixed::saturatingAbs(v);
  const int32_t n = leadingZeros(a);
  const int32_t aNorm = shiftLeftMod32(a, n - 2);  // [2^29, 2^30); 0 for a = 0
  const int32_t d = fixed::saturateToInt32(int64_t{r} + kGainStepRegulariser);
  const int32_t c = leadingZeros(d);
  const int32_t dNorm = shiftLeftMod32(d, c - 1);  // [2^30, 2^31)
  int32_t q = divideQ31(aNorm, dNorm);             // below 2^31
  if (v < 0) q = -q;
  const int32_t count = n - c + 2;
  const uint32_t shift = count >= 32 ? 31u : static_cast<uint32_t>(count) & 31u;
  return q >> shift;
}

static_assert(leadingZeros(0) == 32 && leadingZeros(1) == 31 && leadingZeros(-1) == 0);
static_assert(divideQ31(1, 2) == 1 << 30 && divideQ31(3, 2) == kMaxQ31 && divideQ31(0, 0) == 0);
static_assert(shiftLeftMod32(-1, 31) == std::numeric_limits<int32_t>::min());

}  // namespace velcvx::leveler
