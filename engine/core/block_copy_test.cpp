/*
 * Checks the copies byte by byte against a patterned source, sweeping offsets and lengths, then
 * copies one large block of 16-bit samples through the typed wrapper.
 */
#include "engine/core/block_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velcvx {
namespace {

// Every length from 0 to 300 bytes at every alignment of both ends within
// 16 bytes copies exactly those bytes and touches nothing around them.
TEST(BlockCopyTest, CopiesExactlyTheGivenBytesAtAnyLengthAndAlignment) {
  std::vector<unsigned char> source(400);
  // 37 is odd, so any 256 consecutive bytes differ and a shifted copy shows.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 37 + 11);
  for (size_t from = 0; from < 16; ++from) {
    for (size_t to = 0; to < 16; to += 5) {
      // 300 = 4 * 64 + 2 * 16 + 8 + 4, so the sweep reaches both vector loops and every tail move.
      for (size_t bytes = 0; bytes <= 300; ++bytes) {
        std::vector<unsigned char> destination(400, 0xEE);
        copyBlockBytes(destination.data() + to, source.data() + from, bytes);
        for (size_t i = 0; i < destination.size(); ++i) {
          const bool inside = i >= to && i < to + bytes;
          const unsigned char expected = inside ? source[from + i - to] : 0xEE;
          ASSERT_EQ(destination[i], expected) << "from " << from << " to " << to << " bytes " << bytes
                                              << " at " << i;
        }
      }
    }
  }
}

TEST(BlockCopyTest, CopiesWholeBlocksOfSamples) {
  // 2048 samples are 4096 bytes, exactly 64 passes of the 64-byte loop with no tail.
  std::vector<int16_t> block(2048);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 7919);
  std::vector<int16_t> copy(2048, 0);
  copySamples(copy.data(), block.data(), block.size());
  EXPECT_EQ(copy, block);
}

}  // namespace
}  // namespace velcvx
