#include "tools/testing/offline_processor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/processing_engine.h"

namespace velcvx::tools {

EngineConfig defaultToolConfig(int32_t sampleRate, int32_t framesPerBuffer) {
  return defaultEngineConfig(sampleRate, framesPerBuffer, false);
}

int32_t hostFramesFor(int32_t sampleRate) { return sampleRate == 44100 ? 441 : 480; }

bool isProcessedRate(int32_t sampleRate) { return ProcessingEngine::isSupportedSampleRate(sampleRate); }

namespace {

double peakOf(const float* samples, int64_t count) {
  double peak = 0.0;
  for (int64_t i = 0; i < count; ++i) peak = std::max(peak, static_cast<double>(std::fabs(samples[i])));
  return peak;
}

}  // namespace

OfflineResult processStereo(const EngineConfig& config, const float* input, int64_t frames,
                            float* output, const ProgressFn& progress) {
  OfflineResult result;
  result.framesPerBuffer = config.framesPerBuffer;
  if (!isProcessedRate(config.sampleRate)) {
    std::copy(input, input + 2 * frames, output);
    result.outputPeak = peakOf(output, 2 * frames);
    return result;
  }

  auto engine = std::make_unique<ProcessingEngine>();
  result.status = engine->prepare(&config);
  if (result.status != kStatusOk) return result;
  result.processed = true;

  // Output frame i of the engine is input frame i - latency; feed enough
  // buffers that input frame `frames - 1` comes out, padding with silence.
  // Only the block is taken back: the leveler's frame, where a caller turns
  // it on, stays in the output.
  const int64_t latency = kEngineBlockFrames;
  const int64_t n = config.framesPerBuffer;
  const int64_t calls = (frames + latency + n - 1) / n;
  std::vector<float> in(2 * static_cast<size_t>(n)), out(in.size());
  const int64_t progressStep = std::max<int64_t>(1, calls / 100);
  for (int64_t call = 0; call < calls; ++call) {
    const int64_t first = call * n;  // first input frame of this call
    const int64_t available = std::clamp<int64_t>(frames - first, 0, n);
    std::fill(in.begin(), in.end(), 0.0f);
    if (available > 0) std::copy(input + 2 * first, input + 2 * (first + available), in.begin());
    engine->process(in.data(), out.data());
    // This call's output frames are input frames first - latency onwards.
    for (int64_t f = 0; f < n; ++f) {
      const int64_t target = first + f - latency;
      if (target < 0 || target >= frames) continue;
      output[2 * target] = out[2 * f];
      output[2 * target + 1] = out[2 * f + 1];
    }
    if (progress && (call % progressStep == 0 || call + 1 == calls)) {
      progress(std::min(frames, (call + 1) * n), frames);
    }
  }
  result.outputPeak = peakOf(output, 2 * frames);
  return result;
}

}  // namespace velcvx::tools
