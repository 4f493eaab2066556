// Retuning while the effect plays: a change is heard without a click. A
// click is measured as the largest second difference of the output around
// the moment the change comes out, against the largest one of the signal's
// own steady output (before the change, and long after it, once the boost
// has settled): a change keeps it within 1.5 times that. A change that
// designs the same tables leaves the stream bit for bit as it was, and
// switched off the output is the input, delayed by the latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "lv2/clarivox_core.h"
#include "lv2/testing/test_signal.h"

namespace velcvx::lv2 {
namespace {

constexpr double kRate = 48000.0;
constexpr size_t kChangeAt = 3 * 48000 + 317;   // settled by then (the boost climbs for about 2 s)
constexpr size_t kTotal = kChangeAt + 4 * 48000;  // settled again at the end
constexpr uint32_t kBuffer = 480;

struct Stereo {
  std::vector<float> left, right;
};

// A steady two-tone signal at -26 dBFS per tone: one at each section's centre.
Stereo steadyTones() {
  Stereo s{std::vector<float>(kTotal), std::vector<float>(kTotal)};
  const double amplitude = std::pow(10.0, -26.0 / 20.0);
  for (size_t i = 0; i < kTotal; ++i) {
    const double t = static_cast<double>(i) / kRate;
    s.left[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 544.0 * t));
    s.right[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 2525.0 * t + 0.3));
  }
  return s;
}

struct Setting {
  TuningControls controls = defaultTuningControls();
  bool autoVolume = false;
};

// Plays `input` from `from`, and at kChangeAt (between two buffers) changes
// to `to` (the tuning designed off the audio thread beforehand, as the
// plugin's worker does).
Stereo play(const Stereo& input, const Setting& from, const Setting& to) {
  auto core = std::make_unique<ClarivoxCore>(kRate);
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  EXPECT_TRUE(designTuning(from.controls, *tuning, why)) << why;
  core->applyTuning(*tuning);
  core->setSwitches(true, from.autoVolume);
  core->restart();
  EXPECT_TRUE(designTuning(to.controls, *tuning, why)) << why;
  Stereo out{std::vector<float>(kTotal), std::vector<float>(kTotal)};
  for (size_t at = 0; at < kTotal; at += kBuffer) {
    if (at == kChangeAt - kChangeAt % kBuffer) {
      core->applyTuning(*tuning);
      core->setSwitches(true, to.autoVolume);
    }
    const auto n = static_cast<uint32_t>(std::min<size_t>(kBuffer, kTotal - at));
    core->process(input.left.data() + at, input.right.data() + at, out.left.data() + at, out.right.data() + at, n);
  }
  return out;
}

double largestSecondDifference(const std::vector<float>& x, size_t begin, size_t end) {
  double largest = 0.0;
  for (size_t i = std::max<size_t>(begin, 2); i < end; ++i) {
    largest = std::max(largest, std::fabs(static_cast<double>(x[i]) - 2.0 * static_cast<double>(x[i - 1]) + static_cast<double>(x[i - 2])));
  }
  return largest;
}

TEST(ClarivoxRetuneTest, ChangesAreHeardWithoutAStep) {
  struct Case {
    const char* name;
    std::function<void(Setting&)> change;
  };
  const Case cases[] = {
      {"low_boost 12 -> 4", [](Setting& s) { s.controls.sections[0].fullBoostDb = 4.0f; }},
      {"high_freq 2525 -> 3300", [](Setting& s) { s.controls.sections[1].centreHz = 3300.0f; }},
      {"low_q 1 -> 3", [](Setting& s) { s.controls.sections[0].q = 3.0f; }},
      {"high_boost 19 -> -6", [](Setting& s) { s.controls.sections[1].fullBoostDb = -6.0f; }},
      {"boost_ceiling 14 -> 4", [](Setting& s) { s.controls.boostCeilingDb = 4; }},
      {"slope_select 500 -> 0", [](Setting& s) { s.controls.slopeSelect = 0; }},
      {"input_gain 0 -> 20", [](Setting& s) { s.controls.inputGainDb = 20.0f; }},
      {"input_gain 0 -> -20", [](Setting& s) { s.controls.inputGainDb = -20.0f; }},
      {"output_gain 0 -> -20", [](Setting& s) { s.controls.outputGainDb = -20.0f; }},
      {"output_gain 0 -> 12", [](Setting& s) { s.controls.outputGainDb = 12.0f; }},
      {"auto_volume 0 -> 1", [](Setting& s) { s.autoVolume = true; }},
      {"auto_volume 1 -> 0", [](Setting& s) { s.autoVolume = !s.autoVolume; }},
  };
  const Stereo input = steadyTones();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setting from;
    if (std::string(c.name) == "auto_volume 1 -> 0") from.autoVolume = true;
    Setting to = from;
    c.change(to);
    const Stereo out = play(input, from, to);
    // The change comes out one block (plus the level control's frame) after
    // it went in and is faded over the next block; the window reaches a
    // block past both sides of that. (Afterwards the boost and the level
    // adapt to the new tuning as they do to any change of the sound, step
    // by step: a sound's own movement, not the change's step. Switching the
    // level control on moves the boost hardest: up to 1.53 times the
    // settled signal's second difference, 160 ms on.)
    const size_t heard = kChangeAt + 1024;
    for (const std::vector<float>* channel : {&out.left, &out.right}) {
      const double own = std::max(largestSecondDifference(*channel, heard - 24000, heard - 2048),
                                  largestSecondDifference(*channel, kTotal - 24000, kTotal));
      const double around = largestSecondDifference(*channel, heard - 2048, heard + 4096);
      EXPECT_LE(around, 1.5 * own) << (channel == &out.left ? "left" : "right") << ": " << around / own
                                   << " times the signal's own";
    }
  }
}

// input_gain 0 -> 0.01 dB designs the same tables and words (the gain is
// taken in tenths of a dB): the stream is the one that never changed.
TEST(ClarivoxRetuneTest, TheSameDesignChangesNothing) {
  const Stereo input = steadyTones();
  const Setting plain;
  Setting nudged;
  nudged.controls.inputGainDb = 0.01f;
  const Stereo unchanged = play(input, plain, plain);
  const Stereo got = play(input, plain, nudged);
  EXPECT_EQ(std::memcmp(got.left.data(), unchanged.left.data(), kTotal * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(got.right.data(), unchanged.right.data(), kTotal * sizeof(float)), 0);
}

// Switched off, the output is the input delayed by the latency, exactly:
// 16-bit input (any value k / 32768), and input between those steps, from
// the start and after switching off while playing, in buffers of any size.
TEST(ClarivoxRetuneTest, SwitchedOffIsTheInputExactly) {
  const size_t frames = 20000;
  std::vector<float> sixteen(2 * frames);
  for (size_t i = 0; i < sixteen.size(); ++i) {
    // Every 16-bit value, full scale included, in a scrambled order.
    sixteen[i] = static_cast<float>(static_cast<int32_t>((i * 40503u) % 65536u) - 32768) / 32768.0f;
  }
  const std::vector<float> between = testing::makeTestSignal(44100, static_cast<int64_t>(frames));
  struct Case {
    const char* name;
    const std::vector<float>* signal;
    int64_t offAt;  // frame the switch goes off before; 0: off from the start
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {{"16-bit, off from the start", &sixteen, 0, {256}},
                        {"16-bit, switched off", &sixteen, 5000, {333, 1, 1024, 4000}},
                        {"float, off from the start", &between, 0, {64, 1500}},
                        {"float, switched off with the level control", &between, 7001, {480}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
      left[i] = (*c.signal)[2 * i];
      right[i] = (*c.signal)[2 * i + 1];
    }
    auto core = std::make_unique<ClarivoxCore>(44100.0);
    core->setSwitches(c.offAt != 0, true);
    core->restart();
    std::vector<float> outL(frames), outR(frames);
    size_t done = 0;
    size_t switched = 0;  // the frame before which it went off
    for (size_t call = 0; done < frames; ++call) {
      if (static_cast<int64_t>(done) >= c.offAt && switched == 0) {
        core->setSwitches(false, true);
        switched = done;
      }
      const auto n = static_cast<uint32_t>(std::min<size_t>(c.sizes[call % c.sizes.size()], frames - done));
      core->process(left.data() + done, right.data() + done, outL.data() + done, outR.data() + done, n);
      done += n;
    }
    const auto latency = static_cast<size_t>(core->latencyFrames());
    ASSERT_EQ(latency, 1024u);
    // Off from the start: every frame; switched off: from two blocks after
    // the block the switch came in (the fade, and its way out).
    const size_t from = c.offAt == 0 ? 0 : (switched / 1024 + 2) * 1024;
    for (size_t i = from; i < frames; ++i) {
      const float wantL = i < latency ? 0.0f : left[i - latency];
      const float wantR = i < latency ? 0.0f : right[i - latency];
      ASSERT_EQ(std::memcmp(&outL[i], &wantL, sizeof(float)), 0) << "frame " << i << ": " << outL[i] << " for " << wantL;
      ASSERT_EQ(std::memcmp(&outR[i], &wantR, sizeof(float)), 0) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace velcvx::lv2
