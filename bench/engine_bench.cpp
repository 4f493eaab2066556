// engineProcess throughput at 48 kHz for host buffers of 480 and 1024
// frames, with each combination of the two stages, next to its peers,
// measured in the same run on the same generated signal:
//   - conversion only: float -> 16-bit -> float of the same buffers;
//   - the bare kernel: the floor for this design, float -> 16-bit, the two
//     Q28 direct-form-II peaking biquads per channel at full boost with
//     64-bit products, saturation to 16 bits, 16-bit -> float;
//   - the same bare kernel with both channels in one SSE4.1 register (where
//     the CPU has SSE4.1), the floor for a kernel that runs the channels
//     side by side as the engine's vector kernels do;
//   - the float peer: the same two biquads per channel in single precision,
//     float in and float out, written the straightforward way, built with
//     the project's flags and with -O3 -march=native;
//   - FilterBankStage::processBlock alone, on 16-bit blocks, with each of its
//     kernel sets: AVX2, SSE4.1 and portable.
//
// Counters: frames_per_second (stereo frames processed per second of CPU
// wall time) and realtime_factor (seconds of 48 kHz audio per second).
#include <benchmark/benchmark.h>

#include "engine/core/cpu_features.h"  // VELCVX_X86_VECTOR

#if VELCVX_X86_VECTOR
#include <smmintrin.h>
#endif

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_signal.h"
#include "bench/float_peer.h"
#include "engine/core/engine_config.h"
#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/leveler/leveler_stage.h"
#include "engine/core/fixed_point.h"
#include "engine/processing_engine.h"
#include "engine/core/sample_conversion.h"
#include "engine/core/sample_conversion_avx2.h"

namespace {

using velcvx::EngineConfig;
using velcvx::bench::benchSignal;
using velcvx::bench::kBenchSampleRate;

enum class Stages { kNone, kLeveler, kFilterBank, kBoth };

EngineConfig benchConfig(Stages stages, int32_t frames) {
  const bool leveler = stages == Stages::kLeveler || stages == Stages::kBoth;
  EngineConfig config = velcvx::defaultEngineConfig(kBenchSampleRate, frames, leveler);
  config.equaliserEnabled() = stages == Stages::kFilterBank || stages == Stages::kBoth ? 1 : 0;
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
  if (engine->prepare(&config) != 0) {
    state.SkipWithError("engineInitialize refused the configuration");
    return;
  }
  runOverSignal(state, frames, [&engine](const float* in, float* out) {
    const int32_t status = engine->process(in, out);
    benchmark::DoNotOptimize(status);
  });
}

// The conversions alone, the floor under every engine configuration.
void BM_ConversionOnly(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
  // The forms the engine runs on this CPU.
  const bool wide = velcvx::wideConversionsSupported();
  runOverSignal(state, frames, [&samples, wide](const float* in, float* out) {
    const auto count = static_cast<int32_t>(samples.size());
    if (wide) {
      velcvx::floatToInt16SamplesAvx2(in, samples.data(), count);
    } else {
      velcvx::floatToInt16Samples(in, samples.data(), count);
    }
    benchmark::ClobberMemory();
    if (wide) {
      velcvx::int16ToFloatSamplesAvx2(samples.data(), out, count);
    } else {
      velcvx::int16ToFloatSamples(samples.data(), out, count);
    }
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

#define VELCVX_BENCH_SSE41 VELCVX_X86_VECTOR

#if VELCVX_BENCH_SSE41
// The bare kernel with both channels in the two 64-bit lanes of one SSE4.1
// register (the floor for a design that runs the channels side by side, as
// the engine's vector kernels do): the same arithmetic, lane by lane, with
// pmuldq for the 64-bit products and each w and output taken as the low 32
// bits of its sum >> 28.
class BareKernelSse41 {
 public:
  BareKernelSse41() {
    for (int j = 0; j < 2; ++j) {
      const BiquadQ28 q = fullBoostSection(j);
      taps_[j] = {q.b0, q.b1, q.b2, q.negA1, q.negA2};
    }
  }

  [[gnu::target("sse4.1")]] void process(const float* in, float* out, int32_t frames) {
    velcvx::floatToInt16Samples(in, samples_, 2 * frames);
    const auto tap = [](int32_t c) { return _mm_set1_epi64x(static_cast<uint32_t>(c)); };
    const __m128i b0a = tap(taps_[0].b0), b1a = tap(taps_[0].b1), b2a = tap(taps_[0].b2);
    const __m128i a1a = tap(taps_[0].negA1), a2a = tap(taps_[0].negA2);
    const __m128i b0b = tap(taps_[1].b0), b1b = tap(taps_[1].b1), b2b = tap(taps_[1].b2);
    const __m128i a1b = tap(taps_[1].negA1), a2b = tap(taps_[1].negA2);
    const __m128i unity = _mm_set1_epi64x(velcvx::fixed::kUnityQ28);
    const __m128 factor = _mm_set1_ps(velcvx::kInt16ToFloatFactor);
    __m128i w1a = state_[0], w2a = state_[1], w1b = state_[2], w2b = state_[3];
    const auto frame = [&](__m128i x, __m128i& newerA, __m128i& olderA, __m128i& newerB,
                           __m128i& olderB) __attribute__((target("sse4.1"))) {
      const __m128i wa = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epi32(x, unity), _mm_mul_epi32(a2a, olderA)),
                        _mm_mul_epi32(a1a, newerA)),
          28);
      const __m128i ya = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epi32(b0a, wa), _mm_mul_epi32(b2a, olderA)),
                        _mm_mul_epi32(b1a, newerA)),
          28);
      const __m128i wb = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epi32(ya, unity), _mm_mul_epi32(a2b, olderB)),
                        _mm_mul_epi32(a1b, newerB)),
          28);
      const __m128i yb = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epi32(b0b, wb), _mm_mul_epi32(b2b, olderB)),
                        _mm_mul_epi32(b1b, newerB)),
          28);
      olderA = wa;
      olderB = wb;
      return yb;
    };
    for (int32_t f = 0; f + 1 < frames; f += 2) {
      const __m128i x4 = _mm_cvtepi16_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples_ + 2 * f)));
      const __m128i pair = _mm_shuffle_epi32(x4, _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i y0 = frame(pair, w1a, w2a, w1b, w2b);
      const __m128i y1 = frame(_mm_srli_epi64(pair, 32), w2a, w1a, w2b, w1b);
      const __m128i frames4 = _mm_castps_si128(_mm_shuffle_ps(
          _mm_castsi128_ps(y0), _mm_castsi128_ps(y1), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i saturated = _mm_cvtepi16_epi32(_mm_packs_epi32(frames4, frames4));
      _mm_storeu_ps(out + 2 * f, _mm_mul_ps(_mm_cvtepi32_ps(saturated), factor));
    }
    state_[0] = w1a;
    state_[1] = w2a;
    state_[2] = w1b;
    state_[3] = w2b;
  }

 private:
  BiquadQ28 taps_[2];
  __m128i state_[4] = {};
  int16_t samples_[2 * 1024] = {};
};

void BM_BareKernelSse41(benchmark::State& state) {
  if (!__builtin_cpu_supports("sse4.1")) {
    state.SkipWithError("this CPU has no SSE4.1");
    return;
  }
  const auto frames = static_cast<int32_t>(state.range(0));
  auto kernel = std::make_unique<BareKernelSse41>();
  runOverSignal(state, frames,
                [&kernel, frames](const float* in, float* out) { kernel->process(in, out, frames); });
}
#endif

// The float peer (bench/float_peer.h): the same two peaking sections (the
// Q28 values as floats), built with the project's flags and with -O3
// -march=native.
velcvx::bench::FloatPeerState floatPeerState() {
  velcvx::bench::FloatPeerState peer;
  for (int j = 0; j < 2; ++j) {
    const BiquadQ28 q = fullBoostSection(j);
    constexpr float kQ28 = 1.0f / 268435456.0f;
    peer.sections[j] = {static_cast<float>(q.b0) * kQ28, static_cast<float>(q.b1) * kQ28,
                        static_cast<float>(q.b2) * kQ28, static_cast<float>(q.negA1) * kQ28,
                        static_cast<float>(q.negA2) * kQ28};
  }
  return peer;
}

void BM_FloatPeer(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  velcvx::bench::FloatPeerState peer = floatPeerState();
  runOverSignal(state, frames, [&peer, frames](const float* in, float* out) {
    velcvx::bench::processFloatPeer(peer, in, out, frames);
  });
}

void BM_FloatPeerNative(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  velcvx::bench::FloatPeerState peer = floatPeerState();
  runOverSignal(state, frames, [&peer, frames](const float* in, float* out) {
    velcvx::bench::processFloatPeerNative(peer, in, out, frames);
  });
}

// FilterBankStage::processBlock alone, on 16-bit blocks of the signal, with
// each of its kernel sets (where the CPU can run it).
void BM_FilterBankBlock(benchmark::State& state, velcvx::FilterKernels kernels) {
  constexpr int32_t kFrames = velcvx::FilterBankStage::kBlockFrames;
  const std::vector<float>& signal = benchSignal();
  std::vector<int16_t> samples(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) samples[i] = velcvx::floatToInt16(signal[i]);
  auto stage = std::make_unique<velcvx::FilterBankStage>();
  const EngineConfig config = benchConfig(Stages::kFilterBank, kFrames);
  stage->setup(config.section2, config);
  if (!stage->setKernels(kernels)) {
    state.SkipWithError("this CPU cannot run these kernels");
    return;
  }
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

// LevelerStage::process alone, on 16-bit blocks of the signal, in each of
// its forms (where the CPU can run it).
void BM_LevelerBlock(benchmark::State& state, velcvx::leveler::GainCurveKernel kernel) {
  constexpr int32_t kFrames = velcvx::LevelerStage::kBlockFrames;
  const std::vector<float>& signal = benchSignal();
  std::vector<int16_t> samples(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) samples[i] = velcvx::floatToInt16(signal[i]);
  auto stage = std::make_unique<velcvx::LevelerStage>();
  const EngineConfig config = benchConfig(Stages::kLeveler, kFrames);
  stage->setup(config.section3, config);
  if (!stage->setGainCurveKernel(kernel)) {
    state.SkipWithError("this CPU cannot run this form");
    return;
  }
  std::vector<int16_t> out(velcvx::LevelerStage::kChannels * kFrames);
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + out.size() > samples.size()) offset = 0;
    benchmark::DoNotOptimize(stage->process(samples.data() + offset, out.data()));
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
BENCHMARK_CAPTURE(BM_FilterBankBlock, avx512_kernels, velcvx::FilterKernels::avx512);
BENCHMARK_CAPTURE(BM_FilterBankBlock, avx2_kernels, velcvx::FilterKernels::avx2);
BENCHMARK_CAPTURE(BM_FilterBankBlock, sse41_kernels, velcvx::FilterKernels::sse41);
BENCHMARK_CAPTURE(BM_FilterBankBlock, portable_kernels, velcvx::FilterKernels::portable);
BENCHMARK_CAPTURE(BM_LevelerBlock, avx512, velcvx::leveler::GainCurveKernel::avx512);
BENCHMARK_CAPTURE(BM_LevelerBlock, avx2, velcvx::leveler::GainCurveKernel::avx2);
BENCHMARK_CAPTURE(BM_LevelerBlock, sse41, velcvx::leveler::GainCurveKernel::sse41);
BENCHMARK_CAPTURE(BM_LevelerBlock, portable, velcvx::leveler::GainCurveKernel::portable);
BENCHMARK(BM_BareKernel)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK(BM_FloatPeer)->ArgName("frames")->Arg(480)->Arg(1024);
BENCHMARK(BM_FloatPeerNative)->ArgName("frames")->Arg(480)->Arg(1024);
#if VELCVX_BENCH_SSE41
BENCHMARK(BM_BareKernelSse41)->ArgName("frames")->Arg(480)->Arg(1024);
#endif

}  // namespace

BENCHMARK_MAIN();
