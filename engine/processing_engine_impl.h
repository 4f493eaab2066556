// The engine frame's algorithms, over any pair of stage types with the stage
// interface (setup(StageConfig, EngineConfig) on both; process(in, out) on
// the leveler, processBlock(in, out) on the filter bank; blocks of 2048
// interleaved samples, distinct input and output). processing_engine.cpp
// instantiates them for the product's stages; tests instantiate them with
// stand-in stages. Include this only from those two places.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/block_copy.h"
#include "engine/core/crossfade.h"
#include "engine/processing_engine.h"
#include "engine/core/sample_conversion.h"
#include "engine/core/sample_conversion_avx2.h"

namespace velcvx::engine_frame {

// True when the first `count` parameter words of the two sections agree.
inline bool sameWords(const StageConfig& a, const StageConfig& b, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (a.params[i] != b.params[i]) return false;
  }
  return true;
}

// Stores what engineApplyConfig takes from an accepted config: for every
// section enabled with exactly 1 its extra fields (by the copy rule) and, for
// the two stage sections, the compared words; then all five enable words.
inline void storeSections(const EngineConfig& from, EngineConfig& to) {
  struct Section {
    int32_t EngineConfig::*enabled;
    StageConfig EngineConfig::*words;
    int32_t storedWords;
  };
  static constexpr Section kSections[] = {
      {&EngineConfig::section1Enabled, &EngineConfig::section1, 0},
      {&EngineConfig::section2Enabled, &EngineConfig::section2, kFilterBankWordCount},
      {&EngineConfig::section3Enabled, &EngineConfig::section3, kLevelerWordCount},
      {&EngineConfig::section4Enabled, &EngineConfig::section4, 0},
      {&EngineConfig::section5Enabled, &EngineConfig::section5, 0},
  };
  for (const Section& s : kSections) {
    if (from.*s.enabled != 1) continue;
    const StageConfig& src = from.*s.words;
    StageConfig& dst = to.*s.words;
    copyStageExtras(src, dst);
    for (int32_t i = 0; i < s.storedWords; ++i) dst.params[i] = src.params[i];
  }
  for (const Section& s : kSections) to.*s.enabled = from.*s.enabled;
}

template <class Engine>
int32_t reset(Engine& engine) {
  engine.configInForce = resetEngineConfig();
  engine.previousEnabled = {};
  engine.engineInitialized = false;
  for (EngineBlock& buffer : engine.workBuffers) buffer.fill(0);
  return kStatusOk;
}

template <class Engine>
int32_t applyConfig(Engine& engine, const EngineConfig* config) {
  if (config == nullptr) return StatusUnsupported;
  EngineConfig& inForce = engine.configInForce;

  // Only a section enabled with exactly 1 has its words compared and set up.
  const bool setUpFilterBank = config->section2Enabled == 1 &&
                               !sameWords(config->section2, inForce.section2, kFilterBankWordCount);
  const bool setUpLeveler = config->section3Enabled == 1 &&
                            !sameWords(config->section3, inForce.section3, kLevelerWordCount);

  if (!isSupportedEngineFormat(*config)) {
    // Refused: nothing in force changes, but a running stage that was about
    // to get new words is set up again with the words in force.
    if (engine.engineInitialized) {
      if (setUpFilterBank) engine.filterBank.setup(inForce.section2, inForce);
      if (setUpLeveler) engine.leveler.setup(inForce.section3, inForce);
    }
    return StatusUnsupported;
  }

  // The accepted sections are stored first and the stages are set up from
  // the stored copy: the stages may keep references to what they are given,
  // and configInForce lives as long as they do, while the caller's record
  // may not. The stored copy carries the same compared words, extra fields
  // (after the copy rule) and channel count as the caller's; the stages read
  // nothing else of it. Setup results are not consulted.
  storeSections(*config, inForce);
  if (setUpFilterBank) engine.filterBank.setup(inForce.section2, inForce);
  if (setUpLeveler) engine.leveler.setup(inForce.section3, inForce);
  return kStatusOk;
}

template <class Engine>
int32_t initialize(Engine& engine, const EngineConfig* config) {
  reset(engine);
  if (config == nullptr) return StatusUnsupported;
  if (engine.engineFramer.init(kEngineChannels, config->framesPerBuffer) != 0) {
    return StatusUnsupported;
  }
  // After the reset every compared word in force is 0, so this sets up each
  // stage whose section is enabled with 1 and has a non-zero compared word.
  const int32_t status = applyConfig(engine, config);
  if (status != kStatusOk) return status;
  engine.configInForce.sampleRate = config->sampleRate;
  engine.configInForce.channelCount = config->channelCount;
  engine.configInForce.framesPerBuffer = config->framesPerBuffer;
  // The first block runs without a crossfade.
  engine.previousEnabled.section2 = engine.configInForce.section2Enabled;
  engine.previousEnabled.section3 = engine.configInForce.section3Enabled;
  engine.engineInitialized = true;
  return kStatusOk;
}

// Runs one stage position of the chain over `current` and returns where the
// current data is afterwards. A stage runs while its enable word in force, or
// the one of the previous block, is non-zero; a switch from exactly 0 to
// exactly 1 fades its output in, from exactly 1 to exactly 0 fades it out,
// any other change takes effect at the block boundary.
template <class Engine, class ProcessFn>
const int16_t* runStage(Engine& engine, const int16_t* current, int32_t enabled,
                        int32_t& previous, ProcessFn process) {
  if (enabled == 0 && previous == 0) return current;
  int16_t* out = current == engine.workBuffers[0].data() ? engine.workBuffers[1].data()
                                                         : engine.workBuffers[0].data();
  process(current, out);
  if (previous == 0 && enabled == 1) {
    crossfadeBlock(current, out, out);
  } else if (previous == 1 && enabled == 0) {
    crossfadeBlock(out, current, out);
  }
  previous = enabled;
  return out;
}

// The per-block chain: LevelerStage (section 3), then FilterBankStage
// (section 2), then the result into the framer's output slot.
template <class Engine>
void runChain(Engine& engine, const int16_t* block, int16_t* slot) {
  const int16_t* current = block;
  current = runStage(engine, current, engine.configInForce.section3Enabled,
                     engine.previousEnabled.section3,
                     [&engine](const int16_t* in, int16_t* out) { engine.leveler.process(in, out); });
  current = runStage(engine, current, engine.configInForce.section2Enabled,
                     engine.previousEnabled.section2,
                     [&engine](const int16_t* in, int16_t* out) { engine.filterBank.processBlock(in, out); });
  copySamples(slot, current, kEngineBlockSamples);
}

template <class Engine>
int32_t process(Engine& engine, const float* input, float* output) {
  if (input == nullptr || output == nullptr || !engine.engineInitialized) return StatusUnsupported;
  // framesPerBuffer in force is 1..1024 whenever the engine is initialised.
  const int32_t samples = kEngineChannels * engine.configInForce.framesPerBuffer;
  int16_t* in16 = engine.inputSamples.data();
  int16_t* out16 = engine.outputSamples.data();
  // All input is read before any output is written, so input may be output.
  if (engine.wideConversions) {
    floatToInt16SamplesAvx2(input, in16, samples);
  } else {
    floatToInt16Samples(input, in16, samples);
  }

  engine.engineFramer.collect(in16, out16);
  BlockPair* pairs = nullptr;
  const int32_t ready = engine.engineFramer.readyBlocks(&pairs);
  engine.engineFramer.beginBlocks();
  for (int32_t i = 0; i < ready; ++i) runChain(engine, pairs[i].input, pairs[i].output);
  engine.engineFramer.finish();

  if (engine.wideConversions) {
    int16ToFloatSamplesAvx2(out16, output, samples);
  } else {
    int16ToFloatSamples(out16, output, samples);
  }
  return kStatusOk;
}

}  // namespace velcvx::engine_frame
