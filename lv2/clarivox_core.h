// The effect as a plugin host sees it, with no host in sight: one engine for
// one stream of planar stereo float buffers of any size, the two switches,
// and the tuning (designed from section parameters or read from a
// coefficient blob) swapped in between buffers. Every call into the engine
// of a plugin front end lives in clarivox_core.cpp; the LV2 adapter
// (clarivox_lv2.cpp) only translates ports, messages and state.
//
// Behaviour, as the effect's module runs the engine:
//   - 44100 and 48000 Hz are processed; any other rate passes the audio
//     through unchanged with no latency.
//   - A buffer may have any number of frames; the engine takes it in pieces
//     of at most one block and keeps one stream (and one block of latency)
//     whatever the pieces are.
//   - The output lags the input by latencyFrames(): 1024 frames, plus 240
//     while the automatic level control runs (or fades).
//   - "enabled" off fades both stages out over one block through the
//     engine's own crossfade and leaves the engine running as a pure delay,
//     so the latency does not jump; on fades the stages in again. Once the
//     faded block is out, the output is the input itself delayed by the
//     latency (1024 frames), every bit of it, as the module copies its
//     input when it is off; the engine's 16-bit delay runs on beside it so
//     that switching on fades in from where it is.
//   - A new tuning is taken without a restart while the equaliser runs: its
//     boost and level carry on, and the block after the change crossfades
//     from the old filters to the new (gains included), so turning a control
//     is heard without a step. A tuning the same as the one in force
//     changes nothing.
//
// Threads: the constructor, designTuning and readTuningBlob on any non-real-
// time thread; everything else on the one thread that processes (the audio
// thread), never concurrently. No audio-thread method allocates, locks or
// makes a system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/engine_block.h"
#include "engine/filterbank/coefficient_set.h"
#include "tuning/tuning.h"

namespace velcvx {

class ProcessingEngine;

namespace lv2 {

inline constexpr int kSections = kSectionCount;  // 2
// The rate the section parameters are designed at (the tuning library's).
inline constexpr double kDesignRate = tuning::kDesignRate;

// The tuning as a user turns it: what `cvx blob make` takes, in the single
// precision of plugin controls. The design takes each section value as the
// shortest decimal that reads back as the same float (0.7f as 0.7), so a
// control set to a value designs what `cvx blob make` designs from it.
struct TuningControls {
  struct Section {
    float centreHz;
    float fullBoostDb;
    float q;

    bool operator==(const Section&) const = default;
  };
  std::array<Section, kSections> sections;
  float inputGainDb;    // the gain word is ten times this, truncated (as a blob's)
  float outputGainDb;
  int32_t boostCeilingDb;
  int32_t slopeSelect;

  bool operator==(const TuningControls&) const = default;
};

// The defaults of the tuning library's table of limits (the built-in
// sections, gains 0 dB, ceiling 14 dB, slope selector 500): the built-in
// set, with the filter bank at unity gain as with the default words.
TuningControls defaultTuningControls();

// A tuning ready for the engine: the coefficient set and the filter bank's
// words 1 to 3 (the tuning library's EngineTuning). Large (16 KiB): keep it
// off the real-time stack.
using Tuning = tuning::EngineTuning;

// The tuning library's design (designEngineTuning) of the controls at
// kDesignRate, each value taken as decimalValue gives it. The default
// controls give the built-in set bit for bit. False, with `why` set, for a
// design the engine must not run. Any non-real-time thread.
bool designTuning(const TuningControls& controls, Tuning& out, std::string& why);

// The double a decimal reader makes of the shortest decimal of `value`.
double decimalValue(float value);

// Reads a coefficient blob (`cvx blob make`) the way the settings store
// does (the tuning library's readEngineTuning). False, with `why` naming the
// first problem, for a blob of the wrong size, with values that are not
// finite or beyond Q28, or with an unstable column. Any non-real-time
// thread.
bool readTuningBlob(const void* bytes, std::size_t size, Tuning& out, std::string& why);

class ClarivoxCore {
 public:
  // The largest piece the engine takes per call.
  static constexpr uint32_t kMaxPieceFrames = kMaxFramesPerBuffer;

  static bool isProcessedRate(double sampleRate);

  // Builds the engine for a stream at `sampleRate` with the switches off and
  // the built-in tuning. Allocates (the engine is large). Non-real-time.
  explicit ClarivoxCore(double sampleRate);
  ~ClarivoxCore();
  ClarivoxCore(const ClarivoxCore&) = delete;
  ClarivoxCore& operator=(const ClarivoxCore&) = delete;

  // Starts the stream afresh: one block of silence queued, the switches and
  // the tuning last given taken as they are, without a fade. Audio thread
  // (or before it runs).
  void restart();

  // The switches for the following buffers; a change fades the stages in
  // or out over one engine block. Audio thread.
  void setSwitches(bool enabled, bool autoVolume);

  // Takes `tuning` for the following buffers. While the equaliser runs it
  // keeps its boost tracking and crossfades to the new tuning over the next
  // engine block; switched off, it is set up from the tuning when it is
  // switched on. The same tuning as the one in force changes nothing.
  // Copies; `tuning` may go away. Audio thread.
  void applyTuning(const Tuning& tuning);

  // Processes `frames` frames: left and right in, left and right out (an
  // output may be its input's buffer). Audio thread.
  void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
               uint32_t frames);

  // Frames by which the output lags the input now (0 at other rates).
  int32_t latencyFrames() const;

  bool processing() const { return processing_; }

 private:
  void processPiece(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                    uint32_t frames);
  // Gives the engine the switches and the tuning's words, and its tables
  // when they are new (loadCoefficients: new tables under the same words).
  void applyToEngine();

  bool processing_;
  int32_t sampleRate_;
  bool enabled_ = false;
  bool autoVolume_ = false;
  std::unique_ptr<ProcessingEngine> engine_;
  std::unique_ptr<Tuning> tuning_;  // the tuning in force, for restart()
  uint32_t piece_ = 0;              // frames per engine call now
  bool tablesPending_ = false;      // new tables the equaliser has not been set up from
  std::array<float, 2 * kMaxPieceFrames> interleaved_{};

  // The input of the last kDelayFrames frames, by channel, for the output
  // while switched off. Frames count from restart(); output frame n lags
  // input frame n by the latency.
  static constexpr int64_t kDelayFrames = 4096;  // a power of two above 1024 + one piece
  std::array<std::array<float, kDelayFrames>, 2> delayed_{};
  int64_t frames_ = 0;
  // Output frames in [copyFrom_, copyUntil_) are the delayed input.
  int64_t copyFrom_ = 0;
  int64_t copyUntil_ = 0;
};

}  // namespace lv2
}  // namespace velcvx
