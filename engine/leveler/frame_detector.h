// The leveler's detector over one leveler frame: the mono sum v = L + R of
// every third stereo frame (frames 0, 3, ..., 237 of the 240), the sum of
// the squares of those 80 values and their largest magnitude. Internal to
// the leveler.
//
// Integer sums are exact in any order, so the three forms (portable scalar
// code, SSE4.1 and AVX2 forms on x86-64 with GCC or Clang) give the same
// result bit for bit; the stage runs the form it runs its gain curve in.
#pragma once

#include <cstdint>

#include "engine/leveler/gain_curve.h"  // GainCurveKernel

namespace velcvx::leveler {

inline constexpr int32_t kDetectorFrameFrames = 240;  // stereo frames per leveler frame
inline constexpr int32_t kDetectorStride = 3;         // one value per third stereo frame
inline constexpr int32_t kDetectorValues = kDetectorFrameFrames / kDetectorStride;

struct FrameLevels {
  // Sum of v^2 over the 80 values, sample units squared. Each v lies within
  // -65536..65534, so a square is at most 2^32 and the sum below 2^39.
  int64_t energy;
  int32_t peak;  // largest |v|, 0..65536
};

// The detector over the 480 interleaved samples of one leveler frame; only
// where cpu::supports(kernel). Real-time safe.
FrameLevels measureFrame(GainCurveKernel kernel, const int16_t* input);

FrameLevels measureFramePortable(const int16_t* input);
FrameLevels measureFrameSse41(const int16_t* input);
FrameLevels measureFrameAvx2(const int16_t* input);

}  // namespace velcvx::leveler
