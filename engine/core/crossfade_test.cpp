#include "engine/core/crossfade.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace velcvx {
namespace {

using Block = std::array<int16_t, 2048>;

// The fade of one sample, written out from its definition in 64 bits with
// floor division, independent of the helper's 32-bit shift.
int16_t expectedFade(int16_t from, int16_t to, int32_t frame) {
  const int64_t num = int64_t{from} * (1024 - frame) + int64_t{to} * frame + 1;
  int64_t q = num / 1024;
  if (num % 1024 != 0 && num < 0) --q;  // floor, i.e. toward minus infinity
  return static_cast<int16_t>(q);
}

// Two blocks with different content per channel and sign, including both
// extremes, so that every frame weight is exercised with varied values.
struct Blocks {
  Block from{};
  Block to{};
  Blocks() {
    for (int32_t i = 0; i < 2048; ++i) {
      from[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
      to[i] = static_cast<int16_t>(32767 - (i * 104729) % 65536);
    }
    from[0] = 32767;
    to[0] = -32768;
    from[2047] = -32768;
    to[2047] = 32767;
  }
};

TEST(CrossfadeTest, MatchesTheFormulaForEveryFrame) {
  const Blocks b;
  Block out{};
  crossfadeBlock(b.from.data(), b.to.data(), out.data());
  for (int32_t k = 0; k < 2048; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(out[k], expectedFade(b.from[k], b.to[k], k / 2));
  }
}

TEST(CrossfadeTest, EndPointsAndRounding) {
  const struct {
    int16_t from, to;
    int32_t frame;
    int16_t expected;
  } kCases[] = {
      {1234, -4321, 0, 1234},        // frame 0 is exactly `from`
      {-32768, 32767, 0, -32768},
      {0, 1024, 1023, 1023},          // 1023/1024 of the way
      {0, -1024, 1023, -1023},        // (-1047552 + 1) >> 10 = -1023 (floor of -1022.999)
      {1024, 0, 1023, 1},             // (1024 + 1) >> 10
      {0, 1, 512, 0},                 // 513 >> 10
      {0, -1, 512, -1},               // -511 >> 10 rounds toward minus infinity
      {-1, 0, 1, -1},                 // (-1023 + 1) >> 10
      {32767, 32767, 777, 32767},     // equal inputs pass unchanged
      {-32768, -32768, 777, -32768},
      {32767, -32768, 1023, -32704},  // -33488896 >> 10
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " @ " << c.frame);
    EXPECT_EQ(crossfadeSample(c.from, c.to, c.frame), c.expected);
    EXPECT_EQ(crossfadeSample(c.from, c.to, c.frame), expectedFade(c.from, c.to, c.frame));
  }
}

// The engine fades in place into either operand; the result must be the same
// as into a separate block.
TEST(CrossfadeTest, InPlaceIntoEitherOperand) {
  const Blocks b;
  Block expected{};
  crossfadeBlock(b.from.data(), b.to.data(), expected.data());

  Block to = b.to;
  crossfadeBlock(b.from.data(), to.data(), to.data());
  EXPECT_EQ(to, expected);

  Block from = b.from;
  crossfadeBlock(from.data(), b.to.data(), from.data());
  EXPECT_EQ(from, expected);
}

}  // namespace
}  // namespace velcvx
