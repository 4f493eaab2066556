// Every kernel set against the exact form written out plainly, sample by
// sample and state by state, on the passes' own edges: step runs of one and
// two frames at the start and the end of a block and a change at every
// frame (the AVX2 kernels run section 1 behind section 0 and change its
// taps later), the fast bound left in the first and in the last frames (the
// AVX2 kernels check section 1's last frames after the block's last input),
// unlinked taps, output gains at and off unity, and the detector and the
// main pass side by side.
#include "engine/filterbank/filter_bank_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/filterbank/filter_bank_stage.h"
#include "engine/testing/filter_bank_test_support.h"
#include "engine/core/fixed_point.h"

namespace velcvx::filterbank_kernels {
namespace {

using testing::kernelsName;
using testing::runsSideBySide;
using testing::supportedKernels;

constexpr int32_t kUnityGain = fixed::kUnityQ12;

// a + b + c for Q28 terms in 64 bits, saturated at each step; then >> 28 and
// saturated to 32 bits: the exact form's sum.
int32_t exactSum(int64_t a, int64_t b, int64_t c) {
  const auto add = [](int64_t p, int64_t q) {
    int64_t r = 0;
    if (__builtin_add_overflow(p, q, &r)) {
      return p < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return r;
  };
  return fixed::saturateToInt32(add(add(a, b), c) >> 28);
}

// One frame of one channel through the cascade at `step`, as the design
// writes it.
int32_t exactFrame(const FilterTables& t, int32_t step, CascadeState& s, int64_t xQ28) {
  int64_t u = xQ28;
  int32_t y = 0;
  for (int j = 0; j < kSectionCount; ++j) {
    const int e = j * kBoostColumns + 400 - step;
    if (j > 0) u = int64_t{y} * fixed::kUnityQ28;
    const int32_t w = exactSum(u, int64_t{t.negA2[e]} * s.w2[j], int64_t{t.negA1[e]} * s.w1[j]);
    y = exactSum(int64_t{t.b0[e]} * w, int64_t{t.b2[e]} * s.w2[j], int64_t{t.b1[e]} * s.w1[j]);
    s.w2[j] = s.w1[j];
    s.w1[j] = w;
  }
  return y;
}

// The step of every frame from a list of runs.
std::vector<int32_t> rampOf(const std::vector<StepRun>& runs) {
  std::vector<int32_t> ramp(kBlockFrames);
  for (size_t r = 0; r < runs.size(); ++r) {
    const int32_t end = r + 1 < runs.size() ? runs[r + 1].begin : kBlockFrames;
    std::fill(ramp.begin() + runs[r].begin, ramp.begin() + end, runs[r].step);
  }
  return ramp;
}

enum class Linked { kEverywhere, kNowhere, kAtFullBoostOnly };

// Taps that differ clearly from column to column, so that a frame filtered
// at a neighbouring step shows: stable peaking-like sections whose centre,
// width and gains move with the step, b1 = -(-a1) where `linked` says.
std::unique_ptr<FilterTables> distinctTables(Linked linked) {
  auto t = std::make_unique<FilterTables>();
  const auto q28 = [](double v) { return static_cast<int32_t>(std::lround(v * 268435456.0)); };
  for (int j = 0; j < kSectionCount; ++j) {
    for (int c = 0; c < kBoostColumns; ++c) {
      const int e = j * kBoostColumns + c;
      const double theta = 2 * std::numbers::pi * (300.0 + 6.0 * c + 900.0 * j) / 44100.0;
      const double r = 0.97 - 0.0002 * c;
      t->negA1[e] = q28(2 * r * std::cos(theta));
      t->negA2[e] = q28(-r * r);
      t->b0[e] = q28(1.0 + 0.004 * c);
      const bool link =
          linked == Linked::kEverywhere || (linked == Linked::kAtFullBoostOnly && c == 0);
      t->b1[e] = link ? -t->negA1[e] : q28(-1.9 + 0.001 * c);
      t->b2[e] = q28(0.9 - 0.001 * c);
    }
  }
  return t;
}

// Noise at `level` (of 16-bit full scale) through gainInput at `gain`.
void noiseInput(FilterKernels kernels, double level, int32_t gain, uint32_t seed, GainedBlock& x) {
  std::vector<int16_t> samples(2 * kBlockFrames);
  for (int16_t& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(std::lround((static_cast<int32_t>(seed >> 16) - 32768) * level));
  }
  gainInput(kernels, samples.data(), gain, x);
}

struct Expected {
  std::vector<int16_t> output;
  CascadeState states[kChannels];
  int32_t peak[kChannels];
};

Expected exactMain(const FilterTables& t, const std::vector<int32_t>& ramp,
                   const CascadeState (&from)[kChannels], const GainedBlock& x, int32_t gain) {
  Expected e{std::vector<int16_t>(2 * kBlockFrames), {from[0], from[1]}, {0, 0}};
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int n = 0; n < kBlockFrames; ++n) {
      const int32_t y = exactFrame(t, ramp[n], e.states[ch], x[n][ch]);
      e.output[2 * n + ch] = fixed::saturateToInt16((int64_t{y} * gain) >> 12);
    }
  }
  return e;
}

Expected exactDetector(const FilterTables& t, const CascadeState (&from)[kChannels],
                       const GainedBlock& x) {
  Expected e{{}, {from[0], from[1]}, {0, 0}};
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int n = 0; n < kBlockFrames; ++n) {
      const int32_t y = exactFrame(t, 400, e.states[ch], x[n][ch]);
      e.peak[ch] = std::max(e.peak[ch], fixed::saturatingAbs(y));
    }
  }
  return e;
}

void expectStates(const CascadeState (&actual)[kChannels],
                  const CascadeState (&expected)[kChannels]) {
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int j = 0; j < kSectionCount; ++j) {
      EXPECT_EQ(actual[ch].w1[j], expected[ch].w1[j]) << "channel " << ch << ", section " << j;
      EXPECT_EQ(actual[ch].w2[j], expected[ch].w2[j]) << "channel " << ch << ", section " << j;
    }
  }
}

// The first output sample that differs, or -1.
int firstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const auto d = std::mismatch(a.begin(), a.end(), b.begin());
  return d.first == a.end() ? -1 : static_cast<int>(d.first - a.begin());
}

// Runs of the given lengths from frame 0, then one run to the block's end,
// the steps counting from `step` by `move`; with `tail`, runs of those
// lengths end the block instead.
std::vector<StepRun> runsOf(std::vector<int32_t> lengths, int32_t step, int32_t move, bool tail) {
  std::vector<StepRun> runs;
  int32_t total = 0;
  for (int32_t l : lengths) total += l;
  int32_t begin = 0;
  if (tail) {
    runs.push_back({0, step});
    begin = kBlockFrames - total;
    step += move;
  }
  for (int32_t l : lengths) {
    runs.push_back({begin, step});
    begin += l;
    step += move;
  }
  if (!tail) runs.push_back({begin, step});
  return runs;
}

struct RunCase {
  const char* name;
  std::vector<StepRun> runs;
};

std::vector<RunCase> runCases() {
  std::vector<RunCase> cases = {
      {"one run", {{0, 123}}},
      {"one frame, then the rest", runsOf({1}, 50, 1, false)},
      {"two frames, then the rest", runsOf({2}, 50, -1, false)},
      {"frames 1, 1, 2, 1, 3 first", runsOf({1, 1, 2, 1, 3}, 200, 7, false)},
      {"the last frame alone", runsOf({1}, 300, 1, true)},
      {"the last two frames alone", runsOf({2}, 300, -1, true)},
      {"frames 3, 1, 2, 1, 1 last", runsOf({3, 1, 2, 1, 1}, 100, 9, true)},
  };
  StepRun ramp[FilterBankStage::kMaxStepRuns];
  const int32_t count = FilterBankStage::buildStepRuns(0, 400, ramp);
  cases.push_back({"a step every two frames (0 to 400)", {ramp, ramp + count}});
  std::vector<StepRun> everyFrame;
  for (int32_t n = 0; n < kBlockFrames; ++n) everyFrame.push_back({n, (n * 37) % 401});
  cases.push_back({"a step every frame", everyFrame});
  return cases;
}

class FilterKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const FilterKernels k : supportedKernels()) {
      RecordProperty(std::string("kernels ") + kernelsName(k), "ran");
    }
  }

  // Starting states within the fast bound, not zero.
  static void someStates(CascadeState (&s)[kChannels]) {
    s[0] = {{1000, -2000}, {-300, 400}};
    s[1] = {{-7000, 123}, {4567, -89}};
  }

  struct Input {
    GainedBlock x;
  };
  std::unique_ptr<Input> input_ = std::make_unique<Input>();
  GainedBlock& x_ = input_->x;
};

TEST_F(FilterKernelsTest, GainedInputIsTheSampleTimesGainTimes65536) {
  // Both extremes and values between, on both channels.
  std::vector<int16_t> samples(2 * kBlockFrames);
  for (int i = 0; i < 2 * kBlockFrames; ++i) {
    samples[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : i * 29 - 30000);
  }
  for (const FilterKernels k : supportedKernels()) {
    for (const int32_t gain : {1, 409, kUnityGain, 40960}) {
      SCOPED_TRACE(::testing::Message() << kernelsName(k) << ", gain " << gain);
      gainInput(k, samples.data(), gain, x_);
      for (int n = 0; n < kBlockFrames; ++n) {
        for (int ch = 0; ch < kChannels; ++ch) {
          ASSERT_EQ(x_[n][ch], int64_t{samples[2 * n + ch]} * gain * 65536) << n;
        }
      }
    }
  }
}

TEST_F(FilterKernelsTest, MainPassAlongStepRunsMatchesTheExactForm) {
  for (const bool linked : {true, false}) {
    const auto tables = distinctTables(linked ? Linked::kEverywhere : Linked::kNowhere);
    for (const RunCase& c : runCases()) {
      for (const int32_t gain : {kUnityGain, 2896, 40960}) {
        const std::vector<int32_t> ramp = rampOf(c.runs);
        noiseInput(FilterKernels::portable, 0.4, 4096, 7, x_);
        CascadeState from[kChannels];
        someStates(from);
        const Expected expected = exactMain(*tables, ramp, from, x_, gain);
        for (const FilterKernels k : supportedKernels()) {
          SCOPED_TRACE(::testing::Message() << c.name << (linked ? ", linked" : ", unlinked")
                                            << ", gain " << gain << ", " << kernelsName(k));
          CascadeState states[kChannels] = {from[0], from[1]};
          std::vector<int16_t> output(2 * kBlockFrames, 0x5A5A);
          filterBlock(k, *tables, c.runs.data(), static_cast<int32_t>(c.runs.size()), states, x_,
                      gain, output.data());
          EXPECT_EQ(firstDifference(output, expected.output), -1);
          expectStates(states, expected.states);
        }
      }
    }
  }
}

TEST_F(FilterKernelsTest, DetectorAndSideBySideMainPassMatchTheExactForm) {
  struct Linkage {
    const char* name;
    Linked linked;
  };
  static constexpr Linkage kLinkages[] = {{"linked", Linked::kEverywhere},
                                          {"unlinked", Linked::kNowhere},
                                          {"linked at full boost only", Linked::kAtFullBoostOnly}};
  for (const Linkage& linkage : kLinkages) {
    const auto tables = distinctTables(linkage.linked);
    for (const int32_t mainStep : {0, 217, 400}) {
      for (const int32_t gain : {kUnityGain, 5000}) {
        noiseInput(FilterKernels::portable, 0.9, 5793, 11, x_);
        CascadeState from[kChannels];
        someStates(from);
        CascadeState mainFrom[kChannels] = {from[1], from[0]};
        const Expected detector = exactDetector(*tables, from, x_);
        const Expected main =
            exactMain(*tables, std::vector<int32_t>(kBlockFrames, mainStep), mainFrom, x_, gain);
        for (const FilterKernels k : supportedKernels()) {
          SCOPED_TRACE(::testing::Message() << linkage.name << ", step " << mainStep << ", gain "
                                            << gain << ", " << kernelsName(k));
          CascadeState states[kChannels] = {from[0], from[1]};
          int32_t peak[kChannels] = {-1, -1};
          detectPeaks(k, tapsForStep(*tables, 400), states, x_, peak);
          EXPECT_EQ(peak[0], detector.peak[0]);
          EXPECT_EQ(peak[1], detector.peak[1]);
          expectStates(states, detector.states);

          CascadeState detectorStates[kChannels] = {from[0], from[1]};
          CascadeState mainStates[kChannels] = {mainFrom[0], mainFrom[1]};
          std::vector<int16_t> output(2 * kBlockFrames, 0x5A5A);
          int32_t bothPeak[kChannels] = {-1, -1};
          const bool mainDone =
              detectAndFilter(k, tapsForStep(*tables, 400), detectorStates,
                              tapsForStep(*tables, mainStep), mainStates, x_, gain,
                              output.data(), bothPeak);
          EXPECT_EQ(bothPeak[0], detector.peak[0]);
          EXPECT_EQ(bothPeak[1], detector.peak[1]);
          expectStates(detectorStates, detector.states);
          if (mainDone) {
            EXPECT_EQ(firstDifference(output, main.output), -1);
            expectStates(mainStates, main.states);
          } else {
            expectStates(mainStates, mainFrom);
          }
          EXPECT_EQ(mainDone, runsSideBySide(k));
        }
      }
    }
  }
}

// Section 1 grows eightfold per frame from rest (-a1 near 8), so that an
// input burst drives its w beyond the fast bound within three frames and
// beyond 32 bits within five: the exact form saturates where a wrapping
// form would not. Section 0 passes its input times 8. A burst in the first
// frames leaves the bound there; a burst ending the block leaves it only in
// the last frames, which the AVX2 kernels filter in section 1 after the
// last input frame. Every kernel must fall back and give the exact result.
TEST_F(FilterKernelsTest, LeavingTheBoundAtEitherEndFallsBackToTheExactForm) {
  auto tables = std::make_unique<FilterTables>();
  constexpr int32_t kNearEight = 2144000000;
  for (int c = 0; c < kBoostColumns; ++c) {
    tables->b0[c] = kNearEight;
    tables->b0[kBoostColumns + c] = fixed::kUnityQ28;
    tables->negA1[kBoostColumns + c] = kNearEight;
    tables->b1[kBoostColumns + c] = -kNearEight;
  }
  struct Case {
    const char* name;
    int32_t firstLoud;  // frames from here to firstLoud + 3 carry a full-scale burst
    int32_t step;
  };
  static constexpr Case kCases[] = {
      {"burst in frames 0 to 3", 0, 400},
      {"burst in frames 1018 to 1021", 1018, 400},
      {"burst in frames 1019 to 1022", 1019, 0},
      {"burst in frames 1020 to 1023", 1020, 400},
      {"burst in frames 1021 to 1023", 1021, 123},
  };
  std::vector<int16_t> samples(2 * kBlockFrames, 0);
  for (const Case& c : kCases) {
    std::fill(samples.begin(), samples.end(), 0);
    for (int n = c.firstLoud; n < std::min(c.firstLoud + 4, kBlockFrames); ++n) {
      samples[2 * n] = 32767;
      samples[2 * n + 1] = -32768;
    }
    gainInput(FilterKernels::portable, samples.data(), 40960, x_);
    const CascadeState from[kChannels] = {};
    const Expected main = exactMain(*tables, std::vector<int32_t>(kBlockFrames, c.step), from,
                                    x_, kUnityGain);
    const Expected detector = exactDetector(*tables, from, x_);
    ASSERT_GT(std::abs(main.states[0].w1[1]), 1 << 25) << c.name;
    const StepRun runs[] = {{0, c.step}};
    for (const FilterKernels k : supportedKernels()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << kernelsName(k));
      CascadeState states[kChannels] = {from[0], from[1]};
      std::vector<int16_t> output(2 * kBlockFrames, 0x5A5A);
      filterBlock(k, *tables, runs, 1, states, x_, kUnityGain, output.data());
      EXPECT_EQ(firstDifference(output, main.output), -1);
      expectStates(states, main.states);

      CascadeState detectorStates[kChannels] = {from[0], from[1]};
      CascadeState mainStates[kChannels] = {from[0], from[1]};
      int32_t peak[kChannels] = {-1, -1};
      std::fill(output.begin(), output.end(), 0x5A5A);
      if (detectAndFilter(k, tapsForStep(*tables, 400), detectorStates,
                          tapsForStep(*tables, c.step), mainStates, x_, kUnityGain,
                          output.data(), peak)) {
        EXPECT_EQ(firstDifference(output, main.output), -1);
        expectStates(mainStates, main.states);
      } else {
        expectStates(mainStates, from);
      }
      EXPECT_EQ(peak[0], detector.peak[0]);
      EXPECT_EQ(peak[1], detector.peak[1]);
      expectStates(detectorStates, detector.states);
    }
  }
}

// A starting state beyond the fast bound (an exact pass leaves saturated
// states behind) takes the exact form from the first frame. The taps here
// make that matter: section 0's output with b2 = 2 and a w2 of INT32_MAX is
// about 2^60 in Q28, which the exact form saturates to INT32_MAX, while a
// wrapping sum keeps its bits 28..59, the small w - 2, and every w stays
// inside the bound: only the first output tells the two apart.
TEST_F(FilterKernelsTest, StartingBeyondTheBoundFallsBackToTheExactForm) {
  auto tables = std::make_unique<FilterTables>();
  for (int c = 0; c < kBoostColumns; ++c) {
    tables->b0[c] = fixed::kUnityQ28;
    tables->b2[c] = 2 * fixed::kUnityQ28;
    tables->b0[kBoostColumns + c] = fixed::kUnityQ28;
  }
  noiseInput(FilterKernels::portable, 0.5, 4096, 3, x_);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    CascadeState from[kChannels];
  };
  static constexpr Case kCases[] = {
      {"left w2 saturated", {{{0, 0}, {kMax, 0}}, {{0, 0}, {0, 0}}}},
      {"right w2 saturated", {{{0, 0}, {0, 0}}, {{0, 0}, {kMax, 0}}}},
  };
  const std::vector<StepRun> runs = runsOf({1, 2}, 10, 1, false);
  for (const Case& c : kCases) {
    const Expected main = exactMain(*tables, rampOf(runs), c.from, x_, kUnityGain);
    const Expected detector = exactDetector(*tables, c.from, x_);
    for (const FilterKernels k : supportedKernels()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << kernelsName(k));
      CascadeState states[kChannels] = {c.from[0], c.from[1]};
      std::vector<int16_t> output(2 * kBlockFrames, 0x5A5A);
      filterBlock(k, *tables, runs.data(), static_cast<int32_t>(runs.size()), states, x_,
                  kUnityGain, output.data());
      EXPECT_EQ(firstDifference(output, main.output), -1);
      expectStates(states, main.states);

      CascadeState detectorStates[kChannels] = {c.from[0], c.from[1]};
      CascadeState mainStates[kChannels] = {c.from[0], c.from[1]};
      int32_t peak[kChannels] = {-1, -1};
      const bool mainDone =
          detectAndFilter(k, tapsForStep(*tables, 400), detectorStates, tapsForStep(*tables, 10),
                          mainStates, x_, kUnityGain, output.data(), peak);
      EXPECT_FALSE(mainDone);
      expectStates(mainStates, c.from);
      EXPECT_EQ(peak[0], detector.peak[0]);
      EXPECT_EQ(peak[1], detector.peak[1]);
      expectStates(detectorStates, detector.states);
    }
  }
}

// The combined pass that forms the gained input on its way: the gained block
// where it leaves one, the peaks, the states and the output of the exact form, at and
// off unity input and output gain, linked or not, and with a starting state
// beyond the fast bound (the detector runs again from the block it left).
TEST_F(FilterKernelsTest, GainedSideBySidePassMatchesTheExactForm) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  std::vector<int16_t> samples(2 * kBlockFrames);
  uint32_t seed = 5;
  for (int i = 0; i < 2 * kBlockFrames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Noise at half scale with both extremes now and then.
    samples[i] = static_cast<int16_t>(i % 97 == 0 ? -32768 : i % 89 == 0 ? 32767
                                                            : static_cast<int32_t>(seed >> 17) - 16384);
  }
  struct StartCase {
    const char* name;
    bool inBound;
  };
  for (const Linked linked : {Linked::kEverywhere, Linked::kNowhere}) {
    const auto tables = distinctTables(linked);
    for (const StartCase start : {StartCase{"inside the bound", true}, StartCase{"beyond it", false}}) {
      for (const int32_t inputGain : {1, 409, kUnityGain, 40960}) {
        for (const int32_t outputGain : {kUnityGain, 2000}) {
          auto expectedX = std::make_unique<Input>();
          for (int n = 0; n < kBlockFrames; ++n) {
            for (int ch = 0; ch < kChannels; ++ch) {
              expectedX->x[n][ch] = int64_t{samples[2 * n + ch]} * inputGain * 65536;
            }
          }
          CascadeState from[kChannels];
          someStates(from);
          if (!start.inBound) from[1].w2[0] = kMax;
          CascadeState mainFrom[kChannels] = {from[1], from[0]};
          const Expected detector = exactDetector(*tables, from, expectedX->x);
          const Expected main = exactMain(*tables, std::vector<int32_t>(kBlockFrames, 300), mainFrom,
                                          expectedX->x, outputGain);
          for (const FilterKernels k : supportedKernels()) {
            SCOPED_TRACE(::testing::Message()
                         << (linked == Linked::kEverywhere ? "linked" : "unlinked") << ", " << start.name
                         << ", input gain " << inputGain << ", output gain " << outputGain << ", "
                         << kernelsName(k));
            std::fill(&x_[0][0], &x_[0][0] + 2 * kBlockFrames, int64_t{0x5A5A5A5A});
            CascadeState detectorStates[kChannels] = {from[0], from[1]};
            CascadeState mainStates[kChannels] = {mainFrom[0], mainFrom[1]};
            std::vector<int16_t> output(2 * kBlockFrames, 0x5A5A);
            int32_t peak[kChannels] = {-1, -1};
            const GainedPassResult done = gainDetectAndFilter(
                k, samples.data(), inputGain, x_, tapsForStep(*tables, 400), detectorStates,
                tapsForStep(*tables, 300), mainStates, outputGain, output.data(), peak);
            const bool mainDone = done.mainDone;
            // The gained input is kept where the kernels form it in a pass
            // of their own, and where the detector ran again from it.
            EXPECT_EQ(done.gained, !runsSideBySide(k) || !start.inBound);
            for (int n = 0; done.gained && n < kBlockFrames; ++n) {
              ASSERT_EQ(x_[n][0], expectedX->x[n][0]) << n;
              ASSERT_EQ(x_[n][1], expectedX->x[n][1]) << n;
            }
            EXPECT_EQ(peak[0], detector.peak[0]);
            EXPECT_EQ(peak[1], detector.peak[1]);
            expectStates(detectorStates, detector.states);
            if (mainDone) {
              EXPECT_EQ(firstDifference(output, main.output), -1);
              expectStates(mainStates, main.states);
            } else {
              expectStates(mainStates, mainFrom);
            }
            // The main pass runs alongside only where the AVX2 or AVX-512 kernels run it
            // and the state allows the fast form; at up to unity input gain the
            // states stay inside the bound and it does (at 40960 the noise
            // drives them out of it).
            EXPECT_TRUE(!mainDone || (runsSideBySide(k) && start.inBound));
            if (runsSideBySide(k) && start.inBound && inputGain <= kUnityGain) {
              EXPECT_TRUE(mainDone);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velcvx::filterbank_kernels
