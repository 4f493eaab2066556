/*
 * Checks processStereo from outside: a generated stereo signal goes in, and the output is compared
 * sample by sample with what the configuration must give. With the equaliser off, that is the
 * input after a round trip through 16 bits; at a rate the effect does not process, it is the input
 * itself. The remaining tests pin the default configuration and the progress reports.
 */
#include "tools/testing/offline_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/sample_conversion.h"

namespace velcvx::tools {
namespace {

// The index runs over both channels, so left and right carry neighbouring points of one sine. The
// 0.5 amplitude keeps the signal well inside full scale, so quantising does not clip it.
std::vector<float> ramp(int64_t frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.001f * static_cast<float>(i)) * 0.5f;
  return v;
}

// With both stages off the engine only converts and delays, so aligned output
// is exactly the quantised input: any misalignment or lost frame shows.
TEST(OfflineProcessorTest, OutputIsAlignedWithTheInput) {
  // The lengths cover nothing at all, less than one buffer, whole buffers and a partial last one:
  // 10000 frames at 44.1 kHz are 22 buffers of 441 and 298 over.
  const struct {
    int32_t rate;
    int64_t frames;
  } kCases[] = {{48000, 0}, {48000, 1}, {48000, 479}, {48000, 480}, {48000, 1024},
                {48000, 1025}, {44100, 441}, {44100, 10000}, {48000, 48000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    EngineConfig config = defaultToolConfig(c.rate, hostFramesFor(c.rate));
    config.section2Enabled = 0;
    const std::vector<float> in = ramp(c.frames);
    // No expected sample is -9, so one left unwritten fails the comparison.
    std::vector<float> out(in.size(), -9.0f);
    const OfflineResult result = processStereo(config, in.data(), c.frames, out.data());
    EXPECT_TRUE(result.processed);
    double peak = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(out[i], int16ToFloat(floatToInt16(in[i]))) << "sample " << i;
      peak = std::max(peak, static_cast<double>(std::fabs(out[i])));
    }
    EXPECT_EQ(result.outputPeak, peak);
  }
}

TEST(OfflineProcessorTest, OtherRatesPassThroughUnchanged) {
  for (const int32_t rate : {8000, 22050, 96000}) {
    SCOPED_TRACE(rate);
    const std::vector<float> in = ramp(3000);
    std::vector<float> out(in.size());
    const OfflineResult result = processStereo(defaultToolConfig(rate, hostFramesFor(rate)), in.data(), 3000, out.data());
    EXPECT_FALSE(result.processed);
    EXPECT_EQ(out, in);
  }
}

TEST(OfflineProcessorTest, DefaultConfiguration) {
  const EngineConfig c = defaultToolConfig(44100, hostFramesFor(44100));
  EXPECT_EQ(c.sampleRate, 44100);
  EXPECT_EQ(c.channelCount, 2);
  EXPECT_EQ(c.framesPerBuffer, 441);
  EXPECT_EQ(hostFramesFor(48000), 480);
  EXPECT_EQ(c.section2Enabled, 1);
  EXPECT_EQ(c.section3Enabled, 0);
  const int32_t section2[] = {1, 14, 515, 25844};
  const int32_t section3[] = {20000, 4000, 20000, 50000, 25, 20, 16384};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(c.section2.params[i], i < 4 ? section2[i] : 0) << i;
    EXPECT_EQ(c.section3.params[i], i < 7 ? section3[i] : 0) << i;
  }
  EXPECT_EQ(c.section1Enabled | c.section4Enabled | c.section5Enabled, 0);
}

TEST(OfflineProcessorTest, ReportsProgressUpToTheTotal) {
  const std::vector<float> in = ramp(20000);
  std::vector<float> out(in.size());
  int64_t last = -1;
  int calls = 0;
  processStereo(defaultToolConfig(48000, 480), in.data(), 20000, out.data(), [&](int64_t done, int64_t total) {
    // Starting last at -1 lets a first report of 0 pass; equal reports in a row pass too.
    EXPECT_GE(done, last);
    EXPECT_EQ(total, 20000);
    last = done;
    ++calls;
  });
  EXPECT_EQ(last, 20000);
  EXPECT_GT(calls, 1);
}

}  // namespace
}  // namespace velcvx::tools
