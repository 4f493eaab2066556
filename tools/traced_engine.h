// The trace of `cvx process --trace`: what the effect's engine does block by
// block. The effect runs inside the module, which shows nothing of its
// engine; so the tool runs an engine of its own beside it, with the same
// configuration and coefficient set, over the same input. The engine is
// deterministic and its blocks are cut from the stream the same way
// whatever the host's buffer size, so this engine goes through exactly the
// states the module's engine goes through, and its output is the module's
// output bit for bit (the tests hold it to that).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "tools/trace.h"

namespace velcvx::tools {

struct TracedRun {
  bool processed = false;  // false: the engine refused the configuration (status below)
  int32_t status = 0;
  std::vector<TraceRow> rows;  // one per block that holds input frames
  std::vector<float> output;   // 2 x frames, aligned: output frame i carries input frame i
};

// Runs `frames` interleaved stereo frames of `input` through an engine set
// up from `config` (its framesPerBuffer is ignored: this engine takes one
// 1024-frame block per call) with `loadedSet` as coefficient source 1, and
// records for every block the leveler's gain at the block's end and the
// equaliser's boost step. The output is aligned with the input: the
// engine's latency (1024 frames, plus 240 while the leveler runs) is removed. config's rate must be one the engine processes.
TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames);

}  // namespace velcvx::tools
