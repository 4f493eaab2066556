#include "engine/processing_engine.h"

namespace velcvx {

int32_t engineInitialize(ProcessingEngine&, const EngineConfig*) { return StatusUnsupported; }
int32_t engineApplyConfig(ProcessingEngine&, const EngineConfig*) { return StatusUnsupported; }
int32_t engineProcess(ProcessingEngine&, const float*, float*) { return StatusUnsupported; }
int32_t engineReset(ProcessingEngine&) { return kStatusOk; }

}  // namespace velcvx
