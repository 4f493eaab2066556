// FilterBankStage: the level-dependent equaliser of section 2. A cascade of
// two peaking biquads per channel whose coefficients are picked, sample by
// sample, from 401 precomputed boost steps; the boost is withdrawn as the
// peaks of the fully boosted signal grow (a detector cascade runs at full
// boost), and both channels share one boost step.
//
// One stage per engine: every mutable item (working tables, loadedSet, filter
// state, peak history, boost tracking, kept words) is a fixed-size member, so
// two engines never share mutable state; factorySet and gainTable are
// immutable and shared. Sections 2 to 39 of the design are zero and never
// read, so tables and filter state hold the two sections in use only (about
// 54 KiB per stage, most of it loadedSet, the working tables and the gained
// input of the current block, which both passes filter). Nothing is
// allocated after construction. The filter kernels themselves are in
// filter_bank_kernels.h: a fast form checked against a bound on the state,
// with an exact fallback, in portable code, SSE4.1 code and AVX2 code, the
// best the CPU has chosen at construction; all give the same output bit for
// bit.
#pragma once

#include <cstdint>

#include "engine/core/cpu_features.h"
#include "engine/core/engine_block.h"
#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"

namespace velcvx {

// The five Q28 coefficient tables the stage filters with, in CoefficientSet's
// layout (section s, column c at s * 401 + c).
struct FilterTables {
  int32_t b0[kTableEntries];
  int32_t b1[kTableEntries];
  int32_t b2[kTableEntries];
  int32_t negA1[kTableEntries];  // -a1
  int32_t negA2[kTableEntries];  // -a2
};

// The direct-form-II state of one biquad cascade on one channel: w[n-1] and
// w[n-2] of each section, in sample units.
struct CascadeState {
  int32_t w1[kSectionCount];
  int32_t w2[kSectionCount];
};

// One run of a block's main pass: the frames from `begin` up to the next
// run's begin (or the block's end) all filtered at boost step `step`.
struct StepRun {
  int32_t begin;
  int32_t step;  // 0..400
};

// The filter kernel sets: portable; SSE4.1 with both channels side by side
// in 128-bit registers; AVX2 with both channels and both sections in 256-bit
// registers. All give the same output bit for bit.
using FilterKernels = cpu::InstructionSet;

class FilterBankStage {
 public:
  static constexpr int kChannels = 2;
  static constexpr int kBlockFrames = kEngineBlockFrames;
  static constexpr int kBlockSamples = kChannels * kBlockFrames;
  static constexpr int kPeakHistoryLength = 50;
  static constexpr int32_t kPeakThreshold = 1000;  // smallest block peak the history keeps
  static constexpr int32_t kMaxBoostStep = 400;    // one step is 0.05 dB

  // levelIntercept before word 1 lowers it: 20.9404 dB in Q52, rounded down.
  static constexpr int64_t kBaseLevelIntercept = 94307177636989134;
  static constexpr int64_t kOneDbQ52 = int64_t{1} << 52;
  // The largest ceiling offset applied: from 21 dB on every boost step is 0
  // already, so a larger offset changes nothing audible.
  static constexpr int64_t kMaxCeilingOffsetDb = 21;
  // levelSlope of the unity source: positive, so the step has no audible effect.
  static constexpr int64_t kUnitySourceSlope = 268435456;

  // Not ready (blocks pass through unchanged); loadedSet holds the built-in
  // contents. Does not allocate.
  FilterBankStage();

  // Reads the four section 2 words, copies the selected coefficient source
  // into the working tables and resets all filter state, peak history and
  // boost tracking. Returns 0, or kStatusUnsupported when a fallback was taken
  // (a source other than 1 or 2, word 1 above 20, or a gain word outside
  // -200..200); the stage is fully set up either way. `config` is not used.
  // Engine thread, never during processBlock.
  int32_t setup(const StageConfig& words, const EngineConfig& config);

  // As setup, but the filter state, peak history and boost tracking carry
  // on: the working tables, gains, ceiling and slope become those of
  // `words` (and of the loaded set, for source 1) and the next block
  // filters with them from the state the last block left. The boost step
  // moves to what the new ceiling and slope allow by the usual ramp. On a
  // stage that is not ready, setup. Same result codes as setup. Engine
  // thread, never during processBlock; real-time safe.
  int32_t retune(const StageConfig& words);

  // One engine block: kBlockSamples interleaved stereo samples in, as many out
  // (distinct buffers). Always returns 0. Real-time: no allocation, no locks.
  int32_t processBlock(const int16_t* input, int16_t* output);

  // This engine's own loadedSet (coefficient source 1). Written by the
  // settings store under the stream processor's configLock; read by setup.
  CoefficientSet& loadedSet() { return loadedSet_; }
  const CoefficientSet& loadedSet() const { return loadedSet_; }

  // Fills ramp with the step used for each sample of a block that moves from
  // previousStep to step: previousStep up to sample d = 1024 / (n + 1) (n the
  // distance), then one step closer at samples d + 1, 2d + 1, ..., n·d + 1.
  static void buildStepRamp(int32_t previousStep, int32_t step, int16_t (&ramp)[kBlockFrames]);

  // The same ramp as runs of one step, in order: run 0 begins at sample 0,
  // run k >= 1 at k·d + 1. Returns the number of runs (the distance + 1).
  static constexpr int kMaxStepRuns = kMaxBoostStep + 1;
  static int32_t buildStepRuns(int32_t previousStep, int32_t step, StepRun (&runs)[kMaxStepRuns]);

  // Observers of the state, for tests and diagnostics; any thread that does
  // not overlap setup or processBlock.
  bool ready() const { return ready_; }
  const FilterTables& workingTables() const { return working_; }
  int64_t levelIntercept() const { return levelIntercept_; }  // dB, Q52
  int64_t levelSlope() const { return levelSlope_; }          // -k * 2^40
  int32_t inputGain() const { return inputGain_; }            // Q12, as processing uses it
  int32_t outputGain() const { return outputGain_; }          // Q12, as processing uses it
  int32_t boostLevel() const { return boostLevel_; }          // dB, Q20
  int32_t boostStep() const { return boostStep_; }
  int32_t previousBoostStep() const { return previousBoostStep_; }
  const int16_t (&stepRamp() const)[kBlockFrames] { return stepRamp_; }
  int32_t channelLevel(int channel) const { return channelLevel_[channel]; }
  const int32_t (&peakHistory(int channel) const)[kPeakHistoryLength] {
    return peakHistory_[channel];
  }
  const StageConfig& keptWords() const { return words_; }

  // The filter kernel set processBlock runs: at construction the fastest one
  // this CPU can run. All give the same output bit for bit. setKernels
  // returns false, and changes nothing, when this CPU cannot run `kernels`.
  // For tests and benchmarks; not during processBlock.
  FilterKernels kernels() const { return kernels_; }
  bool setKernels(FilterKernels kernels);

 private:
  void updateBoost();
  // The part of setup that reads the words and the coefficient source.
  int32_t takeWords(const StageConfig& words);

  CoefficientSet loadedSet_;
  FilterTables working_;
  StageConfig words_;          // the section 2 words of the last setup
  int64_t levelIntercept_;     // dB, Q52
  int64_t levelSlope_;         // -k * 2^40
  int32_t inputGain_;          // Q12
  int32_t outputGain_;         // Q12
  CascadeState detectorState_[kChannels];
  CascadeState mainState_[kChannels];
  int32_t peakHistory_[kChannels][kPeakHistoryLength];  // block peaks, newest first
  int32_t channelLevel_[kChannels];                     // largest entry of peakHistory
  int32_t boostLevel_;                                  // dB, Q20
  int32_t boostStep_;                                   // 0..400
  int32_t previousBoostStep_;                           // 0..400
  int16_t stepRamp_[kBlockFrames];                      // step per sample of the main pass
  int32_t uniformRampStep_;  // the step every entry of stepRamp_ holds, or -1 when they differ
  StepRun stepRuns_[kMaxStepRuns];                      // the same ramp as runs
  // Per block: sample * input gain * 65536 (Q28), frame by frame, left first.
  alignas(32) int64_t gainedInput_[kBlockFrames][kChannels];
  FilterKernels kernels_;
  bool trackingStarted_;
  bool ready_;
};

}  // namespace velcvx
