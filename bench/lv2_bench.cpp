// The LV2 plugin's run() through the built module clarivox.lv2/clarivox.so,
// loaded with dlopen and given urid:map and a worker as a host gives them
// (the worker is never needed: the controls stay as set at activate).
//
//   BM_Lv2Run/level_control/N   periods of N frames (128, 256, 480, 1024),
//                               automatic level control and equaliser on
//                               (apo_bench's default settings)
//   BM_Lv2Run/default/N         the plugin's defaults: equaliser only
//   BM_Lv2Run/switched_off/N    "enabled" off: the engine as a delay
//
// Each iteration is one run() with the input taken from the benchmarks'
// signal (planar, as LV2 hands it) and the output in buffers of its own.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <string>
#include <vector>

#include "bench/bench_signal.h"
#include "tuning/tuning_limits.h"

namespace {

using velcvx::bench::benchSignal;
using velcvx::bench::kBenchSampleRate;

// Port indices of the plugin (lv2/clarivox.ttl).
constexpr uint32_t kPortLatency = 6;
constexpr uint32_t kPortEnabled = 7;
constexpr uint32_t kPortAutoVolume = 8;
constexpr uint32_t kPortCount = 19;
constexpr uint32_t kPortFirstTuning = 9;  // then section 0, section 1, the header

// The plugin's defaults: enabled, the level control off, and the tuning
// ports at the tuning library's defaults (the order of lv2/clarivox.ttl).
std::array<float, kPortCount> defaultControls() {
  using velcvx::tuning::Field;
  using velcvx::tuning::defaultOf;
  std::array<float, kPortCount> controls{};
  controls[kPortEnabled] = 1.0f;
  uint32_t port = kPortFirstTuning;
  for (int section = 0; section < 2; ++section) {
    for (Field field : {Field::kCentreHz, Field::kFullBoostDb, Field::kQ}) {
      controls[port++] = static_cast<float>(defaultOf(field, section));
    }
  }
  for (Field field : {Field::kInputGainDb, Field::kOutputGainDb, Field::kBoostCeilingDb, Field::kSlopeSelect}) {
    controls[port++] = static_cast<float>(defaultOf(field, -1));
  }
  return controls;
}

std::vector<std::string> gUris;
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
  for (size_t i = 0; i < gUris.size(); ++i) {
    if (gUris[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  gUris.emplace_back(uri);
  return static_cast<LV2_URID>(gUris.size());
}
LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

void BM_Lv2Run(benchmark::State& state, bool enabled, bool autoVolume) {
  void* module = dlopen(VELCVX_LV2_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  using DescriptorFn = const LV2_Descriptor* (*)(uint32_t);
  const auto descriptorFn = reinterpret_cast<DescriptorFn>(dlsym(module, "lv2_descriptor"));
  const LV2_Descriptor* descriptor = descriptorFn != nullptr ? descriptorFn(0) : nullptr;
  if (descriptor == nullptr) {
    state.SkipWithError("no plugin in the module");
    dlclose(module);
    return;
  }
  LV2_URID_Map map{nullptr, mapUri};
  LV2_Worker_Schedule schedule{nullptr, scheduleWork};
  const LV2_Feature mapFeature{LV2_URID__map, &map};
  const LV2_Feature scheduleFeature{LV2_WORKER__schedule, &schedule};
  const LV2_Feature* features[] = {&mapFeature, &scheduleFeature, nullptr};
  LV2_Handle instance = descriptor->instantiate(descriptor, kBenchSampleRate, "", features);
  if (instance == nullptr) {
    state.SkipWithError("the plugin refused to instantiate");
    dlclose(module);
    return;
  }
  std::array<float, kPortCount> controls = defaultControls();
  controls[kPortEnabled] = enabled ? 1.0f : 0.0f;
  controls[kPortAutoVolume] = autoVolume ? 1.0f : 0.0f;
  for (uint32_t port = kPortLatency; port < kPortCount; ++port) descriptor->connect_port(instance, port, &controls[port]);

  // The signal, planar.
  const std::vector<float>& signal = benchSignal();
  const size_t frames = signal.size() / 2;
  std::vector<float> left(frames), right(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = signal[2 * i];
    right[i] = signal[2 * i + 1];
  }
  const auto period = static_cast<uint32_t>(state.range(0));
  std::vector<float> outLeft(period), outRight(period);
  descriptor->connect_port(instance, 2, outLeft.data());
  descriptor->connect_port(instance, 3, outRight.data());
  descriptor->activate(instance);
  size_t at = 0;
  for (auto _ : state) {
    if (at + period > frames) at = 0;
    descriptor->connect_port(instance, 0, left.data() + at);
    descriptor->connect_port(instance, 1, right.data() + at);
    descriptor->run(instance, period);
    benchmark::DoNotOptimize(outLeft.data());
    at += period;
  }
  const double processed = static_cast<double>(state.iterations()) * period;
  state.counters["frames_per_second"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] = benchmark::Counter(processed / kBenchSampleRate, benchmark::Counter::kIsRate);
  state.counters["latency_frames"] = static_cast<double>(controls[kPortLatency]);
  if (descriptor->deactivate != nullptr) descriptor->deactivate(instance);
  descriptor->cleanup(instance);
  dlclose(module);
}

BENCHMARK_CAPTURE(BM_Lv2Run, level_control, true, true)->ArgName("frames")->Arg(128)->Arg(256)->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_Lv2Run, default, true, false)->ArgName("frames")->Arg(128)->Arg(256)->Arg(480)->Arg(1024);
BENCHMARK_CAPTURE(BM_Lv2Run, switched_off, false, true)->ArgName("frames")->Arg(480);

}  // namespace

BENCHMARK_MAIN();
