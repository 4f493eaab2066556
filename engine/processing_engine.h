// The fixed-point processing engine: float <-> 16-bit conversion, re-blocking
// into 1024-frame blocks, and the stage chain (LevelerStage, then
// FilterBankStage) with crossfades when a stage is switched.
//
// One engine per owner (one per APO object): all mutable state lives in the
// ProcessingEngine object in fixed-size members; immutable tables are shared.
// Create it before streaming starts; no entry point allocates.
//
// PLACEHOLDER: the entry points are being built.
#pragma once

#include <cstdint>

#include "engine/engine_config.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/framer/block_framer.h"
#include "engine/leveler/leveler_stage.h"
#include "engine/status.h"

namespace velcvx {

struct ProcessingEngine {
  // (state to be filled in)
  LevelerStage leveler;
  FilterBankStage filterBank;
};

// Entry points. Each returns 0 or StatusUnsupported and acts on the engine it
// is given; calls on one engine must never overlap.
int32_t engineInitialize(ProcessingEngine& engine, const EngineConfig* config);
int32_t engineApplyConfig(ProcessingEngine& engine, const EngineConfig* config);
// input: 2 x N interleaved floats, output: 2 x N floats, where N is
// framesPerBuffer of the last successful engineInitialize. Real-time.
int32_t engineProcess(ProcessingEngine& engine, const float* input, float* output);
int32_t engineReset(ProcessingEngine& engine);

}  // namespace velcvx
