#include "engine/framer/block_framer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace velcvx {
namespace {

// Drives a framer with a ramp input and a pass-through "processing", and
// records on which calls (1-based) a block completed.
template <int B>
std::vector<int> completionCalls(int32_t framesPerCall, int calls) {
  BlockFramer<B> framer;
  EXPECT_EQ(framer.init(2, framesPerCall), 0);
  std::vector<int16_t> in(2 * framesPerCall), out(2 * framesPerCall);
  std::vector<int> completed;
  for (int call = 1; call <= calls; ++call) {
    if (framer.collect(in.data(), out.data()) == 1) completed.push_back(call);
    BlockPair* list = nullptr;
    const int32_t n = framer.readyBlocks(&list);
    framer.beginBlocks();
    for (int32_t i = 0; i < n; ++i) std::copy_n(list[i].input, 2 * B, list[i].output);
    framer.finish();
    EXPECT_EQ(framer.inputCount() + framer.outputCount(), 2 * B);
  }
  return completed;
}

TEST(BlockFramerTest, BlockCompletionSequences) {
  // The call numbers on which blocks complete, for the host and leveler sizes.
  EXPECT_EQ(completionCalls<1024>(480, 20), (std::vector<int>{3, 5, 7, 9, 11, 13, 15, 18, 20}));
  EXPECT_EQ(completionCalls<1024>(441, 17), (std::vector<int>{3, 5, 7, 10, 12, 14, 17}));
  EXPECT_EQ(completionCalls<240>(128, 17), (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 15, 17}));
}

TEST(BlockFramerTest, InitRejectsBadSettings) {
  BlockFramer<1024> engineFramer;
  EXPECT_EQ(engineFramer.init(3, 480), -1);
  EXPECT_EQ(engineFramer.init(0, 480), -1);
  EXPECT_EQ(engineFramer.init(2, 0), -1);
  EXPECT_EQ(engineFramer.init(2, 1025), -1);
  EXPECT_EQ(engineFramer.init(2, 1024), 0);
  EXPECT_EQ(engineFramer.init(1, 1), 0);
  BlockFramer<240> levelerFramer;
  EXPECT_EQ(levelerFramer.init(2, 241), -1);
  EXPECT_EQ(levelerFramer.init(2, 240), 0);
}

// Output equals input delayed by exactly one block, for sizes that do and do
// not divide the block.
class BlockFramerDelayTest : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(BlockFramerDelayTest, OutputIsInputDelayedByOneBlock) {
  const auto [channels, framesPerCall] = GetParam();
  BlockFramer<1024> framer;
  ASSERT_EQ(framer.init(channels, framesPerCall), 0);
  const int32_t n = channels * framesPerCall;
  const int32_t delay = channels * 1024;
  std::vector<int16_t> in(n), out(n), all;
  int16_t next = 1;
  for (int call = 0; call < 40; ++call) {
    for (auto& s : in) s = next++;
    framer.collect(in.data(), out.data());
    BlockPair* list = nullptr;
    const int32_t ready = framer.readyBlocks(&list);
    framer.beginBlocks();
    for (int32_t i = 0; i < ready; ++i) std::copy_n(list[i].input, delay, list[i].output);
    framer.finish();
    all.insert(all.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const int16_t expected = i < static_cast<size_t>(delay) ? 0 : static_cast<int16_t>(i - delay + 1);
    ASSERT_EQ(all[i], expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockFramerDelayTest,
                         ::testing::Values(std::pair{2, 480}, std::pair{2, 441}, std::pair{2, 1024},
                                           std::pair{2, 1}, std::pair{1, 333}, std::pair{2, 512}));

// Calls of changing sizes (a plugin host's buffers) keep the one-block delay:
// the ramp comes out whole, shifted by exactly one block. Sizes from 1 to the
// block, in orders that leave every fill level of the input ring behind.
TEST(BlockFramerTest, ChangingCallSizesKeepTheDelay) {
  const std::vector<std::vector<int32_t>> patterns = {
      {1, 1023, 1024, 2, 1000, 24}, {333, 1024, 1, 700, 7, 512}, {1024, 1023, 1, 1, 1022}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.front());
    BlockFramer<1024> framer;
    ASSERT_EQ(framer.init(2, pattern.front()), 0);
    std::vector<int16_t> all;
    int16_t next = 1;
    for (int call = 0; call < 60; ++call) {
      const int32_t frames = pattern[static_cast<size_t>(call) % pattern.size()];
      ASSERT_EQ(framer.setFramesPerCall(frames), 0);
      std::vector<int16_t> in(2 * static_cast<size_t>(frames)), out(in.size());
      for (auto& s : in) s = next++;
      framer.collect(in.data(), out.data());
      BlockPair* list = nullptr;
      const int32_t ready = framer.readyBlocks(&list);
      framer.beginBlocks();
      for (int32_t i = 0; i < ready; ++i) std::copy_n(list[i].input, 2048, list[i].output);
      framer.finish();
      ASSERT_EQ(framer.inputCount() + framer.outputCount(), 2048);
      all.insert(all.end(), out.begin(), out.end());
    }
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(all[i], i < 2048 ? 0 : static_cast<int16_t>(i - 2048 + 1));
    }
  }
  BlockFramer<1024> framer;
  ASSERT_EQ(framer.init(2, 480), 0);
  EXPECT_EQ(framer.setFramesPerCall(0), -1);
  EXPECT_EQ(framer.setFramesPerCall(1025), -1);
  EXPECT_EQ(framer.framesPerCall(), 480);
}

TEST(BlockFramerTest, ReadyBlocksLeavesListUntouchedWhenNoBlock) {
  BlockFramer<1024> framer;
  ASSERT_EQ(framer.init(2, 480), 0);
  std::vector<int16_t> in(960), out(960);
  EXPECT_EQ(framer.collect(in.data(), out.data()), 0);
  BlockPair sentinel{};
  BlockPair* list = &sentinel;
  EXPECT_EQ(framer.readyBlocks(&list), 0);
  EXPECT_EQ(list, &sentinel);
}

// run() and runEmitting() over calls of any size, alone and between collect
// / finish rounds, give the stream one block late with every block
// processed once and in order: each block comes out negated plus its number
// (blocks counted from the start of the stream, the queued silence being
// block -1). runEmitting hands the output over in order, piece after piece.
TEST(BlockFramerTest, RunKeepsTheDelayAndTheBlockOrder) {
  struct Case {
    const char* name;
    int32_t channels;
    // Per call: 0 marks a collect / finish round of framesPerCall, a negative
    // count a runEmitting call of that many frames.
    std::vector<int32_t> frames;
  };
  const std::vector<Case> cases = {
      {"leveler blocks of 1024", 2, {1024}},
      {"one frame at a time", 2, {1}},
      {"sizes around the block", 2, {239, 240, 241, 1, 480, 719, 7}},
      {"several blocks a call", 2, {2000, 3, 1500}},
      {"mixed with rounds", 2, {1024, 0, 0, 300, 0, 1024, 0}},
      {"mono", 1, {1024, 0, 100, 0, 0, 241}},
      {"emitted, engine blocks", 2, {-1024}},
      {"emitted, sizes around the block", 2, {-239, -240, -241, -1, -480, -719, -7}},
      {"emitted, several blocks a call, mixed", 2, {-2000, 0, 1024, -3, 0, -1500}},
  };
  constexpr int32_t kBlock = 240;
  constexpr int32_t kFramesPerCall = 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockFramer<kBlock> framer;
    ASSERT_EQ(framer.init(c.channels, kFramesPerCall), 0);
    const int32_t b = c.channels * kBlock;
    int16_t blockNumber = 0;
    const auto process = [&](const int16_t* block, int16_t* slot) {
      for (int32_t i = 0; i < b; ++i) slot[i] = static_cast<int16_t>(-block[i] + blockNumber);
      ++blockNumber;
    };
    std::vector<int16_t> all;
    int16_t next = 1;
    for (int call = 0; call < 40; ++call) {
      const int32_t frames = c.frames[static_cast<size_t>(call) % c.frames.size()];
      const int32_t n = c.channels * (frames == 0 ? kFramesPerCall : frames < 0 ? -frames : frames);
      std::vector<int16_t> in(static_cast<size_t>(n)), out(in.size(), 0x5A5A);
      for (auto& v : in) v = next++;
      if (frames == 0) {
        framer.collect(in.data(), out.data());
        BlockPair* list = nullptr;
        const int32_t ready = framer.readyBlocks(&list);
        framer.beginBlocks();
        for (int32_t i = 0; i < ready; ++i) process(list[i].input, list[i].output);
        framer.finish();
      } else if (frames < 0) {
        int32_t written = 0;
        framer.runEmitting(in.data(), -frames, process,
                           [&](int32_t at, const int16_t* samples, int32_t count) {
                             ASSERT_EQ(at, written);
                             ASSERT_LE(at + count, n);
                             std::copy_n(samples, count, out.begin() + at);
                             written += count;
                           });
        ASSERT_EQ(written, n);
      } else {
        framer.run(in.data(), out.data(), frames, process);
      }
      ASSERT_EQ(framer.inputCount() + framer.outputCount(), b);
      all.insert(all.end(), out.begin(), out.end());
    }
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      if (i < static_cast<size_t>(b)) {
        ASSERT_EQ(all[i], 0);
        continue;
      }
      const size_t source = i - static_cast<size_t>(b);  // stream position of the input sample
      const auto value = static_cast<int16_t>(source + 1);
      const auto block = static_cast<int16_t>(source / static_cast<size_t>(b));
      ASSERT_EQ(all[i], static_cast<int16_t>(-value + block));
    }
  }
}

}  // namespace
}  // namespace velcvx
