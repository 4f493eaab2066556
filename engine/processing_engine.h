// The fixed-point processing engine: float <-> 16-bit conversion, re-blocking
// into 1024-frame blocks with one block of latency, and the stage chain
// (LevelerStage, then FilterBankStage) with a one-block crossfade when a
// stage is switched on or off.
//
// One engine per owner (one per APO object): all mutable state lives in the
// ProcessingEngine object in fixed-size members; immutable tables are shared.
// The object is large (the stages hold their working tables), so create it
// on the heap or in static storage before streaming starts, never on a
// real-time thread's stack. No entry point allocates.
//
// Threads: the entry points of one engine must never run at the same time.
// engineProcess and engineApplyConfig run on the audio thread;
// engineInitialize on the control thread (or the audio thread when the buffer
// size changes), engineReset on the thread that destroys the owner.
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/engine_config.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/framer/block_framer.h"
#include "engine/leveler/leveler_stage.h"
#include "engine/core/sample_conversion_avx2.h"
#include "engine/core/status.h"

namespace velcvx {

inline constexpr int32_t kEngineChannels = 2;
inline constexpr int32_t kEngineBlockFrames = 1024;
inline constexpr int32_t kEngineBlockSamples = kEngineChannels * kEngineBlockFrames;
inline constexpr int32_t kMaxFramesPerBuffer = kEngineBlockFrames;

// One interleaved stereo block of 16-bit samples.
using EngineBlock = std::array<int16_t, kEngineBlockSamples>;

// The value engineReset gives configInForce: 44100 Hz, 2 channels, 1024
// frames per buffer, every other field 0 and every extra reference null.
constexpr EngineConfig resetEngineConfig() {
  EngineConfig config{};
  config.sampleRate = 44100;
  config.channelCount = 2;
  config.framesPerBuffer = 1024;
  return config;
}

// True for the only sample rates the engine runs: 44100 and 48000 Hz. At
// any other rate the product passes audio through unchanged.
constexpr bool isSupportedSampleRate(int32_t sampleRate) {
  return sampleRate == 44100 || sampleRate == 48000;
}

// True for the only stream formats the engine runs: 2 channels at a
// supported rate. framesPerBuffer is not part of this check.
constexpr bool isSupportedEngineFormat(const EngineConfig& config) {
  return config.channelCount == kEngineChannels && isSupportedSampleRate(config.sampleRate);
}

// The engine's state, over its two stage types. ProcessingEngine below is the
// product's engine; the template lets tests drive the frame with stand-in
// stages that make every setup and every block visible.
template <class Leveler, class FilterBank>
struct BasicProcessingEngine {
  // Enable words of the two stage sections in force for the previous block.
  struct PreviousEnabled {
    int32_t section2 = 0;  // FilterBankStage
    int32_t section3 = 0;  // LevelerStage
  };

  // What was last accepted: the header from engineInitialize, the enable
  // words, the compared parameter words and the extra fields from
  // engineApplyConfig. The stages' setups are given references into this
  // record, so whatever a stage keeps of it stays valid as long as the engine.
  EngineConfig configInForce = resetEngineConfig();
  PreviousEnabled previousEnabled;
  bool engineInitialized = false;
  // Stage outputs and crossfades are written here, one block each.
  std::array<EngineBlock, 2> workBuffers{};
  EngineFramer engineFramer;
  // Scratch of one engineProcess call: the converted input and the 16-bit
  // output the framer fills (kept here rather than on the real-time stack).
  EngineBlock inputSamples{};
  EngineBlock outputSamples{};
  // Whether the conversions at the edges run their AVX2 forms (chosen at
  // construction where the CPU has AVX2; the same results bit for bit).
  bool wideConversions = wideConversionsSupported();
  Leveler leveler;
  FilterBank filterBank;
};

struct ProcessingEngine : BasicProcessingEngine<LevelerStage, FilterBankStage> {};

// Entry points. Each acts only on the engine it is given.

// Prepares the engine for a stream of config's format and buffer size and
// applies its sections: resets the engine, prepares the framer for
// config->framesPerBuffer frames per call (queuing one block of silence),
// sets up every stage whose section is enabled with exactly 1 and has a
// non-zero compared word, takes the header and marks the engine initialised.
// Returns 0, or StatusUnsupported for a null config, a frame count outside
// 1..1024 or a format other than 2 channels at 44100/48000 Hz; the engine is
// then not initialised and holds the reset configuration.
int32_t engineInitialize(ProcessingEngine& engine, const EngineConfig* config);

// Applies the enable words and section parameters of config to the engine;
// the header fields are only validated, never taken. A stage section enabled
// with exactly 1 whose compared words differ from those in force is set up
// again. Returns 0, or StatusUnsupported for a null config or an unsupported
// format; with such a format nothing in force changes, but on an initialised
// engine each stage that would have been set up is set up again with the
// words in force (which resets its state). Works whether or not the engine
// is initialised, and does not change which it is. Real-time safe.
int32_t engineApplyConfig(ProcessingEngine& engine, const EngineConfig* config);

// input: 2 x N interleaved floats, output: 2 x N floats (may be the same
// buffer as input), where N is framesPerBuffer of the last successful
// engineInitialize. The output lags the input by one 1024-frame block (plus
// what the stages hold). Returns 0, or StatusUnsupported without writing
// output for a null buffer or an engine that is not initialised. Real-time:
// no allocation, no locks, no system calls.
int32_t engineProcess(ProcessingEngine& engine, const float* input, float* output);

// Returns the engine to its state before engineInitialize: reset
// configuration, previous enable words 0, not initialised, work buffers
// zeroed. The framer and the stages are left as they are; the next
// engineInitialize replaces their state. Returns 0.
int32_t engineReset(ProcessingEngine& engine);

}  // namespace velcvx
