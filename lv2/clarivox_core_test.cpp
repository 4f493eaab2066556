// The host-free core: its stream is the engine's stream whatever the buffer
// sizes, the default design is the built-in table set, switches fade over
// one block, and bad tunings are refused with a reason.
#include "lv2/clarivox_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "lv2/testing/test_signal.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::lv2 {
namespace {

struct Planar {
  std::vector<float> left, right;
};

Planar split(const std::vector<float>& interleaved) {
  Planar p;
  for (size_t i = 0; i < interleaved.size(); i += 2) {
    p.left.push_back(interleaved[i]);
    p.right.push_back(interleaved[i + 1]);
  }
  return p;
}

// Runs `input` through a core in buffers cycling through `sizes`, switching
// at `switchAt` (a frame count; negative: never) to `later`.
struct Switches {
  bool enabled;
  bool autoVolume;
};
Planar runCore(double rate, const Planar& input, const std::vector<uint32_t>& sizes, Switches first,
               int64_t switchAt = -1, Switches later = {}, bool inPlace = false) {
  auto core = std::make_unique<ClarivoxCore>(rate);
  core->setSwitches(first.enabled, first.autoVolume);
  core->restart();
  Planar out{std::vector<float>(input.left.size()), std::vector<float>(input.right.size())};
  if (inPlace) out = input;
  const size_t total = input.left.size();
  size_t done = 0;
  for (size_t call = 0; done < total; ++call) {
    if (switchAt >= 0 && done >= static_cast<size_t>(switchAt)) core->setSwitches(later.enabled, later.autoVolume);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(sizes[call % sizes.size()], total - done));
    const float* inL = inPlace ? out.left.data() + done : input.left.data() + done;
    const float* inR = inPlace ? out.right.data() + done : input.right.data() + done;
    core->process(inL, inR, out.left.data() + done, out.right.data() + done, n);
    done += n;
  }
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ClarivoxCoreTest, DefaultDesignIsTheBuiltInTableSet) {
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(designTuning(defaultTuningControls(), *tuning, why)) << why;
  // The checked-in tables come from the table generator.
  EXPECT_EQ(std::memcmp(tuning->set.b0, factorySet.b0, sizeof factorySet.b0), 0);
  EXPECT_EQ(std::memcmp(tuning->set.b1, factorySet.b1, sizeof factorySet.b1), 0);
  EXPECT_EQ(std::memcmp(tuning->set.b2, factorySet.b2, sizeof factorySet.b2), 0);
  EXPECT_EQ(std::memcmp(tuning->set.negA1, factorySet.negA1, sizeof factorySet.negA1), 0);
  EXPECT_EQ(std::memcmp(tuning->set.negA2, factorySet.negA2, sizeof factorySet.negA2), 0);
  EXPECT_EQ(tuning->set.slopeSelect, 500);
  EXPECT_EQ(tuning->boostCeilingDb, 14);
  EXPECT_EQ(tuning->inputGain, 0);
  EXPECT_EQ(tuning->outputGain, 0);
}

TEST(ClarivoxCoreTest, ControlsAreTakenAsTheirShortestDecimal) {
  EXPECT_EQ(decimalValue(0.7f), 0.7);
  EXPECT_EQ(decimalValue(1.4f), 1.4);
  EXPECT_EQ(decimalValue(544.0f), 544.0);
  EXPECT_EQ(decimalValue(-3.25f), -3.25);
  EXPECT_NE(static_cast<double>(0.7f), 0.7);
}

// Buffer sizes change nothing: one frame at a time (lv2apply), the module's
// 480, sizes that do not divide the block, sizes over a block, and in place,
// all give the stream of 1024-frame buffers bit for bit.
TEST(ClarivoxCoreTest, BufferSizesDoNotChangeTheStream) {
  for (const double rate : {44100.0, 48000.0}) {
    for (const Switches switches : {Switches{true, false}, Switches{true, true}}) {
      SCOPED_TRACE(rate);
      SCOPED_TRACE(switches.autoVolume);
      const Planar input = split(testing::makeTestSignal(static_cast<int32_t>(rate), 30000));
      const Planar reference = runCore(rate, input, {1024}, switches);
      const std::vector<std::vector<uint32_t>> patterns = {{1}, {480}, {441, 37, 1000}, {4096}, {3000, 1, 2049}};
      for (const auto& sizes : patterns) {
        SCOPED_TRACE(sizes.front());
        const Planar got = runCore(rate, input, sizes, switches);
        EXPECT_TRUE(sameBits(got.left, reference.left));
        EXPECT_TRUE(sameBits(got.right, reference.right));
      }
      const Planar inPlace = runCore(rate, input, {700, 129}, switches, -1, {}, true);
      EXPECT_TRUE(sameBits(inPlace.left, reference.left));
      EXPECT_TRUE(sameBits(inPlace.right, reference.right));
    }
  }
}

// Switched off the engine runs both stages out: the input, delayed by the
// reported latency, to 16 bits and back.
TEST(ClarivoxCoreTest, SwitchedOffIsTheDelayedInput) {
  const Planar input = split(testing::makeTestSignal(48000, 8000));
  const Planar out = runCore(48000.0, input, {333}, Switches{false, true});
  ClarivoxCore core(48000.0);
  core.setSwitches(false, true);
  core.restart();
  const auto latency = static_cast<size_t>(core.latencyFrames());
  ASSERT_EQ(latency, 1024u);
  for (size_t i = 0; i < input.left.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < latency) {
      ASSERT_EQ(out.left[i], 0.0f);
      continue;
    }
    ASSERT_NEAR(out.left[i], input.left[i - latency], 1.0 / 32768.0);
    ASSERT_NEAR(out.right[i], input.right[i - latency], 1.0 / 32768.0);
  }
}

// A switch takes effect at the engine block after the buffer that brings
// it, once the latency has passed: up to there the output is the stream that
// kept the old setting, and the fade's first frame is still that stream
// (the crossfade starts at its `from` side). Switched off, the fade block
// lies between the two streams (within a 16-bit step of rounding) and from
// then on the output is the stream that was off all along. (A stage switched
// on starts from a fresh or an old state, not from that of a stage that ran
// all along, so no such stream exists to compare with.)
TEST(ClarivoxCoreTest, SwitchingFadesOverOneBlock) {
  struct Case {
    Switches from, to;
  };
  const Case cases[] = {{{true, false}, {false, false}}, {{true, true}, {false, true}},
                        {{false, false}, {true, false}}, {{true, false}, {true, true}},
                        {{true, true}, {true, false}}};
  const Planar input = split(testing::makeTestSignal(44100, 16384));
  // The engine block that begins at frame 4096 is the first the switch
  // shapes; it comes out one block later.
  constexpr int64_t kSwitchAt = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.enabled * 8 + c.from.autoVolume * 4 + c.to.enabled * 2 + c.to.autoVolume);
    const Planar before = runCore(44100.0, input, {512}, c.from);
    const Planar after = runCore(44100.0, input, {512}, c.to);
    const Planar got = runCore(44100.0, input, {512}, c.from, kSwitchAt, c.to);
    const size_t fadeStart = kSwitchAt + 1024;
    const size_t fadeEnd = fadeStart + 1024;
    for (size_t i = 0; i <= fadeStart; ++i) ASSERT_EQ(got.left[i], before.left[i]) << i;
    EXPECT_FALSE(std::equal(got.left.begin() + fadeStart, got.left.begin() + fadeEnd,
                            before.left.begin() + fadeStart));
    if (c.to.enabled) continue;
    // (With the level control fading out in front of it, the equaliser's
    // own fade runs on a mixed input: not between the two streams.)
    for (size_t i = fadeStart; i < fadeEnd && !c.from.autoVolume; ++i) {
      const float lo = std::min(before.left[i], after.left[i]) - 1.0f / 32768.0f;
      const float hi = std::max(before.left[i], after.left[i]) + 1.0f / 32768.0f;
      ASSERT_TRUE(got.left[i] >= lo && got.left[i] <= hi) << i;
    }
    for (size_t i = fadeEnd; i < input.left.size(); ++i) ASSERT_EQ(got.left[i], after.left[i]) << i;
  }
}

TEST(ClarivoxCoreTest, LatencyFollowsTheLevelControl) {
  ClarivoxCore core(48000.0);
  std::vector<float> l(2048, 0.1f), r(2048, 0.1f);
  const struct {
    Switches switches;
    int32_t latency;
  } cases[] = {{{true, false}, 1024}, {{true, true}, 1264}, {{false, true}, 1024}, {{false, false}, 1024}};
  for (const auto& c : cases) {
    core.setSwitches(c.switches.enabled, c.switches.autoVolume);
    // Once the fade has run its block, the latency is the new setting's.
    core.process(l.data(), r.data(), l.data(), r.data(), 2048);
    EXPECT_EQ(core.latencyFrames(), c.latency);
  }
}

TEST(ClarivoxCoreTest, OtherRatesPassThrough) {
  for (const double rate : {96000.0, 32000.0, 22050.0, 44100.5}) {
    SCOPED_TRACE(rate);
    ClarivoxCore core(rate);
    core.setSwitches(true, true);
    const Planar input = split(testing::makeTestSignal(48000, 3000));
    Planar out{std::vector<float>(3000), std::vector<float>(3000)};
    core.process(input.left.data(), input.right.data(), out.left.data(), out.right.data(), 3000);
    EXPECT_TRUE(sameBits(out.left, input.left));
    EXPECT_TRUE(sameBits(out.right, input.right));
    EXPECT_EQ(core.latencyFrames(), 0);
    EXPECT_FALSE(core.processing());
  }
}

// A tuning taken while streaming: from the next buffer on the filter bank
// runs it from a fresh start, as a core that began with it... once the
// block that was being filled when it came is out.
TEST(ClarivoxCoreTest, AppliedTuningChangesTheSound) {
  TuningControls controls = defaultTuningControls();
  controls.sections[0] = {1000.0f, 6.0f, 2.0f};
  controls.inputGainDb = -6.0f;
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(designTuning(controls, *tuning, why)) << why;
  const Planar input = split(testing::makeTestSignal(48000, 12288));
  const Planar plain = runCore(48000.0, input, {1024}, {true, false});
  ClarivoxCore core(48000.0);
  core.setSwitches(true, false);
  core.restart();
  Planar out{std::vector<float>(12288), std::vector<float>(12288)};
  for (size_t at = 0; at < 12288; at += 1024) {
    if (at == 4096) core.applyTuning(*tuning);
    core.process(input.left.data() + at, input.right.data() + at, out.left.data() + at, out.right.data() + at,
                 1024);
  }
  // Unchanged up to the blocks the new tuning shapes (those in the engine
  // after the 1024-frame latency), changed after.
  EXPECT_TRUE(std::equal(out.left.begin(), out.left.begin() + 4096 + 1024, plain.left.begin()));
  EXPECT_FALSE(std::equal(out.left.begin() + 4096 + 1024, out.left.end(), plain.left.begin() + 4096 + 1024));
}

// Blob refusals, by the reader's rules and the stability check.
TEST(ClarivoxCoreTest, BadBlobsAreRefusedWithAReason) {
  // A good blob: the built-in set as floats (every value came from a float,
  // so q / 2^28 is exact), header 0 dB, 0 dB, 14, 500.
  std::vector<uint8_t> good(kBlobBytes);
  auto putFloat = [&](std::vector<uint8_t>& b, size_t at, float v) {
    const auto u = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
  };
  auto putInt = [&](std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  putInt(good, kBlobBoostCeilingOffset, 14);
  putInt(good, kBlobSlopeSelectOffset, 500);
  const int32_t* tables[] = {factorySet.b0, factorySet.b1, factorySet.b2, factorySet.negA1, factorySet.negA2};
  for (size_t t = 0; t < 5; ++t) {
    for (size_t j = 0; j < kBlobTableEntries; ++j) {
      putFloat(good, kBlobB0Offset + t * kBlobTableBytes + 4 * j, static_cast<float>(tables[t][j] / 268435456.0));
    }
  }
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(readTuningBlob(good.data(), good.size(), *tuning, why)) << why;
  EXPECT_EQ(std::memcmp(tuning->set.negA1, factorySet.negA1, sizeof factorySet.negA1), 0);

  struct Case {
    const char* name;
    size_t size;
    size_t at;  // a float written at this offset (SIZE_MAX: none)
    float value;
    const char* reason;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"short", kBlobBytes - 1, SIZE_MAX, 0.0f, "16055 bytes"},
      {"long", kBlobBytes + 1, SIZE_MAX, 0.0f, "16057 bytes"},
      {"empty", 0, SIZE_MAX, 0.0f, "0 bytes"},
      {"NaN coefficient", kBlobBytes, kBlobB1Offset + 40, nan, "not finite"},
      {"coefficient 8.0", kBlobBytes, kBlobB0Offset, 8.0f, "magnitude 8.0"},
      {"infinite gain", kBlobBytes, kBlobInputGainOffset, std::numeric_limits<float>::infinity(), "gain"},
      // -a2 = -1: a pole on the unit circle in section 1, column 7.
      {"unstable", kBlobBytes, kBlobNegA2Offset + 4 * (401 + 7), -1.0f, "section 1 column 7 is unstable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    bytes.resize(c.size);
    if (c.at != SIZE_MAX) putFloat(bytes, c.at, c.value);
    why.clear();
    EXPECT_FALSE(readTuningBlob(bytes.data(), bytes.size(), *tuning, why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(ClarivoxCoreTest, ImpossibleDesignsAreRefused) {
  struct Case {
    const char* name;
    TuningControls::Section section;
  };
  const Case cases[] = {
      {"NaN boost", {544.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f}},
      {"above half the design rate", {22050.0f, 6.0f, 1.0f}},
      {"zero Q", {544.0f, 6.0f, 0.0f}},
      {"negative frequency", {-5.0f, 6.0f, 1.0f}},
  };
  auto tuning = std::make_unique<Tuning>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuningControls controls = defaultTuningControls();
    controls.sections[1] = c.section;
    std::string why;
    EXPECT_FALSE(designTuning(controls, *tuning, why));
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace velcvx::lv2
