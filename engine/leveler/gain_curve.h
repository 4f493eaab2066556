// Applying the leveler's per-frame gain curve to a leveler frame: every
// sample times its frame's Q28 gain, the product formed in 64 bits, floored
// back to sample units and saturated to 16 bits. Internal to the leveler.
//
// Two forms give the same output bit for bit: portable scalar code, and an
// SSE4.1 form (x86-64 with GCC or Clang) chosen at construction where the
// CPU has SSE4.1.
#pragma once

#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#define VELCVX_LEVELER_SSE41 1
#else
#define VELCVX_LEVELER_SSE41 0
#endif

namespace velcvx::leveler {

// True where applyGainCurveSse41 can run on this CPU. Not real-time (the
// first call queries the CPU); call it at construction.
bool gainCurveSse41Supported();

// output[2f + ch] = saturate16((input[2f + ch] * gains[f]) >> 28) for every
// frame f < frames of interleaved stereo samples. Real-time safe.
void applyGainCurvePortable(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                            int32_t frames);

// The same, four samples at a time; frames must be even. Only where
// gainCurveSse41Supported().
void applyGainCurveSse41(const int16_t* input, int16_t* output, const int32_t* gainsQ28,
                         int32_t frames);

}  // namespace velcvx::leveler
