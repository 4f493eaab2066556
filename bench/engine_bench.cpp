// engineProcess throughput at 48 kHz for host buffers of 480 and 1024
// frames, with each combination of the two stages, next to a conversion-only
// baseline (float -> 16-bit -> float of the same buffers) in the same run.
//
// Counters: frames_per_second (stereo frames processed per second of CPU
// wall time) and realtime_factor (seconds of 48 kHz audio per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/engine_config.h"
#include "engine/processing_engine.h"
#include "engine/sample_conversion.h"

namespace {

using velcvx::EngineConfig;

constexpr double kSampleRate = 48000.0;
constexpr int32_t kSignalFrames = 48000 * 4;  // cycled through, so levels vary

// Four seconds of interleaved stereo: a few mixed tones with a slow swell
// from quiet to loud, plus a little noise. Peaks stay near -6 dBFS.
const std::vector<float>& testSignal() {
  static const std::vector<float> signal = [] {
    std::vector<float> s(2 * static_cast<size_t>(kSignalFrames));
    std::mt19937 rng(12345);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (int32_t f = 0; f < kSignalFrames; ++f) {
      const double t = f / kSampleRate;
      const double swell = 0.05 + 0.45 * (0.5 - 0.5 * std::cos(kTwoPi * 0.5 * t));
      const double tones = 0.5 * std::sin(kTwoPi * 220.0 * t) + 0.3 * std::sin(kTwoPi * 554.0 * t) +
                           0.2 * std::sin(kTwoPi * 2500.0 * t);
      s[2 * f] = static_cast<float>(swell * tones) + noise(rng);
      s[2 * f + 1] = static_cast<float>(swell * std::sin(kTwoPi * 330.0 * t + 0.7)) + noise(rng);
    }
    return s;
  }();
  return signal;
}

enum class Stages { kNone, kLeveler, kFilterBank, kBoth };

EngineConfig benchConfig(Stages stages, int32_t frames) {
  EngineConfig config{};
  config.sampleRate = 48000;
  config.channelCount = 2;
  config.framesPerBuffer = frames;
  const int32_t filterBankWords[] = {1, 14, 515, 25844};
  const int32_t levelerWords[] = {20000, 4000, 20000, 50000, 25, 20, 16384};
  for (int i = 0; i < 4; ++i) config.section2.params[i] = filterBankWords[i];
  for (int i = 0; i < 7; ++i) config.section3.params[i] = levelerWords[i];
  config.section2Enabled = stages == Stages::kFilterBank || stages == Stages::kBoth ? 1 : 0;
  config.section3Enabled = stages == Stages::kLeveler || stages == Stages::kBoth ? 1 : 0;
  return config;
}

void setCounters(benchmark::State& state, int32_t frames) {
  const double processed = static_cast<double>(state.iterations()) * frames;
  state.counters["frames_per_second"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] = benchmark::Counter(processed / kSampleRate, benchmark::Counter::kIsRate);
}

void BM_EngineProcess(benchmark::State& state, Stages stages) {
  const auto frames = static_cast<int32_t>(state.range(0));
  auto engine = std::make_unique<velcvx::ProcessingEngine>();
  const EngineConfig config = benchConfig(stages, frames);
  if (velcvx::engineInitialize(*engine, &config) != 0) {
    state.SkipWithError("engineInitialize refused the configuration");
    return;
  }
  const std::vector<float>& signal = testSignal();
  std::vector<float> out(2 * static_cast<size_t>(frames));
  const size_t step = out.size();
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + step > signal.size()) offset = 0;
    const int32_t status = velcvx::engineProcess(*engine, signal.data() + offset, out.data());
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
    offset += step;
  }
  setCounters(state, frames);
}

// The conversions alone, the floor under every engine configuration.
void BM_ConversionOnly(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  const std::vector<float>& signal = testSignal();
  std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
  std::vector<float> out(samples.size());
  const size_t step = out.size();
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + step > signal.size()) offset = 0;
    const float* in = signal.data() + offset;
    for (size_t i = 0; i < step; ++i) samples[i] = velcvx::floatToInt16(in[i]);
    benchmark::ClobberMemory();
    for (size_t i = 0; i < step; ++i) out[i] = velcvx::int16ToFloat(samples[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    offset += step;
  }
  setCounters(state, frames);
}

BENCHMARK(BM_ConversionOnly)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, stages_disabled, Stages::kNone)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, leveler, Stages::kLeveler)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, filter_bank, Stages::kFilterBank)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, both_stages, Stages::kBoth)->ArgName("frames")->Arg(480)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
