// The members of BasicProcessingEngine, over any pair of stage types with the
// stage interface (setup(StageConfig, EngineConfig) on both; process(in, out)
// on the leveler, processBlock(in, out) on the equaliser; blocks of 2048
// interleaved samples, distinct input and output). processing_engine.cpp
// builds them for the product's stages; the testing peer builds them for
// stand-in stages. Include this only from those two places.
#pragma once

#include <cstdint>

#include "engine/core/block_copy.h"
#include "engine/core/crossfade.h"
#include "engine/core/sample_conversion.h"
#include "engine/core/sample_conversion_avx2.h"
#include "engine/processing_engine.h"

namespace velcvx {

namespace engine_frame {

// True when the first `count` parameter words of the two sections agree.
inline bool sameWords(const StageConfig& a, const StageConfig& b, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (a.params[i] != b.params[i]) return false;
  }
  return true;
}

// Stores what apply takes from an accepted config: for every section enabled
// with exactly 1 its extra fields (by the copy rule) and, for the two stage
// sections, the compared words; then all five enable words.
inline void storeSections(const EngineConfig& from, EngineConfig& to) {
  struct Section {
    int32_t EngineConfig::*enabled;
    StageConfig EngineConfig::*words;
    int32_t storedWords;
  };
  static constexpr Section kSections[] = {
      {&EngineConfig::section1Enabled, &EngineConfig::section1, 0},
      {&EngineConfig::section2Enabled, &EngineConfig::section2, kFilterBankWordCount},  // equaliser
      {&EngineConfig::section3Enabled, &EngineConfig::section3, kLevelerWordCount},     // leveler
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

}  // namespace engine_frame

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::reset() {
  configInForce_ = resetEngineConfig();
  previousEnabled_ = {};
  prepared_ = false;
  retiringPending_ = false;
  lastInputFrame_.fill(0);
  for (EngineBlock& buffer : workBuffers_) buffer.fill(0);
  return kStatusOk;
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::apply(const EngineConfig* config) {
  if (config == nullptr) return kStatusUnsupported;
  EngineConfig& inForce = configInForce_;

  // Only a section enabled with exactly 1 has its words compared and set up.
  const bool setUpEqualiser =
      config->equaliserEnabled() == 1 &&
      !engine_frame::sameWords(config->equaliser(), inForce.equaliser(), kFilterBankWordCount);
  const bool setUpLeveler =
      config->levelerEnabled() == 1 &&
      !engine_frame::sameWords(config->leveler(), inForce.leveler(), kLevelerWordCount);

  if (!isSupportedFormat(*config)) {
    // Refused: nothing in force changes, but a running stage that was about
    // to get new words is set up again with the words in force.
    if (prepared_) {
      if (setUpEqualiser) equaliser_.setup(inForce.equaliser(), inForce);
      if (setUpLeveler) leveler_.setup(inForce.leveler(), inForce);
    }
    return kStatusUnsupported;
  }

  // The accepted sections are stored first and the stages are set up from
  // the stored copy: the stages may keep references to what they are given,
  // and configInForce_ lives as long as they do, while the caller's record
  // may not. The stored copy carries the same compared words, extra fields
  // (after the copy rule) and channel count as the caller's; the stages read
  // nothing else of it. Setup results are not consulted.
  engine_frame::storeSections(*config, inForce);
  if (setUpEqualiser) equaliser_.setup(inForce.equaliser(), inForce);
  if (setUpLeveler) leveler_.setup(inForce.leveler(), inForce);
  return kStatusOk;
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::loadCoefficients(const CoefficientSet& set) {
  if (&set != &equaliser_.loadedSet()) equaliser_.loadedSet() = set;
  const EngineConfig& inForce = configInForce_;
  if (inForce.equaliserEnabled() == 1 &&
      inForce.equaliser().params[kWordCoefficientSource] == kCoefficientSourceLoaded) {
    equaliser_.setup(inForce.equaliser(), inForce);
  }
  return kStatusOk;
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::retuneEqualiser(const CoefficientSet& set,
                                                                   const StageConfig& words) {
  EngineConfig& inForce = configInForce_;
  StageConfig& kept = inForce.equaliser();
  const bool keepsRunning = prepared_ && inForce.equaliserEnabled() == 1 && previousEnabled_.equaliser == 1 &&
                            kept.params[kWordCoefficientSource] == kCoefficientSourceLoaded &&
                            words.params[kWordCoefficientSource] == kCoefficientSourceLoaded;
  if (keepsRunning && !retiringPending_) {
    retiring_ = equaliser_;
    retiringPending_ = true;
  }
  if (&set != &equaliser_.loadedSet()) equaliser_.loadedSet() = set;
  if (inForce.equaliserEnabled() != 1) return kStatusOk;
  for (int32_t i = 0; i < kFilterBankWordCount; ++i) kept.params[i] = words.params[i];
  if (keepsRunning) {
    equaliser_.retune(kept);
  } else {
    equaliser_.setup(kept, inForce);
  }
  return kStatusOk;
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::prepare(const EngineConfig* config) {
  reset();
  if (config == nullptr) return kStatusUnsupported;
  if (framer_.init(kEngineChannels, config->framesPerBuffer) != 0) return kStatusUnsupported;
  // After the reset every compared word in force is 0, so this sets up each
  // stage whose section is enabled with 1 and has a non-zero compared word.
  const int32_t status = apply(config);
  if (status != kStatusOk) return status;
  configInForce_.sampleRate = config->sampleRate;
  configInForce_.channelCount = config->channelCount;
  configInForce_.framesPerBuffer = config->framesPerBuffer;
  // The first block runs without a crossfade.
  previousEnabled_.equaliser = configInForce_.equaliserEnabled();
  previousEnabled_.leveler = configInForce_.levelerEnabled();
  prepared_ = true;
  return kStatusOk;
}

// Runs one stage position of the chain from `current` into `out` when the
// stage runs, and returns where the current data is afterwards (`out`, or
// `current` when it does not run). A stage runs while its enable word in
// force, or the one of the previous block, is non-zero; a switch from
// exactly 0 to exactly 1 fades its output in, from exactly 1 to exactly 0
// fades it out, any other change takes effect at the block boundary.
template <class Leveler, class Equaliser>
template <class ProcessFn>
const int16_t* BasicProcessingEngine<Leveler, Equaliser>::runStage(const int16_t* current,
                                                                   int16_t* out, int32_t enabled,
                                                                   int32_t& previous,
                                                                   ProcessFn process) {
  if (!stageRuns(enabled, previous)) return current;
  process(current, out);
  if (previous == 0 && enabled == 1) {
    crossfadeBlock(current, out, out);
  } else if (previous == 1 && enabled == 0) {
    crossfadeBlock(out, current, out);
  }
  previous = enabled;
  return out;
}

// The per-block chain: the leveler, then the equaliser, the last stage that
// runs writing into the framer's output slot (the block itself goes there
// when neither runs).
template <class Leveler, class Equaliser>
void BasicProcessingEngine<Leveler, Equaliser>::runChain(const int16_t* block, int16_t* slot) {
  const bool equaliserRuns = stageRuns(configInForce_.equaliserEnabled(), previousEnabled_.equaliser);
  const int16_t* current = block;
  current = runStage(current, equaliserRuns ? workBuffers_[0].data() : slot,
                     configInForce_.levelerEnabled(), previousEnabled_.leveler,
                     [this](const int16_t* in, int16_t* out) {
                       // (Stand-in stages of the tests have no held frame.)
                       if constexpr (requires(Leveler& l, const int16_t* f) { l.fillHeldFrame(f); }) {
                         if (primedLevelerStart_ && previousEnabled_.leveler == 0) {
                           leveler_.setup(configInForce_.leveler(), configInForce_);
                           leveler_.fillHeldFrame(lastInputFrame_.data());
                         }
                       }
                       leveler_.process(in, out);
                     });
  current = runStage(current, slot, configInForce_.equaliserEnabled(), previousEnabled_.equaliser,
                     [this](const int16_t* in, int16_t* out) {
                       equaliser_.processBlock(in, out);
                       if (!retiringPending_) return;
                       // `in` is the framer's block or work buffer 0, `out` the slot.
                       int16_t* old = workBuffers_[1].data();
                       retiring_.processBlock(in, old);
                       crossfadeBlock(old, out, out);
                       retiringPending_ = false;
                     });
  if (current != slot) copySamples(slot, current, kEngineBlockSamples);
  if (primedLevelerStart_) {
    copySamples(lastInputFrame_.data(), block + kEngineBlockSamples - lastInputFrame_.size(), lastInputFrame_.size());
  }
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::process(const float* input, float* output, int32_t frames) {
  if (input == nullptr || output == nullptr || !prepared_) return kStatusUnsupported;
  if (frames != configInForce_.framesPerBuffer) {
    // The framer keeps its rings: only the size of the calls changes.
    if (framer_.setFramesPerCall(frames) != 0) return kStatusUnsupported;
    configInForce_.framesPerBuffer = frames;
  }
  return process(input, output);
}

template <class Leveler, class Equaliser>
int32_t BasicProcessingEngine<Leveler, Equaliser>::process(const float* input, float* output) {
  if (input == nullptr || output == nullptr || !prepared_) return kStatusUnsupported;
  // framesPerBuffer in force is 1..1024 whenever the engine is prepared.
  const int32_t samples = kEngineChannels * configInForce_.framesPerBuffer;
  int16_t* in16 = inputSamples_.data();
  // All input is read before any output is written, so input may be output.
  if (avx512Conversions_) {
    floatToInt16SamplesAvx512(input, in16, samples);
  } else if (wideConversions_) {
    floatToInt16SamplesAvx2(input, in16, samples);
  } else {
    floatToInt16Samples(input, in16, samples);
  }

  // The output is converted straight from the framer's ring as it comes.
  const bool wide = wideConversions_;
  const bool widest = avx512Conversions_;
  framer_.runEmitting(
      in16, configInForce_.framesPerBuffer,
      [this](const int16_t* block, int16_t* slot) { runChain(block, slot); },
      [output, wide, widest](int32_t at, const int16_t* from, int32_t count) {
        if (widest) {
          int16ToFloatSamplesAvx512(from, output + at, count);
        } else if (wide) {
          int16ToFloatSamplesAvx2(from, output + at, count);
        } else {
          int16ToFloatSamples(from, output + at, count);
        }
      });
  return kStatusOk;
}

}  // namespace velcvx
