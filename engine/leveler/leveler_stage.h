// LevelerStage: the automatic level control of section 3.
//
// Every leveler frame of 240 stereo frames the stage measures the RMS and
// peak level of the mono sum (left + right) and adapts one gain for both
// channels, so that quiet material is raised by a fixed amount (about 9.7 dB
// with the default words) and loud material is held at a fixed output peak
// (about 12207 sample units), returning to the base gain whenever the input is
// near silence. Engine blocks of 1024 frames are re-blocked into leveler
// frames through a BlockFramer, so the output is the input delayed by 240
// frames and multiplied by the gain.
//
// Formats: levels in dB Q22, amplitudes Q16, gains Q28, the base gain word
// Q14 (see leveler_math.h).
//
// The object holds all of its mutable state; the look-up tables are shared
// constants. Nothing allocates after construction. A stage that has never been
// set up behaves as one set up with all words 0 (gain 0: it outputs silence).
//
// Thread: setup() and process() run on the engine's thread only, never
// concurrently; no locking.
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/engine_block.h"
#include "engine/core/engine_config.h"
#include "engine/framer/block_framer.h"
#include "engine/leveler/gain_curve.h"

namespace velcvx {

// The stage's adaptive state and the thresholds derived from its words.
struct LevelerState {
  // The words in their scaled forms, kept for re-deriving the thresholds when
  // the base gain changes (32-bit truncations of the products).
  int32_t ceilingLevelQ16;   // ceilingLevel x 2^16
  int32_t kneeLevelQ16;      // kneeLevel x 2^16
  int32_t referenceLevelQ16; // referenceLevel x 2^16
  int32_t errorLimitQ14;     // errorLimit x 2^14
  int32_t frameGateDbQ22;    // frameGateDb x 2^22
  int32_t averageGateDbQ22;  // averageGateDb x 2^22
  int32_t baseGain;          // Q14, the base gain word as last applied

  int32_t scaledCeiling;     // Q16, ceiling scaled by the base gain
  int32_t scaledKnee;        // Q16, knee scaled by the base gain
  int32_t reference;         // Q16, referenceLevel (not scaled)
  int32_t ceilingDb;         // Q22 dB of scaledCeiling
  int32_t referenceDb;       // Q22 dB of reference
  int32_t scaledErrorLimit;  // Q14 sample units, errorLimit scaled by the base gain
  int32_t frameGate;         // Q22 dB, gate on the frame's RMS level
  int32_t averageGate;       // Q22 dB, gate on the smoothed RMS level

  int32_t rmsLevel;          // Q22 dB, smoothed RMS level
  int32_t peakLevel;         // Q22 dB, smoothed peak level
  int32_t started;           // 0 until the first frame that adapts the gain
  int32_t gain;              // Q28, the adaptive gain
  int32_t frameGain;         // Q28, end of the current frame's gain ramp
  int32_t rampStartGain;     // Q28, start of the current frame's gain ramp
  std::array<int32_t, 240> gainCurve;  // Q28, one gain per stereo frame of the frame
  int32_t adaptStep;         // Q30, fraction of the level error applied per frame
  int32_t targetLevel;       // Q16, the frame's target output amplitude
};

class LevelerStage {
 public:
  static constexpr int32_t kFrameFrames = 240;   // stereo frames per leveler frame
  static constexpr int32_t kChunkFrames = 128;   // frames handed to the framer per call
  static constexpr int32_t kBlockFrames = kEngineBlockFrames;  // stereo frames per engine block
  static constexpr int32_t kChannels = 2;

  // Sets the stage up as if with all words 0 and a stereo configuration.
  LevelerStage();

  // Validates the seven section 3 words, stores their scaled forms, resets the
  // adaptive state, derives the thresholds and re-initialises the framer (the
  // 240 frames held inside are replaced by silence). Returns 0, or
  // kStatusUnsupported when a word is out of range (words 0-2 above 32767,
  // word 3 below 0 or above 131071, words 4-5 above 150, word 6 above 16384,
  // all read as unsigned except word 3) or the configuration is not stereo;
  // the stage still runs with the words supplied (stereo in every case).
  // Keeps the channel count by value. Engine thread, never during process().
  int32_t setup(const StageConfig& words, const EngineConfig& config);

  // Right after setup: the frame the stage holds (its latency, silence after
  // setup) becomes `frame` (kFrameFrames interleaved stereo frames, the
  // input just before the first block) at the stage's starting gain, so its
  // output continues that input instead of starting from silence. Returns
  // -1, with nothing changed, when the stage has run since its setup.
  // Engine thread, never during process(); real-time safe.
  int32_t fillHeldFrame(const int16_t* frame);

  // One engine block: 2048 interleaved stereo samples in, 2048 out (distinct
  // buffers). Always returns 0. Real-time: no allocation, no locks.
  int32_t process(const int16_t* input, int16_t* output);

  // One leveler frame: 480 interleaved stereo samples in, 480 out, with the
  // base gain word w (the low 16 bits of word 6). process() drives it through
  // the framer; it is public so that frame-level behaviour can be observed.
  void processFrame(const int16_t* input, int16_t* output, int16_t w);

  // Introspection for tests and diagnostics.
  const LevelerState& state() const { return state_; }
  const std::array<int32_t, kLevelerWordCount>& paramCopy() const { return paramCopy_; }
  int32_t channelCount() const { return channelCount_; }
  const BlockFramer<kFrameFrames>& framer() const { return framer_; }

  // The form that runs each frame's detector and applies its gain curve: the
  // widest the CPU has, chosen at construction; all give the same output bit
  // for bit. The setter refuses (false, nothing changed) a form the CPU
  // lacks. For tests and benchmarks; not during process().
  leveler::GainCurveKernel gainCurveKernel() const { return gainCurveKernel_; }
  bool setGainCurveKernel(leveler::GainCurveKernel kernel);

 private:
  void resetState();
  void deriveThresholds(int32_t baseGain);

  int32_t channelCount_ = kChannels;
  std::array<int32_t, kLevelerWordCount> paramCopy_{};
  LevelerState state_{};
  BlockFramer<kFrameFrames> framer_;
  leveler::GainCurveKernel gainCurveKernel_;
};

}  // namespace velcvx
