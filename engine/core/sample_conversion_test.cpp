#include "engine/core/sample_conversion.h"
#include "engine/core/sample_conversion_avx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace velcvx {
namespace {

float fromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(SampleConversionTest, FloatToInt16EdgeValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    int16_t expected;
  } kCases[] = {
      {1.0f, 32767},                  // full scale saturates on the positive side
      {-1.0f, -32768},
      {0.5f, 16384},
      {1.0f / 65536, 1},              // exactly half a step: away from zero
      {-1.0f / 65536, -1},
      {fromBits(0x377FFFFF), 1},      // 0.5 - 2^-25 + 0.5 rounds to 1.0 in single precision
      {-fromBits(0x377FFFFF), -1},
      {0.99997f, 32767},              // 32766.5 -> 32767
      {32766.4f / 32768, 32766},
      {-32767.6f / 32768, -32768},
      {1.5f, 32767},
      {-1.5f, -32768},
      {0.0f, 0},
      {-0.0f, 0},
      {1e-9f, 0},
      {-1e-9f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {kInf, 32767},
      {-kInf, -32768},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::lowest(), -32768},
      {0.25f, 8192},
      {-0.25f, -8192},
      {0.1f, 3277},                   // 3276.8 + 0.5 truncated
      {-0.1f, -3277},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x << " (bits 0x" << std::hex
                                    << std::bit_cast<uint32_t>(c.x) << ")");
    EXPECT_EQ(floatToInt16(c.x), c.expected);
  }
}

// The rule as written, with branches: the reference for the branch-free
// conversion the engine runs.
int16_t plainFloatToInt16(float x) {
  if (x != x) return 0;
  const float v = x * 32768.0f;
  if (x < 0.0f) {
    const float t = v - 0.5f;
    return t <= -32768.0f ? int16_t{-32768} : static_cast<int16_t>(static_cast<int32_t>(t));
  }
  const float t = v + 0.5f;
  return t >= 32767.0f ? int16_t{32767} : static_cast<int16_t>(static_cast<int32_t>(t));
}

// The block conversion against the plain rule over float bit patterns: every
// 101st pattern of all 2^32, and every 7th of those with a magnitude between
// 2^-17 and 2 (where the rounding and the saturation happen), in buffers the
// size of an engine block so that the vectorised loop is the one checked.
// Every block form: the SSE2 one and, where the CPU has them, the AVX2 and
// AVX-512 ones.
using FloatToInt16Block = void (*)(const float*, int16_t*, int32_t);
using Int16ToFloatBlock = void (*)(const int16_t*, float*, int32_t);

std::vector<std::pair<const char*, FloatToInt16Block>> floatToInt16Forms() {
  std::vector<std::pair<const char*, FloatToInt16Block>> forms = {{"SSE2", floatToInt16Samples}};
  if (wideConversionsSupported()) forms.emplace_back("AVX2", floatToInt16SamplesAvx2);
  if (avx512ConversionsSupported()) forms.emplace_back("AVX-512", floatToInt16SamplesAvx512);
  return forms;
}

std::vector<std::pair<const char*, Int16ToFloatBlock>> int16ToFloatForms() {
  std::vector<std::pair<const char*, Int16ToFloatBlock>> forms = {{"SSE2", int16ToFloatSamples}};
  if (wideConversionsSupported()) forms.emplace_back("AVX2", int16ToFloatSamplesAvx2);
  if (avx512ConversionsSupported()) forms.emplace_back("AVX-512", int16ToFloatSamplesAvx512);
  return forms;
}

TEST(SampleConversionTest, BlockConversionMatchesThePlainRule) {
  for (const auto& [formName, convert] : floatToInt16Forms()) {
  SCOPED_TRACE(formName);
  constexpr int32_t kCount = 2048;
  float in[kCount];
  int16_t out[kCount];
  const auto checkRange = [&, convert = convert](uint64_t first, uint64_t last, uint64_t stride) {
    uint64_t bits = first;
    while (bits <= last) {
      int32_t n = 0;
      for (; n < kCount && bits <= last; ++n, bits += stride) {
        in[n] = fromBits(static_cast<uint32_t>(bits));
      }
      convert(in, out, n);
      for (int32_t i = 0; i < n; ++i) {
        if (out[i] != plainFloatToInt16(in[i])) {
          FAIL() << "bits 0x" << std::hex << std::bit_cast<uint32_t>(in[i]) << std::dec << ": "
                 << out[i] << " instead of " << plainFloatToInt16(in[i]);
        }
      }
    }
  };
  checkRange(0, 0xFFFFFFFFu, 101);
  constexpr uint32_t kSmallest = 0x37000000u;  // 2^-17
  constexpr uint32_t kLargest = 0x40000000u;   // 2.0
  checkRange(kSmallest, kLargest, 7);
  checkRange(kSmallest | 0x80000000u, kLargest | 0x80000000u, 7);
  // Every count up to three groups of the widest loop, so that each tail
  // length and start is checked.
  for (int32_t n = 0; n <= 96; ++n) {
    for (int32_t i = 0; i < n; ++i) in[i] = 1.1f * static_cast<float>(i - 20) / 16.0f;
    int16_t guarded[128];
    std::fill(std::begin(guarded), std::end(guarded), int16_t{0x5A5A});
    convert(in, guarded, n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(guarded[i], plainFloatToInt16(in[i])) << n << " " << i;
    for (int32_t i = n; i < 128; ++i) ASSERT_EQ(guarded[i], 0x5A5A) << "written past " << n;
  }
  }
}

TEST(SampleConversionTest, BlockConversionToFloatMatchesPerSample) {
  static int16_t in[65536];
  static float out[65536];
  for (int32_t i = 0; i < 65536; ++i) in[i] = static_cast<int16_t>(i - 32768);
  for (const auto& [formName, convert] : int16ToFloatForms()) {
    SCOPED_TRACE(formName);
    // Odd counts too, so that the tails are checked.
    for (const int32_t count : {65536, 65531}) {
      std::fill(std::begin(out), std::end(out), -2.0f);
      convert(in, out, count);
      for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(int16ToFloat(in[i]))) << in[i];
      }
      for (int32_t i = count; i < 65536; ++i) ASSERT_EQ(out[i], -2.0f) << "written past " << count;
    }
  }
}

TEST(SampleConversionTest, Int16ToFloatUsesTheOutputFactor) {
  // The factor is the single-precision number nearest to 3.05176e-5 (the
  // decimal the output scale is published as), read here by the C library
  // at run time, and no float lies nearer to that decimal.
  EXPECT_EQ(std::bit_cast<uint32_t>(kInt16ToFloatFactor),
            std::bit_cast<uint32_t>(std::strtof("3.05176e-5", nullptr)));
  const double decimal = 3.05176e-5;
  const double error = std::fabs(static_cast<double>(kInt16ToFloatFactor) - decimal);
  for (const float neighbour : {std::nextafter(kInt16ToFloatFactor, 0.0f),
                                std::nextafter(kInt16ToFloatFactor, 1.0f)}) {
    EXPECT_LT(error, std::fabs(static_cast<double>(neighbour) - decimal));
  }
  const struct {
    int16_t s;
    float expected;
  } kCases[] = {
      {32767, 0.99997020f},
      {-32768, -1.0000007f},
      {16384, 0.50000036f},
      {0, 0.0f},
      {1, kInt16ToFloatFactor},
      {-1, -kInt16ToFloatFactor},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(int16ToFloat(c.s), c.expected);
  }
}

TEST(SampleConversionTest, HalfRoundTripsToTheDocumentedValue) {
  EXPECT_EQ(int16ToFloat(floatToInt16(0.5f)), 0.50000036f);
}

// Every 16-bit value survives the round trip to float and back: the output
// factor is close enough to 2^-15 that the error stays below half a step.
TEST(SampleConversionTest, EveryInt16SurvivesTheRoundTrip) {
  for (int32_t s = -32768; s <= 32767; ++s) {
    const auto sample = static_cast<int16_t>(s);
    ASSERT_EQ(floatToInt16(int16ToFloat(sample)), sample) << s;
  }
}

}  // namespace
}  // namespace velcvx
