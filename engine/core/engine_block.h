// The engine block: the unit every floor of the engine works in. The framer
// re-blocks the host's calls into blocks of this many stereo frames, each
// stage processes one block per call, a stage switch crossfades over one
// block, and a host call carries at most one block. Every other size of a
// block (the stages' own, the crossfade's, the front ends' largest call) is
// derived from this one.
#pragma once

#include <cstdint>

namespace velcvx {

inline constexpr int32_t kEngineBlockShift = 10;  // log2 of the block's frames
inline constexpr int32_t kEngineBlockFrames = int32_t{1} << kEngineBlockShift;

// The most frames one engine call takes: one block.
inline constexpr int32_t kMaxFramesPerBuffer = kEngineBlockFrames;

static_assert(kEngineBlockFrames == 1024);

}  // namespace velcvx
