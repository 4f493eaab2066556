// The trace of `cvx process --trace`: what the effect's engine does block by
// block. The effect runs inside the module, which shows nothing of its
// engine; so the tool runs an engine of its own beside it, set up from the
// same settings, over the same periods of the same input, skipping the same
// silent periods. The engine is deterministic, so this one goes through
// exactly the states of the module's engine and gives its output bit for
// bit; `cvx process` checks that on every run before it writes a trace.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "tools/trace/trace.h"

namespace velcvx::tools {

struct TracedRun {
  bool processed = false;  // false: the engine refused the configuration (status below)
  int32_t status = 0;
  std::vector<TraceRow> rows;  // one per engine block that holds input frames
  std::vector<float> output;   // 2 x frames, aligned: output frame i carries input frame i
};

// Runs `frames` interleaved stereo frames of `input` the way a host streams
// them to the effect: in periods of `periodFrames` (1..1024; the last one
// padded with zeros), a period of nothing but zeros flagged silent (the
// effect runs it through its engine while the engine still holds sound or
// its ring-down, by the rule of engine/silence_watch.h; after that it
// passes silence on and its engine does not run), followed by
// periods of zeros flagged valid until everything held has come out. The
// engine is set up from `config` (its framesPerBuffer replaced by
// periodFrames) with `loadedSet` as coefficient source 1. After every block
// it records the leveler's gain at the block's end and the equaliser's boost
// step, with the input time of the block's first frame. The output has the
// engine's latency (1024 frames, plus 240 while the leveler runs) removed.
// config's rate must be one the engine processes.
TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames, int32_t periodFrames);

}  // namespace velcvx::tools
