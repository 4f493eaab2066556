#include "tools/trace/traced_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "engine/processing_engine.h"
#include "tools/testing/offline_processor.h"

namespace velcvx::tools {
namespace {

// Quiet (detector peaks below 1000), then loud, then quiet again: the boost
// climbs, is withdrawn and climbs back; the leveler (when on) moves its gain.
std::vector<float> testSignal(int32_t rate, int64_t frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = (t > 0.5 && t < 1.0) ? 0.8 : 0.001;
    const double s = level * std::sin(2.0 * 3.14159265358979 * 1000.0 * t);
    v[2 * i] = static_cast<float>(s);
    v[2 * i + 1] = static_cast<float>(0.7 * s);
  }
  return v;
}

// Without silent periods the run is the plain engine run with the host's
// buffers: the same blocks and the same output.
TEST(TracedEngineTest, OutputEqualsTheEngineRunWithTheHostsBuffers) {
  for (const int32_t rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    const int64_t frames = 3 * rate / 2 + 77;
    const std::vector<float> in = testSignal(rate, frames);
    const EngineConfig config = defaultToolConfig(rate, hostFramesFor(rate));
    std::vector<float> expected(in.size());
    ASSERT_TRUE(processStereo(config, in.data(), frames, expected.data()).processed);
    const TracedRun run = runTraced(config, factorySet, in.data(), frames, config.framesPerBuffer);
    ASSERT_TRUE(run.processed);
    ASSERT_EQ(run.output.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(run.output[i], expected[i]) << "sample " << i;
    EXPECT_EQ(static_cast<int64_t>(run.rows.size()), (frames + 1023) / 1024);
  }
}

TEST(TracedEngineTest, RecordsTheBoostClimbAndItsWithdrawal) {
  const int32_t rate = 48000;
  const int64_t frames = 2 * rate;
  const std::vector<float> in = testSignal(rate, frames);
  const TracedRun run = runTraced(defaultToolConfig(rate, 480), factorySet, in.data(), frames, 480);
  ASSERT_TRUE(run.processed);
  // After setup the first block runs at step 0, then the step climbs by 60
  // per block towards 298 (ceiling 14 dB) while the input is quiet.
  const int32_t kClimb[] = {0, 60, 120, 180, 240, 298, 298};
  for (size_t b = 0; b < std::size(kClimb); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(run.rows[b].boostStep, kClimb[b]);
    EXPECT_FALSE(run.rows[b].levelerOn);
    EXPECT_EQ(run.rows[b].levelerGainQ28, 268435456);
  }
  // The loud part (0.5 .. 1 s) withdraws the boost.
  const TraceRow& loud = run.rows[static_cast<size_t>(0.9 * rate / 1024)];
  EXPECT_LT(loud.boostStep, 100);
  EXPECT_NEAR(loud.timeSeconds, 0.9, 1024.0 / rate);
}

TEST(TracedEngineTest, RecordsTheLevelersGainWhenItRuns) {
  const int32_t rate = 48000;
  const int64_t frames = rate;
  const std::vector<float> in = testSignal(rate, frames);
  EngineConfig config = defaultToolConfig(rate, 480);
  config.section3Enabled = 1;
  const TracedRun run = runTraced(config, factorySet, in.data(), frames, config.framesPerBuffer);
  ASSERT_TRUE(run.processed);
  // The same as the engine run with the host's buffers, whose output keeps
  // the leveler's 240 frames of latency.
  std::vector<float> expected(in.size());
  ASSERT_TRUE(processStereo(config, in.data(), frames, expected.data()).processed);
  constexpr size_t kLevelerDelaySamples = 2 * 240;
  for (size_t i = 0; i + kLevelerDelaySamples < expected.size(); ++i) {
    ASSERT_EQ(run.output[i], expected[i + kLevelerDelaySamples]) << "sample " << i;
  }
  ASSERT_FALSE(run.rows.empty());
  bool moved = false;
  for (const TraceRow& row : run.rows) {
    EXPECT_TRUE(row.levelerOn);
    moved = moved || row.levelerGainQ28 != 268435456;
  }
  EXPECT_TRUE(moved);
}

// Silent periods reach the engine as zeros only while it still holds sound
// or its ring-down: after a sound they run until the engine's output has
// stayed below 16 sample units (-66 dBFS) for 4096 frames. After that the
// effect passes silence on and the engine's state stands still, so the
// trace has no block for those periods and the following blocks carry the
// later input times. Where the rule stops is judged here from the plain
// engine's output over the same input (the same as the traced engine's
// until it stops).
TEST(TracedEngineTest, SilentPeriodsStopTheEngine) {
  const int32_t rate = 48000;
  const int32_t period = 480;
  const int64_t frames = 40 * period;
  const int64_t latency = 1024;  // the leveler is off
  std::vector<float> in = testSignal(rate, frames);
  std::fill(in.begin() + 2 * 10 * period, in.begin() + 2 * 30 * period, 0.0f);  // periods 10..29
  const EngineConfig config = defaultToolConfig(rate, period);
  ASSERT_EQ(config.section3Enabled, 0);
  const TracedRun run = runTraced(config, factorySet, in.data(), frames, period);
  ASSERT_TRUE(run.processed);

  // The plain run's output is aligned: the engine gives frame e of its
  // output for input frame e - latency.
  std::vector<float> plain(in.size());
  ASSERT_TRUE(processStereo(config, in.data(), frames, plain.data()).processed);
  int64_t ran = 20;
  int64_t quiet = 0;
  for (int64_t p = 10; p < 30 && ran == 20; ++p) {
    for (int64_t e = p * period; e < (p + 1) * period; ++e) {
      const size_t at = 2 * static_cast<size_t>(e - latency);
      const bool loud = std::fabs(plain[at]) >= 16.0f / 32768.0f || std::fabs(plain[at + 1]) >= 16.0f / 32768.0f;
      quiet = loud ? 0 : quiet + 1;
    }
    if (quiet >= 4096) ran = p - 10 + 1;
  }
  // The sound's tail (1024 frames) and 4096 quiet frames after it, within
  // the 20 silent periods.
  ASSERT_GE(ran * period, latency + 4096);
  ASSERT_LT(ran, 20);

  // Periods 0..9 + ran were fed, then 30..39 and 3 periods of flush; block b
  // begins at engine frame 1024 b, which lies in fed period 1024 b / 480.
  const int64_t fedPeriods = 10 + ran + 10 + 3;
  std::vector<double> times;
  for (int64_t b = 0; b < fedPeriods * period / 1024; ++b) {
    const int64_t fed = b * 1024 / period;
    const int64_t inputPeriod = fed < 10 + ran ? fed : fed + (20 - ran);
    const int64_t inputFrame = inputPeriod * period + b * 1024 % period;
    if (inputFrame < frames) times.push_back(static_cast<double>(inputFrame) / rate);
  }
  ASSERT_EQ(run.rows.size(), times.size());
  for (size_t b = 0; b < times.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_DOUBLE_EQ(run.rows[b].timeSeconds, times[b]);
    // The boost climbs by 60 per block to 298 (ceiling 14 dB) on the quiet
    // input and stays there through the silence.
    EXPECT_EQ(run.rows[b].boostStep, std::min<int32_t>(60 * static_cast<int32_t>(b), 298));
  }
  // The first sound ends on time: its last frames come out before the gap;
  // after the filters' decay (a few ms) the gap holds at most a few sample
  // units, nothing of the sound comes out at its end.
  float tail = 0.0f;
  for (int64_t f = 10 * period - 64; f < 10 * period; ++f) {
    tail = std::max(tail, std::fabs(run.output[2 * static_cast<size_t>(f)]));
  }
  EXPECT_GT(tail, 32.0f / 32768.0f);
  for (int64_t f = 10 * period + 240; f < 30 * period; ++f) {
    ASSERT_LE(std::fabs(run.output[2 * static_cast<size_t>(f)]), 8.0f / 32768.0f) << f;
  }
}


// The module as a host sees it, written apart from the traced engine: its
// engine run directly over valid periods of `period` frames (the input has
// no silent period), `before` in force until period `at`, from there on
// `after` applied (when the switch stays on) or the input given back as it
// came (when `after` switches the effect off). The output aligned by the
// latency of `before`, as the host aligns it.
std::vector<float> moduleWithChangeAt(const std::vector<float>& input, int32_t period, int64_t at,
                                      const EngineConfig& before, const EngineConfig& after, bool offAfter) {
  auto engine = std::make_unique<ProcessingEngine>();
  engine->loadedCoefficients() = factorySet;
  EXPECT_EQ(engine->prepare(&before), kStatusOk);
  const int64_t latency = ProcessingEngine::latencyFramesWith(before);
  const int64_t frames = static_cast<int64_t>(input.size() / 2);
  const int64_t periods = (frames + period - 1) / period + (latency + period - 1) / period;
  std::vector<float> raw(static_cast<size_t>(2 * periods * period), 0.0f);
  std::vector<float> buffer(static_cast<size_t>(2 * period));
  for (int64_t p = 0; p < periods; ++p) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    for (int64_t f = 0; f < period && p * period + f < frames; ++f) {
      buffer[static_cast<size_t>(2 * f)] = input[static_cast<size_t>(2 * (p * period + f))];
      buffer[static_cast<size_t>(2 * f + 1)] = input[static_cast<size_t>(2 * (p * period + f) + 1)];
    }
    float* out = raw.data() + 2 * p * period;
    if (p >= at && offAfter) {
      std::copy(buffer.begin(), buffer.end(), out);
      continue;
    }
    if (p == at) {
      EXPECT_EQ(engine->apply(&after), kStatusOk);
    }
    EXPECT_EQ(engine->process(buffer.data(), out), kStatusOk);
  }
  return std::vector<float>(raw.begin() + 2 * latency, raw.begin() + 2 * (latency + frames));
}

TracedSettings settingsOf(const EngineConfig& config, bool on) {
  TracedSettings s;
  s.effectEnabled = on;
  s.config = config;
  s.loadedSet = factorySet;
  return s;
}

// A change of the settings during a run: seen by the host some periods
// before the module took it, found from the module's output at a period
// whose trace gives that output bit for bit, with the leveler's readings
// switching where it did; settings the module did not take fit no period
// and are refused, naming where the output left the engine.
TEST(TracedEngineTest, ASettingsChangeIsPlacedWhereTheModuleTookIt) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t period;
    bool levelerBefore;
    bool levelerAfter;
    bool offAfter;  // the change switches the effect off
    int64_t takenAt;
    int64_t seenAfter;  // the host's last look without it
  };
  const Case kCases[] = {
      {"leveler switched on", 48000, 480, false, true, false, 57, 30},
      {"leveler switched off", 44100, 441, true, false, false, 91, 91},
      {"leveler on, periods of 100", 48000, 100, false, true, false, 333, 200},
      {"effect switched off", 48000, 480, false, false, true, 64, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t frames = 2 * c.rate;
    const std::vector<float> in = testSignal(c.rate, frames);
    EngineConfig before = defaultToolConfig(c.rate, c.period);
    before.section3Enabled = c.levelerBefore ? 1 : 0;
    EngineConfig after = before;
    after.section3Enabled = c.levelerAfter ? 1 : 0;
    const std::vector<float> module = moduleWithChangeAt(in, c.period, c.takenAt, before, after, c.offAfter);

    const TracedSettings initial = settingsOf(before, true);
    const std::vector<SettingsSeen> seen = {{c.seenAfter, settingsOf(after, !c.offAfter)}};
    std::vector<SettingsTaken> placed;
    std::string why;
    ASSERT_TRUE(placeSettingsChanges(initial, seen, in.data(), frames, c.period, module.data(), placed, why)) << why;
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_GE(placed[0].period, c.seenAfter);
    EXPECT_LE(placed[0].period, c.takenAt + 1024 / c.period + 1);
    const TracedRun run = runTraced(initial, placed, in.data(), frames, c.period);
    ASSERT_TRUE(run.processed);
    ASSERT_EQ(run.output.size(), module.size());
    for (size_t i = 0; i < module.size(); ++i) ASSERT_EQ(run.output[i], module[i]) << "sample " << i;
    // One row per block the engine ran; the leveler's reading switches once,
    // in the block the change reached.
    ASSERT_FALSE(run.rows.empty());
    EXPECT_EQ(run.rows.front().levelerOn, c.levelerBefore);
    if (c.offAfter) {
      EXPECT_LE(static_cast<int64_t>(run.rows.size()), (c.takenAt * c.period + 1023) / 1024 + 1);
    } else {
      EXPECT_EQ(run.rows.back().levelerOn, c.levelerAfter);
      int switches = 0;
      for (size_t b = 1; b < run.rows.size(); ++b) switches += run.rows[b].levelerOn != run.rows[b - 1].levelerOn;
      EXPECT_EQ(switches, 1);
    }

    // The host saw something else: the equaliser's ceiling changed instead.
    EngineConfig other = before;
    other.section2.params[kWordBoostCeilingDb] = 3;
    other.section3Enabled = before.section3Enabled;
    TracedSettings wrong = settingsOf(other, true);
    std::vector<SettingsSeen> wrongSeen = {{c.seenAfter, wrong}};
    EXPECT_FALSE(placeSettingsChanges(initial, wrongSeen, in.data(), frames, c.period, module.data(), placed, why));
    EXPECT_NE(why.find("the module's output left the trace's engine at period"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace velcvx::tools
