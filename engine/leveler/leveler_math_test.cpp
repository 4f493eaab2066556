#include "engine/leveler/leveler_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace velcvx::leveler {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Sweep points over [lo, hi]: every `stride`-th value, both ends, and every
// power of two inside with its neighbours.
std::vector<int64_t> sweep(int64_t lo, int64_t hi, int64_t stride) {
  std::vector<int64_t> points;
  for (int64_t v = lo; v <= hi; v += stride) points.push_back(v);
  points.push_back(hi);
  for (int k = 0; k < 63; ++k) {
    for (const int64_t p : {(int64_t{1} << k) - 1, int64_t{1} << k, (int64_t{1} << k) + 1}) {
      if (p >= lo && p <= hi) points.push_back(p);
    }
  }
  return points;
}

// The definition: count from bit 31 down while the bit is clear.
int32_t leadingZerosByBitWalk(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  int32_t f = 0;
  while (f < 32 && (u & (0x80000000u >> f)) == 0) ++f;
  return f;
}

TEST(LeadingZerosTest, MatchesBitWalkAcrossTheRange) {
  for (const int64_t v : sweep(kMin, kMax, 1021)) {
    const auto x = static_cast<int32_t>(v);
    ASSERT_EQ(leadingZeros(x), leadingZerosByBitWalk(x)) << x;
    ASSERT_EQ(leadingZeros(x), std::countl_zero(static_cast<uint32_t>(x))) << x;
  }
  EXPECT_EQ(leadingZeros(0), 32);
  EXPECT_EQ(leadingZeros(kMin), 0);
  EXPECT_EQ(leadingZeros(-1), 0);
  EXPECT_EQ(leadingZeros(kMax), 1);
}

TEST(FixedLog10Test, ExactValues) {
  constexpr std::pair<int32_t, int32_t> kCases[] = {
      {1 << 30, 17676558}, {0x60000000, 18415138}, {kMax, 18939169},
      // Below 2^30 there is no result.
      {0, 0}, {1, 0}, {(1 << 30) - 1, 0}, {-1, 0}, {kMin, 0}};
  for (const auto& [x, expected] : kCases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(fixedLog10(x), expected);
  }
  // At every table node the interpolation returns the entry itself.
  for (int32_t i = 0; i < 512; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fixedLog10((1 << 30) + (i << 21)), kLog10Table[i]);
  }
}

// Error bound against 2^22 log10(x / 2^16): each entry is within 1 unit of the
// exact value (half a float step), the chord of the concave logarithm lies at
// most 2^22 / (ln 10 x 8 x 512^2) = 0.87 units below it, and the final shift
// truncates by less than 1 unit: -2.87 < error <= 1.
TEST(FixedLog10Test, WithinBoundAcrossTheDomain) {
  double lowest = 0.0, highest = 0.0;
  for (const int64_t v : sweep(int64_t{1} << 30, kMax, 251)) {
    const auto x = static_cast<int32_t>(v);
    const double exact = std::log10(static_cast<double>(x) / 65536.0) * 4194304.0;
    const double error = fixedLog10(x) - exact;
    lowest = std::min(lowest, error);
    highest = std::max(highest, error);
    ASSERT_GT(error, -2.87) << x;
    ASSERT_LE(error, 1.0 + 1e-6) << x;
  }
  // The bound is not loose by much: the sweep comes close to both ends.
  EXPECT_LT(lowest, -2.0);
  EXPECT_GT(highest, 0.5);
}

TEST(LevelToDbTest, ExactValues) {
  struct Case {
    int32_t v, fracBits, expected;
  };
  constexpr Case kCases[] = {
      {1310720000, 16, 360796560},  // the default ceiling, 86.02 dB
      {16384, 14, 80},              // a base gain of 1.0 comes out as 80 units
      {8192, 14, -25252140},        // -6.02 dB
      {0, 14, -732314380},          // the bottom octave, about -174.6 dB
      {0, 16, -782818820},
      {-1, 14, 20 * 3 * kLog10TwoQ22},  // no logarithm: the octave term alone
      {kMin, 16, 20 * 1 * kLog10TwoQ22},
      {2, 1, 80},                   // the detector's floor, 0 dB
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(levelToDb(c.v, c.fracBits), c.expected);
  }
}

// Error bound against 20 log10(v / 2^fracBits) x 2^22 for v > 0: twenty times
// the fixedLog10 bound, plus twenty times the octave count k = 17 - fracBits -
// leadingZeros(v) times the error of log10Two (1262611 against 1262611.315).
TEST(LevelToDbTest, WithinBoundAcrossTheDomain) {
  const double log10TwoError = kLog10TwoQ22 - std::log10(2.0) * 4194304.0;
  for (const int32_t fracBits : {1, 14, 16}) {
    SCOPED_TRACE(fracBits);
    std::vector<int64_t> points = sweep(65537, kMax, 509);
    for (int64_t v = 1; v <= 65536; ++v) points.push_back(v);  // every small value
    for (const int64_t p : points) {
      const auto v = static_cast<int32_t>(p);
      const double exact = 20.0 * std::log10(static_cast<double>(v) / std::ldexp(1.0, fracBits)) * 4194304.0;
      const double octaveError = 20.0 * (17 - fracBits - leadingZeros(v)) * log10TwoError;
      const double error = levelToDb(v, fracBits) - exact - octaveError;
      ASSERT_GT(error, -20.0 * 2.87) << v;
      ASSERT_LE(error, 20.0 * 1.0 + 1e-4) << v;
    }
  }
}

TEST(DbToLevelTest, ExactValues) {
  constexpr std::pair<int32_t, int32_t> kCases[] = {
      {0, 65536},               {25252220, 131073},         // 0 dB and one octave
      {-377487360, 2},          {-377487361, 0},            // -90 dB and below
      {kMin, 0},                {377487361, 2072444928},    // above +90 dB
      {kMax, 2072444928},
  };
  for (const auto& [d, expected] : kCases) {
    SCOPED_TRACE(d);
    EXPECT_EQ(dbToLevel(d), expected);
  }
}

// The index (d + 90 dB) x 11930465 >> 22 reaches 2^31 for d from 377487342 to
// 377487360; it is held at 2^31 - 1, the last point inside the table.
TEST(DbToLevelTest, TopOfRangeStaysInsideTheTable) {
  const int32_t lastInside =
      kPow10Table[2047] + static_cast<int32_t>(
                              (int64_t{kPow10Table[2048] - kPow10Table[2047]} * ((1 << 20) - 1)) >> 20);
  for (int32_t d = 377487300; d <= 377487360; ++d) {
    SCOPED_TRACE(d);
    const int64_t index = ((int64_t{d} + 377487360) * 11930465) >> 22;
    if (d >= 377487342) {
      EXPECT_GE(index, int64_t{1} << 31);
      EXPECT_EQ(dbToLevel(d), lastInside);
    } else {
      EXPECT_LT(index, int64_t{1} << 31);
    }
    EXPECT_LE(dbToLevel(d), kPow10Table[2048]);
  }
}

// Error bound against 65536 x 10^(d / 2^22 / 20) over -90..+90 dB: each entry
// is within 0.5 + 2^-24 of its value relative, the chord of the convex power
// lies at most (9 ln 10 / 2048)^2 / 8 = 1.29e-5 relative above it, the index
// scale (rounded up by 2.4e-8 relative) adds at most 5.1e-7 relative, and the
// truncations take off less than 1 unit and 1 index step:
// -1.5 - 1e-7 x exact <= error <= 0.5 + 1.36e-5 x exact. The result never
// falls as d rises.
TEST(DbToLevelTest, WithinBoundAndMonotonicAcrossTheDomain) {
  for (const int64_t p : sweep(-377487360, 377487360, 97)) {
    const auto d = static_cast<int32_t>(p);
    const double exact = 65536.0 * std::pow(10.0, static_cast<double>(d) / 4194304.0 / 20.0);
    const double error = dbToLevel(d) - exact;
    ASSERT_GE(error, -1.5 - 1e-7 * exact) << d;
    ASSERT_LE(error, 0.5 + 1.36e-5 * exact) << d;
  }
  int32_t previous = 0;
  for (int32_t d = -377487360; d <= 377487360; d += 89) {
    const int32_t level = dbToLevel(d);
    ASSERT_GE(level, previous) << d;
    previous = level;
  }
}

// The division as the 31 restoring steps describe it.
int32_t divideByRestoringSteps(int32_t num, int32_t den) {
  int64_t r = num;
  int64_t q = 0;
  for (int step = 0; step < 31; ++step) {
    r *= 2;
    q *= 2;
    if (r >= den) {
      r -= den;
      q += 1;
    }
  }
  return static_cast<int32_t>(q);
}

TEST(DivideQ31Test, Guards) {
  struct Case {
    int32_t num, den, expected;
  };
  constexpr Case kCases[] = {
      {5, 3, kMax},        {1, 0, kMax},   {0, -1, kMax},   {5, -3, kMax},  // num > den
      {0, 0, 0},           {-5, -3, 0},    {-1, 5, 0},      {kMin, kMax, 0},
      {0, 7, 0},           {-7, -7, 0},                                       // den < 0 or num <= 0
      {7, 7, kMax},        {kMax, kMax, kMax},                                // num = den
      {1, 2, 1 << 30},     {1, kMax, 1},   {kMax - 1, kMax, kMax - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.num << " / " << c.den);
    EXPECT_EQ(divideQ31(c.num, c.den), c.expected);
  }
}

// For 0 < num < den the result is exactly floor(num x 2^31 / den), which is
// what the restoring steps compute.
TEST(DivideQ31Test, ExactAcrossTheDomain) {
  std::vector<int64_t> dens = sweep(2, kMax, 1 << 21);
  for (int64_t den = 2; den < 4096; ++den) dens.push_back(den);
  for (const int64_t d : dens) {
    const auto den = static_cast<int32_t>(d);
    const int64_t stride = std::max<int64_t>(1, den / 509);
    for (int64_t n = 1; n < den; n += stride) {
      for (const int64_t candidate : {n, d - n}) {
        const auto num = static_cast<int32_t>(candidate);
        const int32_t q = divideQ31(num, den);
        ASSERT_EQ(q, (int64_t{num} << 31) / den) << num << " / " << den;
        ASSERT_EQ(q, divideByRestoringSteps(num, den)) << num << " / " << den;
      }
    }
  }
}

TEST(LevelErrorTest, SaturatesInsteadOfWrapping) {
  // Default target (the scaled ceiling) against a settled gain of about 3.05
  // and a full-scale peak: the exact error is about -2.36e9.
  const int32_t target = 1310720000;
  const int32_t gain = 819200000;     // 3.05 in Q28
  const int32_t r = 879091200;        // 1.6384 x 2^29, a peak of 32768 over 20000
  const int64_t exact = int64_t{target >> 2} - ((int64_t{gain} * r) >> 28);
  ASSERT_LT(exact, kMin);
  EXPECT_EQ(levelErrorQ14(target, gain, r), kMin);
  // Where 32 bits suffice the result is the plain difference.
  EXPECT_EQ(levelErrorQ14(target, 268435456, 536838144), 327680000 - 536838144);
  EXPECT_EQ(levelErrorQ14(0, kMax, kMax), kMin);
  EXPECT_EQ(levelErrorQ14(kMax, kMin, kMax), kMax);
}

// The gain step v x 2^28 / (r + 163840): exact floor for v >= 0 and within
// [floor, ceil] of the exact quotient for v < 0, wherever the normalised
// shift count n - c + 2 lies in 0..31.
TEST(GainStepTest, MatchesQuotientWhereTheShiftIsInRange) {
  std::vector<int64_t> rs = sweep(0, kMax, 1 << 22);
  std::vector<int64_t> vs = sweep(0, (int64_t{1} << 30) - 1, 1 << 18);
  int checked = 0;
  for (const int64_t r64 : rs) {
    const auto r = static_cast<int32_t>(r64);
    const int64_t divisor = std::min<int64_t>(r64 + kGainStepRegulariser, kMax);
    const int32_t c = leadingZeros(static_cast<int32_t>(divisor));
    for (const int64_t a : vs) {
      const int32_t n = leadingZeros(static_cast<int32_t>(a));
      const int32_t count = n - c + 2;
      if (count < 0 || count > 31) continue;
      for (const int64_t v : {a, -a}) {
        const int32_t step = gainStepQ28(static_cast<int32_t>(v), r);
        const int64_t numerator = v * (int64_t{1} << 28);
        const int64_t floorQuotient =
            numerator / divisor - ((numerator % divisor != 0 && numerator < 0) ? 1 : 0);
        if (v >= 0) {
          ASSERT_EQ(step, floorQuotient) << v << " " << r;
        } else {
          ASSERT_GE(step, floorQuotient) << v << " " << r;
          ASSERT_LE(step, floorQuotient + 1) << v << " " << r;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000000);
}

TEST(GainStepTest, ShiftCountsOutsideTheWord) {
  // Negative count, taken modulo 32: v = 2^28 and r = 0 give n = 3, c = 14,
  // count -9, so the quotient 858993459 is shifted right by 23. The exact step
  // (about 4.4e11) would not fit; this one is tiny.
  EXPECT_EQ(gainStepQ28(1 << 28, 0), 102);
  EXPECT_EQ(gainStepQ28(-(1 << 28), 0), -103);
  // Count 32 (|v| = 1 with r + 163840 >= 2^30): the exact floor, 0 or -1, not
  // the unshifted quotient (about 2^30, a gain step of 4.0).
  for (const int32_t r : {(1 << 30) - 163840, 1 << 30, 1500000000, kMax - 163840, kMax - 1, kMax}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(gainStepQ28(1, r), 0);
    EXPECT_EQ(gainStepQ28(-1, r), -1);
    EXPECT_EQ(gainStepQ28(0, r), 0);
  }
  // r + 163840 saturates: the divisor stays positive and the step keeps v's
  // sign and its size, floor(v x 2^28 / (2^31 - 1)).
  for (const int32_t r : {kMax - 163840, kMax - 163839, kMax - 1, kMax}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(gainStepQ28(858993459, r), (int64_t{858993459} << 28) / kMax);
    EXPECT_EQ(gainStepQ28(1000, r), (int64_t{1000} << 28) / kMax);
    EXPECT_LE(gainStepQ28(-858993459, r), 0);
  }
}

}  // namespace
}  // namespace velcvx::leveler
