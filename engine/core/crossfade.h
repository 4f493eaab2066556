// The one-block crossfade the engine runs when a stage is switched on or off.
#pragma once

#include <cstdint>

#include "engine/core/engine_block.h"

namespace velcvx {

inline constexpr int32_t kCrossfadeFrames = kEngineBlockFrames;  // one engine block
inline constexpr int32_t kCrossfadeShift = kEngineBlockShift;    // log2(kCrossfadeFrames)

// One sample of frame `frame` (0..1023) of the fade from `from` to `to`:
// (from * (1024 - frame) + to * frame + 1) >> 10, in 32 bits with an
// arithmetic shift (rounds toward minus infinity). Frame 0 is exactly `from`;
// the result always lies between the two inputs, so it fits 16 bits.
constexpr int16_t crossfadeSample(int16_t from, int16_t to, int32_t frame) {
  const int32_t mix = int32_t{from} * (kCrossfadeFrames - frame) + int32_t{to} * frame + 1;
  return static_cast<int16_t>(mix >> kCrossfadeShift);
}

// Fades one interleaved stereo block (1024 frames, 2048 samples) from `from`
// to `to` into `out`. `out` may be `from` or `to` (the engine fades in place):
// each sample is read before it is written, and no sample is read after its
// position has been written.
inline void crossfadeBlock(const int16_t* from, const int16_t* to, int16_t* out) {
  for (int32_t frame = 0; frame < kCrossfadeFrames; ++frame) {
    for (int32_t ch = 0; ch < 2; ++ch) {
      const int32_t k = 2 * frame + ch;
      out[k] = crossfadeSample(from[k], to[k], frame);
    }
  }
}

static_assert(crossfadeSample(1000, -1000, 0) == 1000);
static_assert(crossfadeSample(32767, 32767, 1023) == 32767);
static_assert(crossfadeSample(-32768, -32768, 512) == -32768);
static_assert(crossfadeSample(0, 1024, 1023) == 1023);   // (1023*1024 + 1) >> 10
static_assert(crossfadeSample(0, -1024, 1) == -1);       // (-1024 + 1) >> 10 rounds down

}  // namespace velcvx
