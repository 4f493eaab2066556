// When an owner may stop running the engine through digital silence.
//
// A host that marks buffers of digital silence (the APO's host does) lets
// the owner pass them on without running the engine, so sustained silence
// costs nothing and does not move the engine's state. But after a sound the
// engine still holds one latency of output it has not given, and its
// equaliser rings on after the sound has stopped: an engine stopped too
// early cuts that ring-down short in the silence and keeps the rest, which
// then plays when sound resumes, in front of the next sound.
//
// The rule: after a sound, silent buffers run through the engine as zeros
// until its output has stayed below kQuietLevel for kQuietFrames frames in
// a row; from then on the engine stands still until the next sound. The
// ring-down decays, so once the output has stayed below the level that
// long (longer than the engine holds, and longer than a cycle of the
// lowest ring a tuning has), neither the held frames nor the rest of the
// ring-down rise above it: what comes out late when sound resumes and what
// the engine would have given through the rest of the silence each stay
// below -66 dBFS, and so their difference stays below -60 dBFS. On digital
// silence the engine idles a few sample units from zero, well below the
// level, so it does stop.
//
// Deterministic in the engine's output alone, so a second engine fed the
// same periods (the trace of `cvx process`) stops on the same period.
// Real-time safe: no allocation, no system call.
#pragma once

#include <cstdint>

#include "engine/processing_engine.h"

namespace velcvx {

class SilenceWatch {
 public:
  // 16 sample units of the engine's 16-bit output: -66.2 dBFS.
  static constexpr float kQuietLevel = 16.0f / 32768.0f;
  // 4096 frames: beyond the engine's held frames (1024, plus 240 with the
  // leveler), and a whole cycle of a 12 Hz ring at 48 kHz.
  static constexpr uint32_t kQuietFrames = 4096;
  static_assert(kQuietFrames >= kEngineBlockFrames + LevelerStage::kFrameFrames);

  // A freshly prepared engine holds nothing: silence passes on until the
  // first sound.
  void reset() noexcept { quietFrames_ = kQuietFrames; }

  // The engine took a buffer of sound.
  void soundTaken() noexcept { quietFrames_ = 0; }

  // Whether the next silent buffer runs through the engine.
  bool engineRuns() const noexcept { return quietFrames_ < kQuietFrames; }

  // The engine ran a silent buffer and gave `frames` frames of `channels`
  // interleaved samples in `output`.
  void silenceGiven(const float* output, uint32_t frames, uint32_t channels) noexcept {
    // The last frame with a sample at or above the level, from the end.
    for (uint32_t f = frames; f-- > 0;) {
      const float* frame = output + std::size_t{f} * channels;
      for (uint32_t c = 0; c < channels; ++c) {
        if (frame[c] >= kQuietLevel || frame[c] <= -kQuietLevel) {
          quietFrames_ = frames - 1 - f;
          return;
        }
      }
    }
    quietFrames_ = frames >= kQuietFrames - quietFrames_ ? kQuietFrames : quietFrames_ + frames;
  }

 private:
  uint32_t quietFrames_ = kQuietFrames;
};

}  // namespace velcvx
