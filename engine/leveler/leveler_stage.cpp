#include "engine/leveler/leveler_stage.h"

#include <cstring>

#include "engine/status.h"

namespace velcvx {

int32_t LevelerStage::setup(const StageConfig&, const EngineConfig&) { return kStatusOk; }

int32_t LevelerStage::process(const int16_t* input, int16_t* output) {
  std::memcpy(output, input, 2048 * sizeof(int16_t));
  return 0;
}

}  // namespace velcvx
