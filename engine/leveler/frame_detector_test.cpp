#include "engine/leveler/frame_detector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace velcvx::leveler {
namespace {

using Frame = std::array<int16_t, 2 * kDetectorFrameFrames>;

constexpr GainCurveKernel kAllKernels[] = {GainCurveKernel::portable, GainCurveKernel::sse41,
                                           GainCurveKernel::avx2, GainCurveKernel::avx512};

// The detector as the leveler describes it, frame by frame: frames 0, 3, 6,
// ... count, the mono sum is L + R.
FrameLevels model(const Frame& frame) {
  FrameLevels levels{0, 0};
  for (int32_t f = 0; f < kDetectorFrameFrames; ++f) {
    if (f % 3 != 0) continue;
    const int64_t v = int64_t{frame[2 * f]} + frame[2 * f + 1];
    levels.energy += v * v;
    const int64_t magnitude = v < 0 ? -v : v;
    if (magnitude > levels.peak) levels.peak = static_cast<int32_t>(magnitude);
  }
  return levels;
}

Frame filled(int16_t left, int16_t right) {
  Frame frame{};
  for (int32_t f = 0; f < kDetectorFrameFrames; ++f) {
    frame[2 * f] = left;
    frame[2 * f + 1] = right;
  }
  return frame;
}

// Frames with known results, in every form the CPU runs.
TEST(FrameDetectorTest, KnownFrames) {
  constexpr int64_t k2To32 = int64_t{1} << 32;
  struct Case {
    const char* name;
    Frame frame;
    int64_t energy;
    int32_t peak;
  };
  Frame loudSkipped{};  // only frames the detector skips are loud
  Frame loudLast{};     // only the last frame it reads (237) is
  Frame alternating{};  // the sign flips from frame to frame
  for (int32_t f = 0; f < kDetectorFrameFrames; ++f) {
    if (f % 3 != 0) {
      loudSkipped[2 * f] = loudSkipped[2 * f + 1] = -32768;
    }
    alternating[2 * f] = alternating[2 * f + 1] = static_cast<int16_t>(f % 2 == 0 ? 1000 : -1000);
  }
  loudLast[2 * 237] = -32768;
  loudLast[2 * 237 + 1] = -32767;
  const Case cases[] = {
      {"silence", Frame{}, 0, 0},
      {"negative full scale", filled(-32768, -32768), 80 * k2To32, 65536},
      {"positive full scale", filled(32767, 32767), 80 * int64_t{65534} * 65534, 65534},
      {"anti-phase", filled(32767, -32767), 0, 0},
      {"one channel", filled(0, -5), 80 * 25, 5},
      {"loud skipped frames", loudSkipped, 0, 0},
      {"loud last frame", loudLast, int64_t{65535} * 65535, 65535},
      {"alternating", alternating, 80 * int64_t{2000} * 2000, 2000},
  };
  for (const GainCurveKernel kernel : kAllKernels) {
    if (!cpu::supports(kernel)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", form " << static_cast<int>(kernel));
      const FrameLevels levels = measureFrame(kernel, c.frame.data());
      EXPECT_EQ(levels.energy, c.energy);
      EXPECT_EQ(levels.peak, c.peak);
    }
  }
}

// Every form equals the model on frames of random samples, of random
// full-scale samples and of random samples in one channel.
TEST(FrameDetectorTest, EveryFormMatchesTheModelOnRandomFrames) {
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    Frame frame{};
    for (int32_t i = 0; i < 2 * kDetectorFrameFrames; ++i) {
      const auto r = static_cast<int16_t>(next() >> 16);
      switch (trial % 3) {
        case 0:
          frame[i] = r;
          break;
        case 1:
          frame[i] = r < 0 ? int16_t{-32768} : int16_t{32767};
          break;
        default:
          frame[i] = i % 2 == 0 ? r : int16_t{0};
      }
    }
    const FrameLevels expected = model(frame);
    for (const GainCurveKernel kernel : kAllKernels) {
      if (!cpu::supports(kernel)) continue;
      SCOPED_TRACE(::testing::Message() << "trial " << trial << ", form " << static_cast<int>(kernel));
      const FrameLevels levels = measureFrame(kernel, frame.data());
      ASSERT_EQ(levels.energy, expected.energy);
      ASSERT_EQ(levels.peak, expected.peak);
    }
  }
}

}  // namespace
}  // namespace velcvx::leveler
