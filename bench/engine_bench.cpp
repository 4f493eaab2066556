// engineProcess throughput at 48 kHz for host buffers of 480 and 1024
// frames, with each combination of the two stages, next to its peers,
// measured in the same run on the same generated signal:
//   - conversion only: float -> 16-bit -> float of the same buffers;
//   - the bare kernel: the floor for this design, float -> 16-bit, the two
//     Q28 direct-form-II peaking biquads per channel at full boost with
//     64-bit products, saturation to 16 bits, 16-bit -> float;
//   - the float peer: the same two biquads per channel in single precision,
//     float in and float out, written the straightforward way;
//   - FilterBankStage::processBlock alone, on 16-bit blocks.
//
// Counters: frames_per_second (stereo frames processed per second of CPU
// wall time) and realtime_factor (seconds of 48 kHz audio per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_signal.h"
#include "engine/engine_config.h"
#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/fixed_point.h"
#include "engine/processing_engine.h"
#include "engine/sample_conversion.h"

namespace {

using velcvx::EngineConfig;
using velcvx::bench::benchSignal;
using velcvx::bench::kBenchSampleRate;

enum class Stages { kNone, kLeveler, kFilterBank, kBoth };

EngineConfig benchConfig(Stages stages, int32_t frames) {
  EngineConfig config{};
  config.sampleRate = kBenchSampleRate;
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
  state.counters["realtime_factor"] =
      benchmark::Counter(processed / kBenchSampleRate, benchmark::Counter::kIsRate);
}

// Runs `body(input, output)` over consecutive buffers of `frames` stereo
// frames of the bench signal, wrapping at its end.
template <class Body>
void runOverSignal(benchmark::State& state, int32_t frames, Body body) {
  const std::vector<float>& signal = benchSignal();
  std::vector<float> out(2 * static_cast<size_t>(frames));
  const size_t step = out.size();
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + step > signal.size()) offset = 0;
    body(signal.data() + offset, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    offset += step;
  }
  setCounters(state, frames);
}

void BM_EngineProcess(benchmark::State& state, Stages stages) {
  const auto frames = static_cast<int32_t>(state.range(0));
  auto engine = std::make_unique<velcvx::ProcessingEngine>();
  const EngineConfig config = benchConfig(stages, frames);
  if (velcvx::engineInitialize(*engine, &config) != 0) {
    state.SkipWithError("engineInitialize refused the configuration");
    return;
  }
  runOverSignal(state, frames, [&engine](const float* in, float* out) {
    const int32_t status = velcvx::engineProcess(*engine, in, out);
    benchmark::DoNotOptimize(status);
  });
}

// The conversions alone, the floor under every engine configuration.
void BM_ConversionOnly(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
  runOverSignal(state, frames, [&samples](const float* in, float* out) {
    const size_t count = samples.size();
    for (size_t i = 0; i < count; ++i) samples[i] = velcvx::floatToInt16(in[i]);
    benchmark::ClobberMemory();
    for (size_t i = 0; i < count; ++i) out[i] = velcvx::int16ToFloat(samples[i]);
  });
}

// One section's coefficients at full boost (column 0 of the built-in set).
struct BiquadQ28 {
  int32_t b0, b1, b2, negA1, negA2;  // Q28
};

BiquadQ28 fullBoostSection(int section) {
  const int e = section * velcvx::kBoostColumns;  // column 0
  const velcvx::CoefficientSet& set = velcvx::factorySet;
  return {set.b0[e], set.b1[e], set.b2[e], set.negA1[e], set.negA2[e]};
}

// A Q28 sum back in the units of its 32-bit operand, truncated to 32 bits
// (the bare kernel does not saturate inside the filter).
constexpr int32_t q28ToInt32(int64_t sumQ28) { return velcvx::fixed::truncateToInt32(sumQ28 >> 28); }

// The bare kernel: the least work this design can do per buffer.
class BareKernel {
 public:
  BareKernel() : c0_(fullBoostSection(0)), c1_(fullBoostSection(1)) {}

  void process(const float* in, float* out, int32_t frames) {
    const BiquadQ28 c0 = c0_;
    const BiquadQ28 c1 = c1_;
    // Direct form II: w = u - a1 w1 - a2 w2, y = b0 w + b1 w1 + b2 w2.
    const auto biquad = [](const BiquadQ28& c, State& s, int64_t uQ28) {
      const int32_t w = q28ToInt32(uQ28 + int64_t{c.negA2} * s.w2 + int64_t{c.negA1} * s.w1);
      const int32_t y = q28ToInt32(int64_t{c.b0} * w + int64_t{c.b2} * s.w2 + int64_t{c.b1} * s.w1);
      s.w2 = s.w1;
      s.w1 = w;
      return y;
    };
    // The state is kept in locals through the loop.
    State s[2][2] = {{state_[0][0], state_[0][1]}, {state_[1][0], state_[1][1]}};
    for (int32_t f = 0; f < frames; ++f) {
      for (int ch = 0; ch < 2; ++ch) {
        const int16_t x = velcvx::floatToInt16(in[2 * f + ch]);
        const int32_t y0 = biquad(c0, s[ch][0], int64_t{x} * velcvx::fixed::kUnityQ28);
        const int32_t y1 = biquad(c1, s[ch][1], int64_t{y0} * velcvx::fixed::kUnityQ28);
        out[2 * f + ch] = velcvx::int16ToFloat(velcvx::fixed::saturateToInt16(y1));
      }
    }
    for (int ch = 0; ch < 2; ++ch) {
      state_[ch][0] = s[ch][0];
      state_[ch][1] = s[ch][1];
    }
  }

 private:
  struct State {
    int32_t w1 = 0, w2 = 0;
  };
  BiquadQ28 c0_, c1_;
  State state_[2][2];
};

void BM_BareKernel(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  BareKernel kernel;
  runOverSignal(state, frames,
                [&kernel, frames](const float* in, float* out) { kernel.process(in, out, frames); });
}

// The float peer: the same two peaking sections (the Q28 values as floats),
// direct form II in single precision per channel.
class FloatPeer {
 public:
  FloatPeer() {
    for (int j = 0; j < 2; ++j) {
      const BiquadQ28 q = fullBoostSection(j);
      constexpr float kQ28 = 1.0f / 268435456.0f;
      c_[j] = {static_cast<float>(q.b0) * kQ28, static_cast<float>(q.b1) * kQ28,
               static_cast<float>(q.b2) * kQ28, static_cast<float>(q.negA1) * kQ28,
               static_cast<float>(q.negA2) * kQ28};
    }
  }

  void process(const float* in, float* out, int32_t frames) {
    for (int ch = 0; ch < 2; ++ch) {
      for (int32_t f = 0; f < frames; ++f) {
        float v = in[2 * f + ch];
        for (int j = 0; j < 2; ++j) {
          const Coefficients& c = c_[j];
          State& s = state_[ch][j];
          const float w = v + c.negA1 * s.w1 + c.negA2 * s.w2;
          v = c.b0 * w + c.b1 * s.w1 + c.b2 * s.w2;
          s.w2 = s.w1;
          s.w1 = w;
        }
        out[2 * f + ch] = v;
      }
    }
  }

 private:
  struct Coefficients {
    float b0, b1, b2, negA1, negA2;
  };
  struct State {
    float w1 = 0.0f, w2 = 0.0f;
  };
  Coefficients c_[2];
  State state_[2][2];
};

void BM_FloatPeer(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  FloatPeer peer;
  runOverSignal(state, frames,
                [&peer, frames](const float* in, float* out) { peer.process(in, out, frames); });
}

// FilterBankStage::processBlock alone, on 16-bit blocks of the signal.
void BM_FilterBankBlock(benchmark::State& state) {
  constexpr int32_t kFrames = velcvx::FilterBankStage::kBlockFrames;
  const std::vector<float>& signal = benchSignal();
  std::vector<int16_t> samples(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) samples[i] = velcvx::floatToInt16(signal[i]);
  auto stage = std::make_unique<velcvx::FilterBankStage>();
  const EngineConfig config = benchConfig(Stages::kFilterBank, kFrames);
  stage->setup(config.section2, config);
  std::vector<int16_t> out(velcvx::FilterBankStage::kBlockSamples);
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + out.size() > samples.size()) offset = 0;
    benchmark::DoNotOptimize(stage->processBlock(samples.data() + offset, out.data()));
    benchmark::ClobberMemory();
    offset += out.size();
  }
  setCounters(state, kFrames);
}

BENCHMARK(BM_ConversionOnly)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, stages_disabled, Stages::kNone)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, leveler, Stages::kLeveler)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, filter_bank, Stages::kFilterBank)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_EngineProcess, both_stages, Stages::kBoth)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK(BM_FilterBankBlock);
BENCHMARK(BM_BareKernel)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK(BM_FloatPeer)->ArgName("frames")->Arg(480)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
