#include "tools/audio_io/pipelined_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace velcvx::tools {
namespace {

// A source of `total` frames whose samples count up, handing out at most
// `largestRead` frames per call (a short read only at the end), optionally
// failing once `failAt` frames have been given.
struct CountingSource {
  int64_t total;
  int64_t failAt = -1;
  int64_t next = 0;

  int64_t operator()(float* stereo, int64_t maxFrames, std::string& problem) {
    if (failAt >= 0 && next >= failAt) {
      problem = "disk on fire at frame " + std::to_string(next);
      return -1;
    }
    const int64_t n = std::min(maxFrames, total - next);
    for (int64_t f = 0; f < n; ++f) {
      stereo[2 * f] = static_cast<float>(next + f);
      stereo[2 * f + 1] = -static_cast<float>(next + f);
    }
    next += n;
    return n;
  }
};

// Whatever the reader's chunk size and the caller's request size, the
// caller gets every frame in order and a short read only at the end.
TEST(PrefetchingReaderTest, DeliversEveryFrameInOrder) {
  struct Case {
    int64_t total, chunk, request;
  };
  static constexpr Case kCases[] = {
      {1000, 100, 100}, {1000, 100, 37}, {1000, 64, 1000}, {999, 100, 100},
      {0, 16, 16},      {5, 16, 16},     {160, 16, 16},    {100000, 4096, 6000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.total << " frames, chunk " << c.chunk << ", request " << c.request);
    PrefetchingReader reader(CountingSource{c.total}, c.chunk);
    std::vector<float> buffer(static_cast<size_t>(2 * c.request));
    int64_t seen = 0;
    for (;;) {
      std::string problem;
      const int64_t got = reader.read(buffer.data(), c.request, problem);
      ASSERT_GE(got, 0) << problem;
      for (int64_t f = 0; f < got; ++f) {
        ASSERT_EQ(buffer[2 * f], static_cast<float>(seen + f));
        ASSERT_EQ(buffer[2 * f + 1], -static_cast<float>(seen + f));
      }
      seen += got;
      if (got < c.request) break;
    }
    EXPECT_EQ(seen, c.total);
    std::string problem;
    EXPECT_EQ(reader.read(buffer.data(), c.request, problem), 0) << "reads after the end give nothing";
  }
}

// In place: next() hands out each chunk as read ahead, every frame in order,
// whole chunks but the last, then 0; after a read() that took part of a
// chunk, the rest of it; and a failure where it happened.
TEST(PrefetchingReaderTest, NextHandsOutTheChunksInPlace) {
  struct Case {
    int64_t total, chunk, firstRead;  // firstRead: frames taken by read() first
  };
  static constexpr Case kCases[] = {
      {1000, 100, 0}, {999, 100, 0}, {0, 16, 0}, {5, 16, 0}, {160, 16, 0}, {1000, 100, 37}, {100000, 4096, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.total << " frames, chunk " << c.chunk << ", read " << c.firstRead);
    PrefetchingReader reader(CountingSource{c.total}, c.chunk);
    std::string problem;
    int64_t seen = 0;
    if (c.firstRead > 0) {
      std::vector<float> buffer(static_cast<size_t>(2 * c.firstRead));
      seen = reader.read(buffer.data(), c.firstRead, problem);
      ASSERT_EQ(seen, std::min(c.firstRead, c.total)) << problem;
    }
    for (int calls = 0;; ++calls) {
      float* stereo = nullptr;
      const int64_t got = reader.next(stereo, problem);
      ASSERT_GE(got, 0) << problem;
      if (got == 0) break;
      const int64_t expected = calls == 0 && seen % c.chunk != 0 ? c.chunk - seen % c.chunk
                                                                  : std::min(c.chunk, c.total - seen);
      ASSERT_EQ(got, expected);
      for (int64_t f = 0; f < got; ++f) {
        ASSERT_EQ(stereo[2 * f], static_cast<float>(seen + f));
        ASSERT_EQ(stereo[2 * f + 1], -static_cast<float>(seen + f));
      }
      stereo[0] = -1.0f;  // the caller may write the chunk it holds
      seen += got;
    }
    EXPECT_EQ(seen, c.total);
    float* stereo = nullptr;
    EXPECT_EQ(reader.next(stereo, problem), 0) << "nothing after the end";
  }
  PrefetchingReader failing(CountingSource{10000, 300}, 100);
  std::string problem;
  float* stereo = nullptr;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(failing.next(stereo, problem), 100);
  EXPECT_EQ(failing.next(stereo, problem), -1);
  EXPECT_EQ(problem, "disk on fire at frame 300");
}

// A failing source: the frames before the failure arrive, then -1 with the
// source's message, where the failure happened.
TEST(PrefetchingReaderTest, ReportsTheSourcesFailureWhereItHappened) {
  PrefetchingReader reader(CountingSource{10000, 300}, 100);
  std::vector<float> buffer(2 * 100);
  std::string problem;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.read(buffer.data(), 100, problem), 100);
  EXPECT_EQ(reader.read(buffer.data(), 100, problem), -1);
  EXPECT_EQ(problem, "disk on fire at frame 300");
}

// A reader dropped before its source is read (the stream failed) stops its
// thread, even with every chunk filled and waiting.
TEST(PrefetchingReaderTest, StopsWhenAbandonedWithAFullPipe) {
  std::atomic<int64_t> calls{0};
  {
    PrefetchingReader reader(
        [&calls](float*, int64_t maxFrames, std::string&) {
          ++calls;
          return maxFrames;  // an endless source
        },
        16, 2);
    std::vector<float> buffer(2 * 16);
    std::string problem;
    EXPECT_EQ(reader.read(buffer.data(), 16, problem), 16);
  }
  EXPECT_GE(calls.load(), 1);
}

struct CollectingSink {
  std::vector<float>* written;
  int64_t failAfter = -1;  // frames accepted before writes fail

  bool operator()(const float* stereo, int64_t frames, std::string& problem) {
    const auto had = static_cast<int64_t>(written->size() / 2);
    if (failAfter >= 0 && had + frames > failAfter) {
      problem = "disk full";
      return false;
    }
    written->insert(written->end(), stereo, stereo + 2 * frames);
    return true;
  }
};

// Writes of any size reach the sink in order, split at the chunk size.
TEST(BackgroundWriterTest, WritesEverythingInOrder) {
  std::vector<float> written;
  std::vector<float> expected;
  {
    BackgroundWriter writer(CollectingSink{&written}, 64, 2);
    std::string problem;
    float value = 0.0f;
    for (const int64_t frames : {1, 63, 64, 65, 200, 0, 7}) {
      std::vector<float> block(static_cast<size_t>(2 * frames));
      for (float& s : block) s = value++;
      expected.insert(expected.end(), block.begin(), block.end());
      ASSERT_TRUE(writer.write(block.data(), frames, problem)) << problem;
    }
    ASSERT_TRUE(writer.finish(problem)) << problem;
  }
  EXPECT_EQ(written, expected);
}

// A failed write is reported by a later write or at the latest by finish,
// with the sink's message, and nothing after it is written.
TEST(BackgroundWriterTest, ReportsAFailedWrite) {
  std::vector<float> written;
  BackgroundWriter writer(CollectingSink{&written, 100}, 50, 2);
  std::vector<float> block(2 * 50, 1.0f);
  std::string problem;
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) refused = !writer.write(block.data(), 50, problem);
  std::string finishProblem;
  EXPECT_FALSE(writer.finish(finishProblem));
  EXPECT_EQ(finishProblem, "disk full");
  if (refused) {
    EXPECT_EQ(problem, "disk full");
  }
  EXPECT_EQ(written.size(), 2u * 100);
}

}  // namespace
}  // namespace velcvx::tools
