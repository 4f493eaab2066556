// APOProcess through the loaded module velcvxapo64, driven by the host
// library (tools/host/apo_host.h) in a temporary registry store holding the
// default settings (tools/host/default_settings.h): the leveler and the filter
// bank on.
//
//   BM_ApoProcess/default       480-frame periods with the default settings
//   BM_ApoProcess/pass_through  the same with "ClarivoxEnabled" = 0
//   BM_ApoProcessFrames/N       the default settings, periods of N frames
//                               (1 .. 1024): the cost per frame by size
//   BM_ApoProcessObjects/K      K objects in the process, each given one
//                               480-frame period per iteration in turn;
//                               frames_per_second counts every object's
//                               frames, so equal figures for K = 1 and 16
//                               mean the same cost per object
//   BM_ObjectMemory             one run: the sizes of an object's parts and
//                               the resident and heap growth per object of
//                               16 streaming objects
//
// Each period is one direct APOProcess call on preset connections (what the
// audio engine does every 10 ms), with the input taken from the benchmarks'
// signal and the output in a buffer of its own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apo/stream_processor.h"
#include "apo/velcvx_apo.h"
#include "bench/bench_signal.h"
#include "engine/processing_engine.h"
#include "tools/host/apo_host.h"
#include "tools/host/default_settings.h"

namespace {

using velcvx::bench::benchSignal;
using velcvx::bench::kBenchSampleRate;
using velcvx::tools::ApoModule;
using velcvx::tools::ApoStream;
using velcvx::tools::HostError;
using velcvx::tools::kVelCvxApoClsid;

ApoModule* gModule = nullptr;

LSTATUS writeEnabledSwitch(DWORD value) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, velcvx::kSettingsKeyPath, 0, nullptr, 0,
                                   KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, WSTR("ClarivoxEnabled"), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return status;
}

// One open stream and its connections: `period` frames per call, the input
// read from the bench signal at a position of its own.
class BenchStream {
 public:
  bool open(UINT32 period, size_t startFrame, std::string& problem) {
    velcvx::tools::StreamOptions options;
    options.sampleRate = kBenchSampleRate;
    options.periodFrames = period;
    HostError error;
    if (!stream_.open(*gModule, kVelCvxApoClsid, options, error)) {
      problem = error.message();
      return false;
    }
    period_ = period;
    output_.assign(2 * size_t{period}, 0.0f);
    offset_ = 2 * startFrame;
    return true;
  }

  // One period.
  void process() {
    const std::vector<float>& signal = benchSignal();
    if (offset_ + output_.size() > signal.size()) offset_ = 0;
    APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(signal.data() + offset_), period_, BUFFER_VALID,
                               APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output_.data()), 0, BUFFER_INVALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* inputs[] = {&in};
    APO_CONNECTION_PROPERTY* outputs[] = {&out};
    stream_.realTime()->APOProcess(1, inputs, 1, outputs);
    benchmark::DoNotOptimize(output_.data());
    offset_ += output_.size();
  }

  bool close(std::string& problem) {
    HostError error;
    if (stream_.close(error)) return true;
    problem = error.message();
    return false;
  }

 private:
  ApoStream stream_;
  UINT32 period_ = 0;
  std::vector<float> output_;
  size_t offset_ = 0;
};

void setCounters(benchmark::State& state, double framesPerIteration) {
  const double processed = static_cast<double>(state.iterations()) * framesPerIteration;
  state.counters["frames_per_second"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(processed / kBenchSampleRate, benchmark::Counter::kIsRate);
}

void runStreams(benchmark::State& state, UINT32 period, int objects) {
  std::vector<std::unique_ptr<BenchStream>> streams;
  std::string problem;
  for (int i = 0; i < objects; ++i) {
    streams.push_back(std::make_unique<BenchStream>());
    // Objects start a second apart in the signal.
    if (!streams.back()->open(period, static_cast<size_t>(i) * kBenchSampleRate, problem)) {
      state.SkipWithError(problem.c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (auto& stream : streams) stream->process();
  }
  setCounters(state, static_cast<double>(period) * objects);
  for (auto& stream : streams) {
    if (!stream->close(problem)) state.SkipWithError(problem.c_str());
  }
}

void BM_ApoProcess(benchmark::State& state, bool processingOn) {
  if (!processingOn && writeEnabledSwitch(0) != ERROR_SUCCESS) {
    state.SkipWithError("cannot write ClarivoxEnabled");
    return;
  }
  runStreams(state, static_cast<UINT32>(state.range(0)), 1);
  if (!processingOn) writeEnabledSwitch(1);
}

void BM_ApoProcessFrames(benchmark::State& state) {
  runStreams(state, static_cast<UINT32>(state.range(0)), 1);
}

void BM_ApoProcessObjects(benchmark::State& state) {
  runStreams(state, 480, static_cast<int>(state.range(0)));
}

// Resident set size of the process in bytes (/proc/self/statm).
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Bytes in use on the C heap (small blocks and mmap-ed ones).
double heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_ObjectMemory(benchmark::State& state) {
  constexpr int kObjects = 16;
  for (auto _ : state) {
    // One object first, so that what the module and the host set up once
    // (handle tables, the registry layer's state) is not counted per object.
    BenchStream first;
    std::string problem;
    if (!first.open(480, 0, problem)) {
      state.SkipWithError(problem.c_str());
      return;
    }
    for (int p = 0; p < 300; ++p) first.process();
    const double residentBefore = residentBytes();
    const double heapBefore = heapBytes();
    std::vector<std::unique_ptr<BenchStream>> streams;
    for (int i = 0; i < kObjects; ++i) {
      streams.push_back(std::make_unique<BenchStream>());
      if (!streams.back()->open(480, 0, problem)) {
        state.SkipWithError(problem.c_str());
        return;
      }
      // A few seconds of audio, so that every buffer the object uses is touched.
      for (int p = 0; p < 300; ++p) streams.back()->process();
    }
    const double residentAfter = residentBytes();
    const double heapAfter = heapBytes();
    for (auto& stream : streams) stream->close(problem);
    first.close(problem);
    state.counters["rss_per_object_bytes"] = (residentAfter - residentBefore) / kObjects;
    state.counters["heap_per_object_bytes"] = (heapAfter - heapBefore) / kObjects;
  }
  state.counters["sizeof_processing_engine"] = sizeof(velcvx::ProcessingEngine);
  state.counters["sizeof_stream_processor"] = sizeof(velcvx::StreamProcessor);
  state.counters["sizeof_apo_object"] = sizeof(velcvx::apo::VelCvxAPO);
}

// Best run in a process of its own (run_benchmarks.sh does), before other
// streams have left freed memory behind for its objects to reuse; its
// counters differ from the others', which the CSV output does not allow in
// one run.
BENCHMARK(BM_ObjectMemory)->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_ApoProcess, default, true)->ArgName("frames")->Arg(480);
BENCHMARK_CAPTURE(BM_ApoProcess, pass_through, false)->ArgName("frames")->Arg(480);
BENCHMARK(BM_ApoProcessFrames)->ArgName("frames")->RangeMultiplier(2)->Range(1, 1024);
BENCHMARK(BM_ApoProcessObjects)->ArgName("objects")->Arg(1)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string problem;
  velcvx::tools::ScopedRegistryStore store;
  if (!store.createTemporary(problem) || velcvx::tools::writeDefaultSettings(1) != ERROR_SUCCESS) {
    std::fprintf(stderr, "apo_bench: no settings store: %s\n", problem.c_str());
    return 1;
  }
  ApoModule module;
  HostError error;
  if (!module.load(VELCVX_MODULE_PATH, error) || !module.registerServer(kVelCvxApoClsid, error)) {
    std::fprintf(stderr, "apo_bench: %s\n", error.message().c_str());
    return 1;
  }
  gModule = &module;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gModule = nullptr;
  return module.unload(error) ? 0 : 1;
}
