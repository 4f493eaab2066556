// The fixed-point processing engine: float <-> 16-bit conversion, re-blocking
// into 1024-frame blocks with one block of latency, and the stage chain (the
// leveler, then the equaliser) with a one-block crossfade when a stage is
// switched on or off.
//
// One engine per owner (one per APO object): all mutable state lives in the
// engine object in fixed-size members; immutable tables are shared. The
// object is large (the stages hold their working tables), so create it on
// the heap or in static storage before streaming starts, never on a
// real-time thread's stack. No member function allocates.
//
// Threads: the members of one engine must never run at the same time.
// process and apply run on the audio thread; prepare on the control thread
// (or the audio thread when the buffer size changes), reset on the thread
// that destroys the owner.
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/engine_block.h"
#include "engine/core/engine_config.h"
#include "engine/core/sample_conversion_avx2.h"
#include "engine/core/status.h"
#include "engine/filterbank/coefficient_set.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/framer/block_framer.h"
#include "engine/leveler/leveler_stage.h"

namespace velcvx {

inline constexpr int32_t kEngineChannels = 2;
inline constexpr int32_t kEngineBlockSamples = kEngineChannels * kEngineBlockFrames;

// One interleaved stereo block of 16-bit samples.
using EngineBlock = std::array<int16_t, kEngineBlockSamples>;

// The value reset gives the configuration in force: 44100 Hz, 2 channels,
// 1024 frames per buffer, every other field 0 and every extra reference null.
constexpr EngineConfig resetEngineConfig() {
  EngineConfig config{};
  config.sampleRate = 44100;
  config.channelCount = 2;
  config.framesPerBuffer = kEngineBlockFrames;
  return config;
}

namespace testing_support {
struct EnginePeer;  // the tests' view of the state (engine/testing/engine_peer.h)
}

// The engine over its two stage types. ProcessingEngine below is the
// product's engine; the template lets tests drive the frame with stand-in
// stages (through the testing peer) that make every setup and every block
// visible. The members are defined in processing_engine_impl.h and built once
// for the product's stages in processing_engine.cpp.
template <class Leveler, class Equaliser>
class BasicProcessingEngine {
 public:
  // True for the only sample rates the engine runs: 44100 and 48000 Hz. At
  // any other rate the product passes audio through unchanged.
  static constexpr bool isSupportedSampleRate(int32_t sampleRate) {
    return sampleRate == 44100 || sampleRate == 48000;
  }

  // True for the only stream formats the engine runs: 2 channels at a
  // supported rate. framesPerBuffer is not part of this check.
  static constexpr bool isSupportedFormat(const EngineConfig& config) {
    return config.channelCount == kEngineChannels && isSupportedSampleRate(config.sampleRate);
  }

  // Frames the output lags the input under `config`: one 1024-frame block,
  // plus one 240-frame leveler frame while the leveler's enable word is
  // non-zero. The object's GetLatency reports 0, so a host that aligns output
  // with input asks this.
  static constexpr int32_t latencyFramesWith(const EngineConfig& config) {
    return kEngineBlockFrames + (config.levelerEnabled() != 0 ? LevelerStage::kFrameFrames : 0);
  }

  // Prepares the engine for a stream of config's format and buffer size and
  // applies its sections: resets the engine, prepares the framer for
  // config->framesPerBuffer frames per call (queuing one block of silence),
  // sets up every stage whose section is enabled with exactly 1 and has a
  // non-zero compared word, takes the header and marks the engine prepared.
  // Returns 0, or kStatusUnsupported for a null config, a frame count outside
  // 1..1024 or a format other than 2 channels at 44100/48000 Hz; the engine
  // is then not prepared and holds the reset configuration.
  int32_t prepare(const EngineConfig* config);

  // Applies the enable words and section parameters of config; the header
  // fields are only validated, never taken. A stage section enabled with
  // exactly 1 whose compared words differ from those in force is set up
  // again. Returns 0, or kStatusUnsupported for a null config or an
  // unsupported format; with such a format nothing in force changes, but on
  // a prepared engine each stage that would have been set up is set up again
  // with the words in force (which resets its state). Works whether or not
  // the engine is prepared, and does not change which it is. Real-time safe.
  int32_t apply(const EngineConfig* config);

  // input: 2 x N interleaved floats, output: 2 x N floats (may be the same
  // buffer as input), where N is framesPerCall(). The output lags the input
  // by latencyFrames(). Returns 0, or kStatusUnsupported without writing
  // output for a null buffer or an engine that is not prepared. Real-time:
  // no allocation, no locks, no system calls.
  int32_t process(const float* input, float* output);

  // As process, for `frames` frames (1..1024) in this call and the calls
  // after it: a host whose buffers change size keeps one stream, with the
  // same output bit for bit as any other split of the same input and the
  // same latency (no re-preparing, no second block of silence).
  // framesPerCall() becomes `frames`. Returns kStatusUnsupported without
  // writing output for a count outside 1..1024, besides process's refusals.
  // Real-time, as process.
  int32_t process(const float* input, float* output, int32_t frames);

  // Returns the engine to its state before prepare: reset configuration,
  // previous enable words 0, not prepared, work buffers zeroed. The framer
  // and the stages are left as they are; the next prepare replaces their
  // state. Returns 0.
  int32_t reset();

  // True after a successful prepare, until reset or a refused prepare.
  bool prepared() const { return prepared_; }
  // Frames per process call: framesPerBuffer of the last successful prepare
  // (1..1024 while prepared).
  int32_t framesPerCall() const { return configInForce_.framesPerBuffer; }
  // Frames the output lags the input with the configuration in force.
  int32_t latencyFrames() const { return latencyFramesWith(configInForce_); }
  // Frames of input the engine may hold that have not come out yet: the
  // latency, with the leveler's frame counted also while the leveler fades
  // out (its enable word was non-zero for the previous block only).
  int32_t heldFrames() const {
    const bool leveler = configInForce_.levelerEnabled() != 0 || previousEnabled_.leveler != 0;
    return kEngineBlockFrames + (leveler ? LevelerStage::kFrameFrames : 0);
  }

  // The stages' adaptive state after the last block, for diagnostics (the
  // trace tool): whether each stage's enable word in force is exactly 1, the
  // leveler's gain of its last frame (Q28) and the equaliser's boost step
  // (0..400). Not while process runs.
  struct StageReadings {
    bool levelerOn = false;
    int32_t levelerGainQ28 = 0;
    bool equaliserOn = false;
    int32_t boostStep = 0;
  };
  StageReadings readings() const {
    StageReadings r;
    r.levelerOn = configInForce_.levelerEnabled() == 1;
    r.levelerGainQ28 = leveler_.state().frameGain;
    r.equaliserOn = configInForce_.equaliserEnabled() == 1;
    r.boostStep = equaliser_.boostStep();
    return r;
  }

  // The equaliser's loaded coefficient set (coefficient source 1): written
  // by the settings store under its owner's lock, read by the equaliser's
  // setup (at prepare, and at an apply that changes its words).
  CoefficientSet& loadedCoefficients() { return equaliser_.loadedSet(); }
  const CoefficientSet& loadedCoefficients() const { return equaliser_.loadedSet(); }

  // Takes `set` as the loaded coefficient set and, when the equaliser in
  // force is enabled with exactly 1 and reads the loaded set
  // (kCoefficientSourceLoaded), sets it up again from the new tables under
  // the words in force: new tables with unchanged words, which apply alone
  // leaves unseen (it sets a stage up only when its words change). The setup
  // restarts the equaliser's filter state and boost tracking, as one for new
  // words does. Returns 0. Real-time safe: one copy of the set, no
  // allocation, no lock, no system call.
  int32_t loadCoefficients(const CoefficientSet& set);

  // Takes `set` as the loaded coefficient set and the compared words of
  // `words` as the equaliser's, without a restart: when the equaliser has
  // been running with exactly 1 for a block and reads the loaded set both
  // before and after, it keeps its filter state, peak history and boost
  // tracking under the new tables and words (FilterBankStage::retune), and
  // the next block runs the equaliser as it was and as it is now over the
  // same input and crossfades from the one to the other over the block, so
  // the change has no step. Retuned again before that block, the fade still
  // starts from the equaliser as it was heard. Otherwise the set is loaded
  // and, while the equaliser is enabled with exactly 1, the words are stored
  // and the equaliser set up from them (a restart, as apply and
  // loadCoefficients do). An equaliser not enabled with exactly 1 keeps the
  // words in force. Returns 0. Real-time safe: copies of fixed-size members
  // only, no allocation, no lock, no system call.
  int32_t retuneEqualiser(const CoefficientSet& set, const StageConfig& words);

  // How the leveler comes in when its enable word goes from 0 to 1 while the
  // stream runs. Off (the default, the module's behaviour): as it stands,
  // its held frame silence after a setup (or what it held when it went off),
  // faded in over the block. On: set up afresh with its held frame filled by
  // the last 240 frames of input before the block (LevelerStage::
  // fillHeldFrame), so its output continues the input and the fade has no
  // step; the 240 frames of latency it adds are faded across. Not while
  // process runs.
  void setPrimedLevelerStart(bool on) { primedLevelerStart_ = on; }

 private:
  friend struct testing_support::EnginePeer;

  // Enable words of the two stages in force for the previous block.
  struct PreviousEnabled {
    int32_t equaliser = 0;
    int32_t leveler = 0;
  };

  template <class ProcessFn>
  const int16_t* runStage(const int16_t* current, int16_t* out, int32_t enabled, int32_t& previous,
                          ProcessFn process);
  // Whether a stage runs this block: its enable word in force or the one of
  // the previous block is non-zero.
  static bool stageRuns(int32_t enabled, int32_t previous) { return enabled != 0 || previous != 0; }
  void runChain(const int16_t* block, int16_t* slot);

  // What was last accepted: the header from prepare, the enable words, the
  // compared parameter words and the extra fields from apply. The stages'
  // setups are given references into this record, so whatever a stage keeps
  // of it stays valid as long as the engine.
  EngineConfig configInForce_ = resetEngineConfig();
  PreviousEnabled previousEnabled_;
  bool prepared_ = false;
  // Stage outputs and crossfades are written here, one block each.
  std::array<EngineBlock, 2> workBuffers_{};
  BlockFramer<kEngineBlockFrames> framer_;
  // Scratch of one process call: the converted input (kept here rather than
  // on the real-time stack; the output is converted from the framer's ring).
  EngineBlock inputSamples_{};
  // Whether the conversions at the edges run their AVX2 or AVX-512 forms
  // (chosen at construction, the widest the CPU has; the same results bit
  // for bit).
  bool wideConversions_ = wideConversionsSupported();
  bool avx512Conversions_ = avx512ConversionsSupported();
  Leveler leveler_;
  Equaliser equaliser_;
  // The equaliser as it was before a retune, run beside it for the one
  // block that crossfades between the two (while retiringPending_).
  Equaliser retiring_;
  bool retiringPending_ = false;
  // With primedLevelerStart_, the last leveler frame of the previous block.
  bool primedLevelerStart_ = false;
  std::array<int16_t, kEngineChannels * LevelerStage::kFrameFrames> lastInputFrame_{};
};

// The product's engine.
class ProcessingEngine final : public BasicProcessingEngine<LevelerStage, FilterBankStage> {};

extern template class BasicProcessingEngine<LevelerStage, FilterBankStage>;

}  // namespace velcvx
