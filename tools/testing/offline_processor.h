// Runs a whole interleaved stereo signal through one ProcessingEngine, the
// way the effect runs a stream, and returns output aligned with the input.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/engine_config.h"

namespace velcvx::tools {

// The configuration the tools run with: the default configuration of the
// effect (defaultEngineConfig: the equaliser on, the leveler off, both with
// their default words), at `sampleRate` with `framesPerBuffer`.
EngineConfig defaultToolConfig(int32_t sampleRate, int32_t framesPerBuffer);

// The host buffer size the tools use: 10 ms (441 frames at 44.1 kHz, 480 at
// 48 kHz and for any other rate).
int32_t hostFramesFor(int32_t sampleRate);

// True for the sample rates the effect processes; others pass through.
bool isProcessedRate(int32_t sampleRate);

struct OfflineResult {
  bool processed = false;       // false: the rate is not processed, output = input
  int32_t status = 0;           // prepare's status when it refused
  int32_t framesPerBuffer = 0;
  double outputPeak = 0.0;      // largest |sample| of the output
};

// Called now and then with the frames done and the total.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Processes `frames` interleaved stereo frames of `input` into `output`
// (same size, distinct). At a processed rate the input is fed in buffers of
// config.framesPerBuffer frames, followed by silence until the engine's
// latency of one block is flushed, and the output is taken from one block
// later, so output frame i corresponds to input frame i. config must leave
// the leveler off (it would add 240 frames of latency). At other rates the
// output is a copy of the input.
OfflineResult processStereo(const EngineConfig& config, const float* input, int64_t frames,
                            float* output, const ProgressFn& progress = {});

}  // namespace velcvx::tools
