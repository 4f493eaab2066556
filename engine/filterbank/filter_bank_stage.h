// FilterBankStage: the level-dependent equaliser of section 2.
// PLACEHOLDER: the stage is being built; until then it passes audio through.
#pragma once

#include <cstdint>

#include "engine/engine_config.h"
#include "engine/filterbank/coefficient_set.h"

namespace velcvx {

class FilterBankStage {
 public:
  // Reads the four section 2 words, copies the selected coefficient source
  // into the working tables and resets all state. Returns 0 or
  // StatusUnsupported (a fallback was taken). Engine thread.
  int32_t setup(const StageConfig& words, const EngineConfig& config);

  // One engine block: 2048 interleaved stereo samples in, 2048 out (distinct
  // buffers). Always returns 0. Real-time: no allocation, no locks.
  int32_t processBlock(const int16_t* input, int16_t* output);

  // This engine's own loadedSet (coefficient source 1). Written by the
  // settings store under the stream processor's configLock; read by setup.
  CoefficientSet& loadedSet();
};

}  // namespace velcvx
