#include "engine/processing_engine.h"

#include "engine/processing_engine_impl.h"

namespace velcvx {

int32_t engineInitialize(ProcessingEngine& engine, const EngineConfig* config) {
  return engine_frame::initialize(engine, config);
}

int32_t engineApplyConfig(ProcessingEngine& engine, const EngineConfig* config) {
  return engine_frame::applyConfig(engine, config);
}

int32_t engineProcess(ProcessingEngine& engine, const float* input, float* output) {
  return engine_frame::process(engine, input, output);
}

int32_t engineReset(ProcessingEngine& engine) { return engine_frame::reset(engine); }

}  // namespace velcvx
