// Applying the leveler's per-frame gain curve to a leveler frame: every
// sample times its frame's Q28 gain, the product formed in 64 bits, floored
// back to sample units and saturated to 16 bits. Internal to the leveler.
//
// The forms give the same output bit for bit: portable scalar code, and
// SSE4.1, AVX2 and (for the ramp) AVX-512 forms (x86-64 with GCC or Clang),
// of which the stage runs the widest the CPU has.
#pragma once

#include <cstdint>

#include "engine/core/cpu_features.h"

namespace velcvx::leveler {

// The forms of the gain curve (cpu::supports tells which this CPU runs).
using GainCurveKernel = cpu::InstructionSet;

// output[2f + ch] = saturate16((input[2f + ch] * gains[f]) >> 28) for every
// frame f < frames of interleaved stereo samples. The vector kernels take
// frames in groups (SSE4.1: 2, AVX2: 4) and need a multiple of the group;
// only where cpu::supports(kernel). Real-time safe.
void applyGainCurve(GainCurveKernel kernel, const int16_t* input, int16_t* output,
                    const int32_t* gainsQ28, int32_t frames);

// Forms a frame's gain curve into gainsQ28 and applies it as applyGainCurve
// does: gainsQ28[k] = startQ28 + k x stepQ28 in wrapping 32-bit arithmetic
// for k < rampFrames (0 <= rampFrames <= frames), holdQ28 from there on.
// The AVX2 form forms the gains in its registers as it applies them (no
// curve read back from memory) where rampFrames is a multiple of 8. Only
// where cpu::supports(kernel); frames as applyGainCurve takes them.
// Real-time safe.
void applyGainRamp(GainCurveKernel kernel, const int16_t* input, int16_t* output, int32_t startQ28,
                   int32_t stepQ28, int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28,
                   int32_t frames);

void applyGainCurvePortable(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                            int32_t frames);
void applyGainCurveSse41(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                         int32_t frames);
void applyGainCurveAvx2(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                        int32_t frames);
void applyGainRampAvx2(const int16_t* input, int16_t* output, int32_t startQ28, int32_t stepQ28,
                       int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28, int32_t frames);
// applyGainRampAvx2 sixteen frames a step, for any rampFrames where frames
// is a multiple of 16 (the AVX2 form otherwise); only where
// cpu::supports(GainCurveKernel::avx512).
void applyGainRampAvx512(const int16_t* input, int16_t* output, int32_t startQ28,
                         int32_t stepQ28, int32_t rampFrames, int32_t holdQ28, int32_t* gainsQ28,
                         int32_t frames);

}  // namespace velcvx::leveler
