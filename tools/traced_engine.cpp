#include "tools/traced_engine.h"

#include <algorithm>
#include <memory>

#include "engine/processing_engine.h"

namespace velcvx::tools {

namespace {

// What the leveler adds to the engine's latency while it runs: one leveler
// frame inside its framer.
constexpr int64_t kLevelerDelayFrames = 240;

}  // namespace

TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames) {
  TracedRun run;
  auto engine = std::make_unique<ProcessingEngine>();
  engine->filterBank.loadedSet() = loadedSet;
  EngineConfig blockConfig = config;
  blockConfig.framesPerBuffer = kEngineBlockFrames;
  run.status = engineInitialize(*engine, &blockConfig);
  if (run.status != kStatusOk) return run;
  run.processed = true;

  // Call k hands the engine input frames k*1024 .. k*1024+1023 and runs
  // exactly that block. The output lags by the engine's latency: one block,
  // and one leveler frame more while the leveler runs.
  const int64_t n = kEngineBlockFrames;
  const int64_t latency = n + (config.section3Enabled == 1 ? kLevelerDelayFrames : 0);
  const int64_t blocks = (frames + n - 1) / n;
  const int64_t calls = (frames + latency + n - 1) / n;
  run.output.assign(2 * static_cast<size_t>(frames), 0.0f);
  std::vector<float> in(2 * static_cast<size_t>(n)), out(in.size());
  for (int64_t call = 0; call < calls; ++call) {
    const int64_t first = call * n;
    const int64_t available = std::clamp<int64_t>(frames - first, 0, n);
    std::fill(in.begin(), in.end(), 0.0f);
    if (available > 0) std::copy(input + 2 * first, input + 2 * (first + available), in.begin());
    engineProcess(*engine, in.data(), out.data());
    if (call < blocks) {
      TraceRow row;
      row.block = call;
      row.timeSeconds = static_cast<double>(first) / config.sampleRate;
      row.levelerOn = engine->configInForce.section3Enabled == 1;
      row.levelerGainQ28 = row.levelerOn ? engine->leveler.state().frameGain : 268435456;
      row.boostStep = engine->configInForce.section2Enabled == 1 ? engine->filterBank.boostStep() : 0;
      run.rows.push_back(row);
    }
    for (int64_t f = 0; f < n; ++f) {
      const int64_t target = first + f - latency;  // the input frame this output frame carries
      if (target < 0 || target >= frames) continue;
      run.output[2 * target] = out[2 * f];
      run.output[2 * target + 1] = out[2 * f + 1];
    }
  }
  return run;
}

}  // namespace velcvx::tools
