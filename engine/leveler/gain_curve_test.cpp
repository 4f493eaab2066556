#include "engine/leveler/gain_curve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velcvx::leveler {
namespace {

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

constexpr GainCurveKernel kVectorKernels[] = {GainCurveKernel::sse41, GainCurveKernel::avx2,
                                              GainCurveKernel::avx512};

const char* nameOf(GainCurveKernel kernel) {
  switch (kernel) {
    case GainCurveKernel::portable:
      return "portable";
    case GainCurveKernel::sse41:
      return "SSE4.1";
    case GainCurveKernel::avx2:
      return "AVX2";
    case GainCurveKernel::avx512:
      return "AVX-512";
  }
  return "?";
}

// Samples and gains with known results: the floor of the shift, saturation
// at both ends, the extreme gains.
TEST(GainCurveTest, ExactValues) {
  struct Case {
    int16_t sample;
    int32_t gainQ28;
    int16_t expected;
  };
  static constexpr Case kCases[] = {
      {32767, 1 << 28, 32767},        {-32768, 1 << 28, -32768},   {1, (1 << 28) - 1, 0},
      {-1, 1, -1},                    {-1, (1 << 28) - 1, -1},     {-1, 1 << 28, -1},
      {16384, 1 << 29, 32767},        {-16384, 1 << 29, -32768},   {16383, 1 << 29, 32766},
      {-32768, kInt32Min, 32767},     {32767, kInt32Min, -32768},  {-32768, kInt32Max, -32768},
      {100, 805306368, 300},          {-100, -805306368, 300},     {7, -1, -1},
      {0, kInt32Min, 0},
  };
  for (const GainCurveKernel kernel : {GainCurveKernel::portable, GainCurveKernel::sse41,
                                       GainCurveKernel::avx2, GainCurveKernel::avx512}) {
    if (!cpu::supports(kernel)) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.sample << " x " << c.gainQ28 << ", " << nameOf(kernel));
      // The case in both channels of four frames (one group of every form).
      int16_t in[8];
      int32_t gains[4];
      for (int16_t& v : in) v = c.sample;
      for (int32_t& g : gains) g = c.gainQ28;
      int16_t out[8] = {};
      applyGainCurve(kernel, in, out, gains, 4);
      for (const int16_t v : out) EXPECT_EQ(v, c.expected);
    }
  }
}

// Each vector form equals the portable one for every 16-bit sample in either
// channel under gains that vary from frame to frame, including the extremes.
TEST(GainCurveTest, VectorFormsMatchPortableForEverySample) {
  constexpr int32_t kFrames = 65536;
  std::vector<int16_t> input(2 * kFrames);
  std::vector<int32_t> gains(kFrames);
  for (int32_t f = 0; f < kFrames; ++f) {
    input[2 * f] = static_cast<int16_t>(f - 32768);
    input[2 * f + 1] = static_cast<int16_t>(32767 - f);  // the right channel in reverse
  }
  const int32_t kTelling[] = {0,         1,         -1,        1 << 28,      (1 << 28) - 1,
                              1 << 29,   kInt32Max, kInt32Min, 3 << 28,      -(1 << 28),
                              817254400, 268435457, 805306368, 2147483000};
  int ran = 0;
  for (const GainCurveKernel kernel : kVectorKernels) {
    if (!cpu::supports(kernel)) continue;
    ++ran;
    uint32_t seed = 7;
    for (const int32_t telling : kTelling) {
      SCOPED_TRACE(::testing::Message() << telling << ", " << nameOf(kernel));
      for (int32_t f = 0; f < kFrames; ++f) {
        seed = seed * 1664525u + 1013904223u;
        // Every third frame a random gain, so neighbouring lanes differ in
        // every position of a group.
        gains[f] = f % 3 == 2 ? static_cast<int32_t>(seed) : telling;
      }
      std::vector<int16_t> expected(2 * kFrames);
      std::vector<int16_t> actual(2 * kFrames, 0x5A5A);
      applyGainCurvePortable(input.data(), expected.data(), gains.data(), kFrames);
      applyGainCurve(kernel, input.data(), actual.data(), gains.data(), kFrames);
      ASSERT_EQ(actual, expected);
    }
  }
  if (ran == 0) GTEST_SKIP() << "no vector form runs on this CPU";
}

// applyGainRamp in every form: the curve it leaves is start + k x step in
// 32 bits (wrapping past either end) over the ramp, then the hold, and the
// output is that curve applied by the portable form.
TEST(GainCurveTest, RampFormsTheCurveAndAppliesIt) {
  constexpr int32_t kFrames = 240;
  struct Case {
    int32_t start, step, rampFrames, hold;
  };
  static constexpr Case kCases[] = {
      {1 << 28, 0, 120, 1 << 28},
      {1 << 28, 1789569, 120, 483183820},
      {805306368, -4473924, 120, 268435456},
      {kInt32Max - 5, 1, 120, kInt32Min},       // wraps upwards
      {kInt32Min + 3, -1, 120, kInt32Max},      // wraps downwards
      {0, 1 << 30, 120, -7},                    // wraps many times
      {12345, 678, 0, 1 << 29},                 // no ramp
      {12345, 678, 240, 0},                     // ramp only
      {1 << 28, 1000, 4, 3 << 28},              // a ramp the AVX2 form does not take in its steps
      {1 << 28, -1000, 17, 3 << 28},            // one ending a frame into a step of sixteen
      {1 << 28, 1000, 239, 3 << 28},            // one ending a frame before the last
  };
  std::vector<int16_t> input(2 * kFrames);
  uint32_t seed = 99;
  for (int16_t& v : input) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(seed >> 16);
  }
  input[0] = -32768;
  input[479] = 32767;
  for (const GainCurveKernel kernel : {GainCurveKernel::portable, GainCurveKernel::sse41,
                                       GainCurveKernel::avx2, GainCurveKernel::avx512}) {
    if (!cpu::supports(kernel)) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.start << " + k x " << c.step << " for " << c.rampFrames
                                        << ", " << nameOf(kernel));
      std::vector<int32_t> expectedGains(kFrames);
      for (int32_t k = 0; k < kFrames; ++k) {
        const int64_t ramped = int64_t{c.start} + int64_t{k} * c.step;
        expectedGains[k] = k < c.rampFrames ? static_cast<int32_t>(static_cast<uint32_t>(ramped)) : c.hold;
      }
      std::vector<int16_t> expected(2 * kFrames);
      applyGainCurvePortable(input.data(), expected.data(), expectedGains.data(), kFrames);
      std::vector<int32_t> gains(kFrames, 0x5A5A5A5A);
      std::vector<int16_t> actual(2 * kFrames, 0x5A5A);
      applyGainRamp(kernel, input.data(), actual.data(), c.start, c.step, c.rampFrames, c.hold,
                    gains.data(), kFrames);
      EXPECT_EQ(gains, expectedGains);
      EXPECT_EQ(actual, expected);
    }
  }
}

}  // namespace
}  // namespace velcvx::leveler
