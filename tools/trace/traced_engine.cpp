#include "tools/trace/traced_engine.h"

#include <algorithm>
#include <memory>

#include "engine/core/fixed_point.h"
#include "engine/processing_engine.h"
#include "engine/silence_watch.h"

namespace velcvx::tools {

TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames, int32_t periodFrames) {
  TracedRun run;
  auto engine = std::make_unique<ProcessingEngine>();
  engine->loadedCoefficients() = loadedSet;
  EngineConfig streamConfig = config;
  streamConfig.framesPerBuffer = periodFrames;
  run.status = engine->prepare(&streamConfig);
  if (run.status != kStatusOk) return run;
  run.processed = true;

  const int64_t n = periodFrames;
  const int64_t latency = engine->latencyFrames();
  const int64_t inputPeriods = (frames + n - 1) / n;
  const int64_t flushPeriods = (latency + n - 1) / n;
  run.output.assign(2 * static_cast<size_t>(frames), 0.0f);
  std::vector<float> in(2 * static_cast<size_t>(n)), out(in.size());
  // Input frame of each engine frame, period by period, for the block times:
  // the first input frame of every period the engine ran.
  std::vector<int64_t> fedPeriodStarts;
  int64_t fed = 0;  // frames the engine has taken
  // Whether the effect still runs a silent period through the engine: until
  // what it holds after a sound has come out and died away.
  SilenceWatch silence;
  silence.reset();
  for (int64_t period = 0; period < inputPeriods + flushPeriods; ++period) {
    const int64_t first = period * n;
    const int64_t available = std::clamp<int64_t>(frames - first, 0, n);
    std::fill(in.begin(), in.end(), 0.0f);
    if (available > 0) std::copy(input + 2 * first, input + 2 * (first + available), in.begin());
    const bool silent = period < inputPeriods &&
                        std::all_of(in.begin(), in.end(), [](float s) { return s == 0.0f; });
    if (silent && !silence.engineRuns()) {
      std::fill(out.begin(), out.end(), 0.0f);
    } else {
      engine->process(in.data(), out.data());
      if (silent) {
        silence.silenceGiven(out.data(), static_cast<uint32_t>(n), 2);
      } else {
        silence.soundTaken();
      }
      fedPeriodStarts.push_back(first);
      const int64_t before = fed / kEngineBlockFrames;
      fed += n;
      // A period of at most one block completes at most one block.
      if (fed / kEngineBlockFrames > before) {
        const int64_t block = before;
        const int64_t engineFrame = block * kEngineBlockFrames;
        const int64_t inputFrame = fedPeriodStarts[static_cast<size_t>(engineFrame / n)] + engineFrame % n;
        if (inputFrame < frames) {
          TraceRow row;
          row.block = block;
          row.timeSeconds = static_cast<double>(inputFrame) / config.sampleRate;
          const ProcessingEngine::StageReadings now = engine->readings();
          row.levelerOn = now.levelerOn;
          row.levelerGainQ28 = now.levelerOn ? now.levelerGainQ28 : fixed::kUnityQ28;
          row.boostStep = now.equaliserOn ? now.boostStep : 0;
          run.rows.push_back(row);
        }
      }
    }
    for (int64_t f = 0; f < n; ++f) {
      const int64_t target = first + f - latency;  // the input frame this output frame answers
      if (target < 0 || target >= frames) continue;
      run.output[2 * target] = out[2 * f];
      run.output[2 * target + 1] = out[2 * f + 1];
    }
  }
  return run;
}

}  // namespace velcvx::tools
