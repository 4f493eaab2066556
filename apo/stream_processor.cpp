#include "apo/stream_processor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "settings/settings_store.h"

namespace velcvx {

namespace {

// Copies samples that the engine did not produce from the input to the
// output, so a failed buffer passes through instead of leaving stale memory.
void passThrough(const float* input, float* output, std::size_t samples) noexcept {
  if (input != output && samples != 0) std::memmove(output, input, samples * sizeof(float));
}

}  // namespace

StreamProcessor::StreamProcessor(Token) noexcept {}

std::shared_ptr<StreamProcessor> StreamProcessor::create() noexcept {
  std::shared_ptr<StreamProcessor> processor;
  try {
    processor = std::make_shared<StreamProcessor>(Token{});
    processor->engine_ = std::make_unique<ProcessingEngine>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!processor->initializeLock()) return nullptr;
  if (SettingsStore::readLogSwitch()) processor->openCaptureFiles();
  return processor;
}

StreamProcessor::~StreamProcessor() {
  inputCapture_.Close();
  outputCapture_.Close();
  if (lockInitialized_) DeleteCriticalSection(&configLock_);
}

bool StreamProcessor::initializeLock() noexcept {
  lockInitialized_ = InitializeCriticalSectionAndSpinCount(&configLock_, 0) != FALSE;
  return lockInitialized_;
}

void StreamProcessor::openCaptureFiles() noexcept {
  // TRUNCATE_EXISTING: an existing file is emptied, a missing one stays
  // missing and its capture off. Failures are not reported.
  inputCapture_.Create(kInputCapturePath, GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr, nullptr);
  outputCapture_.Create(kOutputCapturePath, GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr, nullptr);
}

void StreamProcessor::getConfig(EngineConfig& out) {
  ScopedConfigLock lock(*this);
  out = config_;
}

void StreamProcessor::setConfig(const EngineConfig& in) {
  ScopedConfigLock lock(*this);
  config_ = in;
}

void StreamProcessor::markConfigDirty() {
  ScopedConfigLock lock(*this);
  configDirty_.store(true, std::memory_order_release);
}

CoefficientSet& StreamProcessor::loadedSet() { return engine_->loadedCoefficients(); }

bool StreamProcessor::initEngine() {
  ScopedConfigLock lock(*this);
  silence_.reset();
  return engine_->prepare(&config_) == kStatusOk;
}

void StreamProcessor::releaseEngine() { engine_->reset(); }

bool StreamProcessor::processBuffer(const float* input, float* output, uint32_t frames,
                                    uint32_t channels) {
  const bool processed = runBuffer(input, output, frames, channels);
  if (processed) silence_.soundTaken();
  return processed;
}

bool StreamProcessor::processSilence(float* output, uint32_t frames, uint32_t channels) {
  if (output == nullptr || frames == 0 || channels == 0) return false;
  if (!silence_.engineRuns()) return false;
  std::fill(output, output + std::size_t{channels} * frames, 0.0f);
  // The engine runs in place on the zeros; a buffer it cannot take leaves
  // them, which is what a silent buffer holds.
  runBuffer(output, output, frames, channels);
  silence_.silenceGiven(output, frames, channels);
  return true;
}

bool StreamProcessor::runBuffer(const float* input, float* output, uint32_t frames,
                                uint32_t channels) {
  if (input == nullptr || output == nullptr || frames == 0 || channels == 0) return false;
  const std::size_t totalSamples = std::size_t{channels} * frames;
  // The engine runs interleaved stereo only: any other layout would make it
  // read and write past the caller's buffers.
  if (channels != static_cast<uint32_t>(kEngineChannels)) {
    passThrough(input, output, totalSamples);
    return false;
  }

  {
    ScopedConfigLock lock(*this);
    if (static_cast<uint32_t>(config_.framesPerBuffer) != frames) {
      // A count beyond int32 is kept as INT32_MAX; the engine refuses both.
      config_.framesPerBuffer = frames <= static_cast<uint32_t>(INT32_MAX)
                                    ? static_cast<int32_t>(frames)
                                    : INT32_MAX;
      if (engine_->prepare(&config_) != kStatusOk) {
        passThrough(input, output, totalSamples);
        return false;
      }
    }
  }

  // The engine takes the whole buffer in one call (a prepared engine's
  // calls are at most one block, and a larger buffer was refused above). It
  // writes the output in place of the host's; a buffer it refuses is left
  // untouched, and passes through.
  if (!processChunk(input, output, channels * frames)) {
    passThrough(input, output, totalSamples);
    return false;
  }
  return true;
}

bool StreamProcessor::processChunk(const float* input, float* output, uint32_t samples) {
  if (input == nullptr || output == nullptr || samples == 0) return false;
  if (configDirty_.load(std::memory_order_acquire)) {
    ScopedConfigLock lock(*this);
    if (engine_->apply(&config_) != kStatusOk) return false;
    configDirty_.store(false, std::memory_order_release);
  }
  // The engine reads and writes exactly the stereo frames of its last
  // initialisation; a chunk of any other size would take it past the
  // caller's buffers. An engine that is not initialised
  // refuses below without touching either.
  if (engine_->prepared() &&
      samples != static_cast<uint32_t>(kEngineChannels * engine_->framesPerCall())) {
    return false;
  }
  const DWORD bytes = samples * static_cast<DWORD>(sizeof(float));
  // Capture writes are diagnostics: their failures (a full disk, a short
  // write) are ignored and change nothing on the audio path.
  if (inputCapture_.m_h != nullptr) inputCapture_.Write(input, bytes);
  if (engine_->process(input, output) != kStatusOk) return false;
  if (outputCapture_.m_h != nullptr) outputCapture_.Write(output, bytes);
  return true;
}

}  // namespace velcvx
