// LevelerStage: the automatic level control of section 3.
// PLACEHOLDER: the stage is being built; until then it passes audio through.
#pragma once

#include <cstdint>

#include "engine/engine_config.h"

namespace velcvx {

class LevelerStage {
 public:
  // Validates the seven section 3 words, derives thresholds and resets state.
  // Returns 0 or StatusUnsupported (a word out of range; the stage still runs
  // with the words supplied). Engine thread, never during process().
  int32_t setup(const StageConfig& words, const EngineConfig& config);

  // One engine block: 2048 interleaved stereo samples in, 2048 out (distinct
  // buffers). Always returns 0. Real-time: no allocation, no locks.
  int32_t process(const int16_t* input, int16_t* output);
};

}  // namespace velcvx
