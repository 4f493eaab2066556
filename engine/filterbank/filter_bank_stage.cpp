#include "engine/filterbank/filter_bank_stage.h"

#include <cstring>

#include "engine/status.h"

namespace velcvx {

int32_t FilterBankStage::setup(const StageConfig&, const EngineConfig&) { return kStatusOk; }

int32_t FilterBankStage::processBlock(const int16_t* input, int16_t* output) {
  std::memcpy(output, input, 2048 * sizeof(int16_t));
  return 0;
}

CoefficientSet& FilterBankStage::loadedSet() {
  static CoefficientSet placeholder{};
  return placeholder;
}

}  // namespace velcvx
