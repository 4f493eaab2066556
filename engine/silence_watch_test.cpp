// The rule for stopping the engine in a silence: after a sound, silent
// buffers run until the output has stayed below 16 sample units for 4096
// frames in a row, counted across buffers of any size.
#include "engine/silence_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velcvx {
namespace {

constexpr float kUnit = 1.0f / 32768.0f;

// Feeds `buffers` silent buffers of `frames` stereo frames, each quiet but
// for `sample` at interleaved index `at` of the first one (none when `at` is
// negative), and returns how many of them the engine ran.
int buffersRun(uint32_t frames, int buffers, int at, float sample) {
  SilenceWatch watch;
  watch.reset();
  watch.soundTaken();
  int ran = 0;
  for (int b = 0; b < buffers && watch.engineRuns(); ++b, ++ran) {
    std::vector<float> out(2 * size_t{frames}, 3.0f * kUnit);  // the engine's idle: a few units
    if (b == 0 && at >= 0) out[static_cast<size_t>(at)] = sample;
    watch.silenceGiven(out.data(), frames, 2);
  }
  return ran;
}

TEST(SilenceWatchTest, StopsAfter4096QuietFramesSinceTheLastLoudOne) {
  struct Case {
    const char* name;
    uint32_t frames;
    int at;
    float sample;
    int expectedRun;  // of 10000 buffers
  };
  const Case cases[] = {
      {"quiet from the start, 1-frame buffers", 1, -1, 0.0f, 4096},
      {"quiet from the start, 480-frame buffers", 480, -1, 0.0f, 9},  // 9 x 480 >= 4096
      {"quiet from the start, 1024-frame buffers", 1024, -1, 0.0f, 4},
      {"16 units in the last frame of the first buffer", 480, 2 * 479, 16.0f * kUnit, 10},
      {"-16 units, right channel, last frame", 480, 2 * 479 + 1, -16.0f * kUnit, 10},
      {"16 units in its first frame", 480, 0, 16.0f * kUnit, 9},  // 479 + 8 x 480 >= 4096
      {"just under 16 units anywhere", 480, 2 * 479, 15.99f * kUnit, 9},
      {"a loud sample at frame 100 of 1024", 1024, 200, 0.5f, 5},  // 923 + 4 x 1024 >= 4096
      {"a 1-frame buffer that is loud", 1, 1, -0.5f, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffersRun(c.frames, 10000, c.at, c.sample), c.expectedRun);
  }
}

TEST(SilenceWatchTest, AFreshEngineAndASoundDecideWhetherSilenceRuns) {
  SilenceWatch watch;
  watch.reset();
  EXPECT_FALSE(watch.engineRuns()) << "a freshly prepared engine holds nothing";
  watch.soundTaken();
  EXPECT_TRUE(watch.engineRuns());
  const std::vector<float> quiet(2 * 4096, 0.0f);
  watch.silenceGiven(quiet.data(), 4095, 2);
  EXPECT_TRUE(watch.engineRuns());
  watch.silenceGiven(quiet.data(), 1, 2);
  EXPECT_FALSE(watch.engineRuns());
  // Further quiet output keeps it stopped (the count does not wrap).
  for (int i = 0; i < 1000; ++i) watch.silenceGiven(quiet.data(), 4096, 2);
  EXPECT_FALSE(watch.engineRuns());
  watch.soundTaken();
  EXPECT_TRUE(watch.engineRuns()) << "a sound starts the count again";
}

}  // namespace
}  // namespace velcvx
