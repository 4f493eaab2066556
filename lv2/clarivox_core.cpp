#include "lv2/clarivox_core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/core/engine_config.h"
#include "engine/core/fixed_point.h"
#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/peaking_design.h"
#include "engine/processing_engine.h"
#include "settings/coefficient_blob.h"

namespace velcvx::lv2 {

namespace {

// The product's default configuration: filter bank on with source 1 (the
// engine's own loadedSet) and the built-in words; leveler words as the
// settings store's defaults.
constexpr int32_t kCoefficientSourceLoaded = 1;
constexpr int32_t kCoefficientSourceBuiltIn = 2;

// Q28 in 32 bits holds magnitudes below 8.
constexpr double kMaxCoefficient = 8.0;

const char* tableName(int table) {
  static constexpr const char* kNames[] = {"b0", "b1", "b2", "-a1", "-a2"};
  return kNames[table];
}

// Whether every column of both sections has its poles inside the unit
// circle, on the Q28 values the engine runs: with a1 = -(-a1) and
// a2 = -(-a2), |a2| < 1 and |a1| < 1 + a2.
bool checkStable(const CoefficientSet& set, std::string& why) {
  for (int s = 0; s < kSections; ++s) {
    for (int c = 0; c < kBoostColumns; ++c) {
      const int j = s * kBoostColumns + c;
      if (!biquadPolesInsideUnitCircleQ28(set.negA1[j], set.negA2[j])) {
        char text[96];
        std::snprintf(text, sizeof text, "section %d column %d is unstable (poles not inside the unit circle)",
                      s, c);
        why = text;
        return false;
      }
    }
  }
  return true;
}

bool finiteControls(const TuningControls& controls) {
  for (const auto& section : controls.sections) {
    if (!std::isfinite(section.centreHz) || !std::isfinite(section.fullBoostDb) || !std::isfinite(section.q)) {
      return false;
    }
  }
  return std::isfinite(controls.inputGainDb) && std::isfinite(controls.outputGainDb);
}

// The gain conversion of the settings store, for a gain that fits (the
// plugin's controls are bounded to well inside it).
int32_t gainWordOf(float gainDb) {
  const float tenths = gainDb * 10.0f;
  if (!(tenths > -2147483648.0f && tenths < 2147483648.0f)) return 0;
  return gainDbToTenthsTruncated(gainDb);
}

}  // namespace

TuningControls defaultTuningControls() {
  TuningControls controls{};
  controls.sections = {TuningControls::Section{544.0f, 12.0f, 1.0f},
                       TuningControls::Section{2525.0f, 19.0f, 1.0f}};
  controls.inputGainDb = 0.0f;
  controls.outputGainDb = 0.0f;
  controls.boostCeilingDb = factorySet.defaultCeiling;
  controls.slopeSelect = factorySet.slopeSelect;
  return controls;
}

double decimalValue(float value) {
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  double decimal = static_cast<double>(value);
  std::from_chars(text, written.ptr, decimal);
  return decimal;
}

bool designTuning(const TuningControls& controls, Tuning& out, std::string& why) {
  if (!finiteControls(controls)) {
    why = "a tuning parameter is not a finite number";
    return false;
  }
  for (int s = 0; s < kSections; ++s) {
    const TuningControls::Section& section = controls.sections[static_cast<size_t>(s)];
    const double centreHz = decimalValue(section.centreHz);
    if (!(centreHz > 0.0 && centreHz < kDesignRate / 2.0 && section.q > 0.0f)) {
      char text[128];
      std::snprintf(text, sizeof text, "section %d: %g Hz, Q %g cannot be designed at %g Hz", s, centreHz,
                    decimalValue(section.q), kDesignRate);
      why = text;
      return false;
    }
  }
  out.set.defaultInputGain = factorySet.defaultInputGain;
  out.set.defaultOutputGain = factorySet.defaultOutputGain;
  out.set.defaultCeiling = factorySet.defaultCeiling;
  out.set.slopeSelect = controls.slopeSelect;
  int32_t* tables[] = {out.set.b0, out.set.b1, out.set.b2, out.set.negA1, out.set.negA2};
  for (int s = 0; s < kSections; ++s) {
    const TuningControls::Section& section = controls.sections[static_cast<size_t>(s)];
    const double centreHz = decimalValue(section.centreHz);
    const double fullBoostDb = decimalValue(section.fullBoostDb);
    const double q = decimalValue(section.q);
    for (int c = 0; c < kBoostColumns; ++c) {
      const design::BiquadDesign d =
          design::peakingEq(centreHz, design::columnGainDb(fullBoostDb, c), q, kDesignRate);
      const double values[] = {d.b0, d.b1, d.b2, d.negA1, d.negA2};
      for (int t = 0; t < 5; ++t) {
        // Stored as a float first, as a blob holds it, then taken to Q28 by
        // the blob rule: the same numbers `cvx blob make` gives the module.
        const float value = static_cast<float>(values[t]);
        if (!std::isfinite(value) || std::fabs(static_cast<double>(value)) >= kMaxCoefficient) {
          char text[128];
          std::snprintf(text, sizeof text, "section %d column %d: %s is %g, beyond what the engine takes", s,
                        c, tableName(t), static_cast<double>(value));
          why = text;
          return false;
        }
        tables[t][s * kBoostColumns + c] = fixed::floatToQ28(value);
      }
    }
  }
  out.boostCeilingDb = controls.boostCeilingDb;
  out.inputGain = gainWordOf(controls.inputGainDb);
  out.outputGain = gainWordOf(controls.outputGainDb);
  return checkStable(out.set, why);
}

bool readTuningBlob(const void* bytes, std::size_t size, Tuning& out, std::string& why) {
  auto blob = std::make_unique<CoefficientBlob>();
  switch (parseCoefficientBlob(bytes, size, *blob)) {
    case BlobError::kNone:
      break;
    case BlobError::kWrongSize:
      why = "not a coefficient blob: " + std::to_string(size) + " bytes, not " + std::to_string(kBlobBytes);
      return false;
    case BlobError::kBadGain:
      why = "a header gain is not a finite number of tenths of a dB";
      return false;
    case BlobError::kBadCoefficient:
      why = "a coefficient is not finite or of magnitude 8.0 or more";
      return false;
    case BlobError::kUnstableFilter: {
      const int j = firstUnstableEntry(blob->negA1, blob->negA2);
      why = "section " + std::to_string(j / kBoostColumns) + " column " + std::to_string(j % kBoostColumns) +
            " is unstable (poles not inside the unit circle)";
      return false;
    }
  }
  out.set.defaultInputGain = factorySet.defaultInputGain;
  out.set.defaultOutputGain = factorySet.defaultOutputGain;
  out.set.defaultCeiling = factorySet.defaultCeiling;
  out.set.slopeSelect = blob->slopeSelect;
  std::memcpy(out.set.b0, blob->b0, sizeof out.set.b0);
  std::memcpy(out.set.b1, blob->b1, sizeof out.set.b1);
  std::memcpy(out.set.b2, blob->b2, sizeof out.set.b2);
  std::memcpy(out.set.negA1, blob->negA1, sizeof out.set.negA1);
  std::memcpy(out.set.negA2, blob->negA2, sizeof out.set.negA2);
  out.boostCeilingDb = blob->boostCeilingDb;
  out.inputGain = blob->inputGain;
  out.outputGain = blob->outputGain;
  return checkStable(out.set, why);
}

// ---------------------------------------------------------------------------

namespace {

// The engine configuration for the switches and the words of `tuning`,
// with the product's defaults everywhere else.
EngineConfig configFor(int32_t sampleRate, uint32_t frames, bool enabled, bool autoVolume,
                       const Tuning& tuning) {
  EngineConfig config{};
  config.sampleRate = sampleRate;
  config.channelCount = kEngineChannels;
  config.framesPerBuffer = static_cast<int32_t>(frames);
  config.section2Enabled = enabled ? 1 : 0;
  config.section2.params[kWordCoefficientSource] = kCoefficientSourceLoaded;
  config.section2.params[kWordBoostCeilingDb] = tuning.boostCeilingDb;
  config.section2.params[kWordInputGain] = tuning.inputGain;
  config.section2.params[kWordOutputGain] = tuning.outputGain;
  config.section3Enabled = enabled && autoVolume ? 1 : 0;
  std::copy(std::begin(kDefaultLevelerWords), std::end(kDefaultLevelerWords), config.section3.params);
  return config;
}

// Planar host buffers to the engine's interleaved frames and back, four
// frames per step where SSE2 is there. The scratch side never aliases the
// host side.
void interleave(const float* __restrict left, const float* __restrict right, float* __restrict out,
                uint32_t frames) {
  uint32_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128 l = _mm_loadu_ps(left + i);
    const __m128 r = _mm_loadu_ps(right + i);
    _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(l, r));
  }
#endif
  for (; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

void deinterleave(const float* __restrict in, float* __restrict left, float* __restrict right, uint32_t frames) {
  uint32_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128 a = _mm_loadu_ps(in + 2 * i);      // l0 r0 l1 r1
    const __m128 b = _mm_loadu_ps(in + 2 * i + 4);  // l2 r2 l3 r3
    _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; i < frames; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
}

}  // namespace

bool ClarivoxCore::isProcessedRate(double sampleRate) {
  return sampleRate == 44100.0 || sampleRate == 48000.0;
}

ClarivoxCore::ClarivoxCore(double sampleRate)
    : processing_(isProcessedRate(sampleRate)),
      sampleRate_(processing_ ? static_cast<int32_t>(sampleRate) : 0),
      engine_(std::make_unique<ProcessingEngine>()),
      tuning_(std::make_unique<Tuning>()) {
  static_assert(ProcessingEngine::isSupportedSampleRate(44100) && ProcessingEngine::isSupportedSampleRate(48000));
  std::string why;
  designTuning(defaultTuningControls(), *tuning_, why);
  restart();
}

ClarivoxCore::~ClarivoxCore() = default;

void ClarivoxCore::restart() {
  if (!processing_) return;
  piece_ = kMaxPieceFrames;
  engine_->loadedCoefficients() = tuning_->set;
  const EngineConfig config = configFor(sampleRate_, piece_, enabled_, autoVolume_, *tuning_);
  engine_->prepare(&config);
  // An equaliser switched off at the start is set up when it is switched on.
  tablesPending_ = !enabled_;
}

void ClarivoxCore::setSwitches(bool enabled, bool autoVolume) {
  if (enabled == enabled_ && autoVolume == autoVolume_) return;
  enabled_ = enabled;
  autoVolume_ = autoVolume;
  if (processing_) applyToEngine();
}

void ClarivoxCore::applyTuning(const Tuning& tuning) {
  if (&tuning != tuning_.get()) *tuning_ = tuning;
  if (!processing_) return;
  engine_->loadedCoefficients() = tuning_->set;
  tablesPending_ = true;
  applyToEngine();
}

void ClarivoxCore::applyToEngine() {
  const EngineConfig config = configFor(sampleRate_, piece_, enabled_, autoVolume_, *tuning_);
  if (tablesPending_ && enabled_) {
    // The engine sets the equaliser up again (from the loaded set) only when
    // its words change; new tables under the same words need that setup
    // too. Words of another source first, then the real ones: two setups in
    // a row, the second from the new tables, nothing processed between.
    EngineConfig other = config;
    other.equaliser().params[kWordCoefficientSource] = kCoefficientSourceBuiltIn;
    engine_->apply(&other);
    tablesPending_ = false;
  }
  engine_->apply(&config);
}

void ClarivoxCore::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                           uint32_t frames) {
  if (!processing_) {
    if (outLeft != inLeft) std::memmove(outLeft, inLeft, frames * sizeof(float));
    if (outRight != inRight) std::memmove(outRight, inRight, frames * sizeof(float));
    return;
  }
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, kMaxPieceFrames);
    processPiece(inLeft + done, inRight + done, outLeft + done, outRight + done, n);
    done += n;
  }
}

void ClarivoxCore::processPiece(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                uint32_t frames) {
  piece_ = frames;
  // The scratch never overlaps the host's buffers (an output may be its
  // input, which is read whole before the output is written).
  interleave(inLeft, inRight, interleaved_.data(), frames);
  engine_->process(interleaved_.data(), interleaved_.data(), static_cast<int32_t>(frames));
  deinterleave(interleaved_.data(), outLeft, outRight, frames);
}

int32_t ClarivoxCore::latencyFrames() const { return processing_ ? engine_->latencyFrames() : 0; }

}  // namespace velcvx::lv2
