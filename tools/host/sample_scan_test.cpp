// The period scans against a model written apart (std::isfinite and
// std::fabs, sample by sample; the measuring copy's copy against memcmp):
// every length from 0 to 72 and a whole 480-frame period, with one special
// value planted at every position, so that the vector bodies (eight samples
// a step where the CPU has AVX2, four otherwise and after them), their four
// accumulators and the scalar tail all see each kind of sample.
#include "tools/host/sample_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace velcvx::tools {
namespace {

bool modelAllFinite(const std::vector<float>& samples) {
  for (float s : samples) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

// For finite buffers: the bits of the largest |sample|.
uint32_t modelLargest(const std::vector<float>& samples) {
  float largest = 0.0f;
  for (float s : samples) largest = std::fabs(s) > largest ? std::fabs(s) : largest;
  return std::bit_cast<uint32_t>(largest);
}

TEST(SampleScan, AgreesWithTheModelForEveryLengthAndPosition) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),      std::numeric_limits<float>::denorm_min(),
                            -0.0f,                                   -0.75f};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  lengths.push_back(960);
  for (size_t n : lengths) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
    SCOPED_TRACE(n);
    EXPECT_TRUE(allFinite(samples.data(), n));
    EXPECT_EQ(largestMagnitudeBits(samples.data(), n), modelLargest(samples));
    for (float special : specials) {
      for (size_t at = 0; at < n; ++at) {
        std::vector<float> planted = samples;
        planted[at] = special;
        SCOPED_TRACE(at);
        EXPECT_EQ(allFinite(planted.data(), n), modelAllFinite(planted)) << special;
        std::vector<float> copy(n + 1, 1.0f);
        const uint32_t largest = largestMagnitudeBits(planted.data(), n);
        const uint32_t copied = copyMeasuringLargest(copy.data(), planted.data(), n);
        EXPECT_EQ(copied, largest) << special;
        EXPECT_EQ(std::memcmp(copy.data(), planted.data(), n * sizeof(float)), 0) << special;
        EXPECT_EQ(copy[n], 1.0f) << "written beyond the end";
        if (modelAllFinite(planted)) {
          EXPECT_EQ(largest, modelLargest(planted)) << special;
        } else {
          EXPECT_GE(largest, kNonFiniteMagnitudeBits) << special;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velcvx::tools
