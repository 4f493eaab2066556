#include "lv2/clarivox_core.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/core/engine_config.h"
#include "engine/processing_engine.h"
#include "tuning/tuning_limits.h"

namespace velcvx::lv2 {

TuningControls defaultTuningControls() {
  using tuning::defaultOf;
  using tuning::Field;
  TuningControls controls{};
  for (int s = 0; s < kSections; ++s) {
    controls.sections[static_cast<size_t>(s)] = TuningControls::Section{
        static_cast<float>(defaultOf(Field::kCentreHz, s)), static_cast<float>(defaultOf(Field::kFullBoostDb, s)),
        static_cast<float>(defaultOf(Field::kQ, s))};
  }
  controls.inputGainDb = static_cast<float>(defaultOf(Field::kInputGainDb, 0));
  controls.outputGainDb = static_cast<float>(defaultOf(Field::kOutputGainDb, 0));
  controls.boostCeilingDb = static_cast<int32_t>(defaultOf(Field::kBoostCeilingDb, 0));
  controls.slopeSelect = static_cast<int32_t>(defaultOf(Field::kSlopeSelect, 0));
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
  tuning::Tuning t;
  t.sampleRate = kDesignRate;
  for (int s = 0; s < kSections; ++s) {
    const TuningControls::Section& section = controls.sections[static_cast<size_t>(s)];
    t.sections[static_cast<size_t>(s)] = tuning::SectionDesign{
        decimalValue(section.centreHz), decimalValue(section.fullBoostDb), decimalValue(section.q)};
  }
  t.header = tuning::Header{controls.inputGainDb, controls.outputGainDb, controls.boostCeilingDb,
                            controls.slopeSelect};
  return tuning::designEngineTuning(t, out, why);
}

bool readTuningBlob(const void* bytes, std::size_t size, Tuning& out, std::string& why) {
  return tuning::readEngineTuning(bytes, size, out, why);
}

// ---------------------------------------------------------------------------

namespace {

// The product's default configuration (defaultEngineConfig) with the
// switches and the words of `tuning`.
EngineConfig configFor(int32_t sampleRate, uint32_t frames, bool enabled, bool autoVolume,
                       const Tuning& tuning) {
  EngineConfig config = defaultEngineConfig(sampleRate, static_cast<int32_t>(frames), enabled && autoVolume);
  config.equaliserEnabled() = enabled ? 1 : 0;
  config.equaliser().params[kWordBoostCeilingDb] = tuning.boostCeilingDb;
  config.equaliser().params[kWordInputGain] = tuning.inputGain;
  config.equaliser().params[kWordOutputGain] = tuning.outputGain;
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

// Whether two tunings give the engine the same tables and words.
bool sameTuning(const Tuning& a, const Tuning& b) {
  return a.boostCeilingDb == b.boostCeilingDb && a.inputGain == b.inputGain && a.outputGain == b.outputGain &&
         std::memcmp(&a.set, &b.set, sizeof a.set) == 0;
}

constexpr int64_t kNever = INT64_MAX;

template <size_t N>
void storeDelayed(std::array<float, N>& ring, int64_t first, const float* samples, uint32_t frames) {
  static_assert((N & (N - 1)) == 0);
  const auto start = static_cast<size_t>(first & static_cast<int64_t>(N - 1));
  const size_t head = std::min<size_t>(frames, N - start);
  std::memcpy(ring.data() + start, samples, head * sizeof(float));
  std::memcpy(ring.data(), samples + head, (frames - head) * sizeof(float));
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
  // The level control switched on while playing continues the sound.
  engine_->setPrimedLevelerStart(true);
  static_assert(ProcessingEngine::isSupportedSampleRate(44100) && ProcessingEngine::isSupportedSampleRate(48000));
  std::string why;
  designTuning(defaultTuningControls(), *tuning_, why);
  restart();
}

ClarivoxCore::~ClarivoxCore() = default;

void ClarivoxCore::restart() {
  if (!processing_) return;
  frames_ = 0;
  for (auto& channel : delayed_) channel.fill(0.0f);
  // The engine's first block out is silence, as the zeroed delay is.
  copyFrom_ = enabled_ ? kNever : 0;
  copyUntil_ = kNever;
  piece_ = kMaxPieceFrames;
  engine_->loadedCoefficients() = tuning_->set;
  const EngineConfig config = configFor(sampleRate_, piece_, enabled_, autoVolume_, *tuning_);
  engine_->prepare(&config);
  // An equaliser switched off at the start is set up when it is switched on.
  tablesPending_ = !enabled_;
}

void ClarivoxCore::setSwitches(bool enabled, bool autoVolume) {
  if (enabled == enabled_ && autoVolume == autoVolume_) return;
  if (enabled != enabled_) {
    // The switch shapes the engine block that holds the next input frame,
    // which comes out one block later: switched off, that faded block is
    // the last of the engine's; switched on, its first frame is still the
    // unfaded delay (the fade starts at its `from` side).
    const int64_t block = frames_ / kEngineBlockFrames;
    if (enabled) {
      copyUntil_ = (block + 1) * kEngineBlockFrames + 1;
    } else {
      copyFrom_ = (block + 2) * kEngineBlockFrames;
      copyUntil_ = kNever;
    }
  }
  enabled_ = enabled;
  autoVolume_ = autoVolume;
  if (processing_) applyToEngine();
}

void ClarivoxCore::applyTuning(const Tuning& tuning) {
  if (&tuning != tuning_.get()) {
    if (sameTuning(tuning, *tuning_)) return;
    *tuning_ = tuning;
  }
  if (!processing_) return;
  if (enabled_ && !tablesPending_) {
    // Only the equaliser's words and tables change with a tuning.
    const EngineConfig config = configFor(sampleRate_, piece_, enabled_, autoVolume_, *tuning_);
    engine_->retuneEqualiser(tuning_->set, config.equaliser());
    return;
  }
  tablesPending_ = true;
  applyToEngine();
}

void ClarivoxCore::applyToEngine() {
  const EngineConfig config = configFor(sampleRate_, piece_, enabled_, autoVolume_, *tuning_);
  engine_->apply(&config);
  // apply sets the equaliser up only when its words change; new tables
  // under the same words are set up by loadCoefficients (an equaliser
  // switched off is set up from them when it is switched on).
  if (tablesPending_ && enabled_) {
    engine_->loadCoefficients(tuning_->set);
    tablesPending_ = false;
  }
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
  const int64_t first = frames_;
  storeDelayed(delayed_[0], first, inLeft, frames);
  storeDelayed(delayed_[1], first, inRight, frames);
  engine_->process(interleaved_.data(), interleaved_.data(), static_cast<int32_t>(frames));
  deinterleave(interleaved_.data(), outLeft, outRight, frames);
  frames_ += frames;
  // Switched off: the input as it came, one block late (the frames read
  // lie before this piece, which is at most one block).
  const int64_t from = std::max(first, copyFrom_);
  const int64_t until = std::min(frames_, copyUntil_);
  for (int64_t n = from; n < until; ++n) {
    const auto at = static_cast<size_t>((n - kEngineBlockFrames) & (kDelayFrames - 1));
    outLeft[n - first] = delayed_[0][at];
    outRight[n - first] = delayed_[1][at];
  }
}

int32_t ClarivoxCore::latencyFrames() const { return processing_ ? engine_->latencyFrames() : 0; }

}  // namespace velcvx::lv2
