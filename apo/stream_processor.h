// The stream processor: between one APO object's host buffers (interleaved
// 32-bit float) and its own ProcessingEngine. It holds the object's master
// EngineConfig with its dirty mark and recursive configLock, the engine (one
// per object, allocated at construction) and the two diagnostic capture
// files. The engine writes each buffer's output straight into the host's
// output buffer: it reads a whole call's input before it writes any output,
// so the host may pass the same memory as input and output (the class
// registers as in-place), and a refused call writes nothing.
//
// Threads:
//   control thread   create, getConfig/setConfig/markConfigDirty, initEngine
//                    (LockForProcess), releaseEngine and destruction;
//   watcher thread   the settings store's writes (ConfigTarget);
//   real-time thread processBuffer/processChunk: no allocation, no system
//                    call beyond the optional capture writes, and no lock but
//                    configLock (once per buffer for the frame-count check,
//                    once more when a change is pending).
// The engine's entry points never run concurrently: initEngine and the
// real-time path are serialised by the host, and releaseEngine runs only
// when no buffer is in flight.
//
// Capture files: when the "Log" value is REG_DWORD 1 at construction, the
// existing files "..\..\cvx_i.raw" (the input of every processed chunk) and
// "..\..\cvx_o.raw" (its output), relative to the current directory, are
// opened for writing and emptied; a missing file is never created. Write
// failures are ignored and never change what the audio path does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/engine_config.h"
#include "engine/processing_engine.h"
#include "engine/silence_watch.h"
#include "platform/atl/atl_file.h"
#include "platform/win32_api.h"
#include "settings/config_target.h"

namespace velcvx {

inline constexpr const WCHAR* kInputCapturePath = WSTR("..\\..\\cvx_i.raw");
inline constexpr const WCHAR* kOutputCapturePath = WSTR("..\\..\\cvx_o.raw");

class StreamProcessor final : public ConfigTarget {
 public:
  // Builds a processor: all-zero config, not dirty, a fresh engine, the lock,
  // and the capture files when "Log" is 1. Returns null when memory or the
  // lock cannot be had. Control thread.
  static std::shared_ptr<StreamProcessor> create() noexcept;

  // Closes the input capture, then the output capture, then the lock.
  ~StreamProcessor();
  StreamProcessor(const StreamProcessor&) = delete;
  StreamProcessor& operator=(const StreamProcessor&) = delete;

  // ConfigTarget (see settings/config_target.h for the locking contract).
  void getConfig(EngineConfig& out) override;
  void setConfig(const EngineConfig& in) override;
  void markConfigDirty() override;
  CRITICAL_SECTION& configLock() override { return configLock_; }
  CoefficientSet& loadedSet() override;

  // Holding configLock, initialises the engine from config (format, buffer
  // size, every enabled section). True when the engine accepted it. Control
  // thread (LockForProcess).
  bool initEngine();

  // Resets the engine to its state before initialisation. First thing in the
  // APO object's destructor; no buffer may be in flight.
  void releaseEngine();

  // Processes one host buffer of `frames` frames of `channels` interleaved
  // floats from `input` into `output` (the same memory is allowed). True
  // when the whole buffer was processed and copied to `output`.
  //   - null buffer, 0 frames or 0 channels: false, nothing written;
  //   - frames differ from config.framesPerBuffer: framesPerBuffer is set and
  //     the engine re-initialised under configLock (a refusal, e.g. more than
  //     one engine block, kMaxFramesPerBuffer frames, is remembered: later
  //     buffers of that size are not processed until the size changes);
  //   - then the whole buffer in one call of processChunk.
  // On any failure the part of `output` the engine did not produce receives
  // the corresponding input unchanged (pass-through), never stale memory.
  // Real-time thread only; not re-entrant.
  bool processBuffer(const float* input, float* output, uint32_t frames, uint32_t channels);

  // A buffer the host flagged silent, `frames` frames of `channels` into
  // `output`. After a sound the engine still holds output that has not come
  // out (its latency, 1024 frames plus 240 while the leveler runs) and its
  // equaliser's ring-down: while those have not come out and died away
  // (engine/silence_watch.h: its output has not yet stayed below -66 dBFS
  // for 4096 frames), the buffer runs through the engine as digital silence:
  // `output` is written and the result is true. Otherwise nothing is written
  // and the result is false: the buffer passes on as silent and the engine
  // stands still, so sustained silence does not advance its state.
  // Real-time thread only.
  bool processSilence(float* output, uint32_t frames, uint32_t channels);

  // One engine call for `samples` = channels x frames from `input` into
  // `output` (which may be `input`; processBuffer passes the host's buffers
  // whole): applies a pending configuration first (under configLock; a
  // refused apply keeps it pending and fails the call), writes the input
  // capture, runs the engine, and on success writes the output capture.
  // True on success; on failure `output` is as it was. Real-time thread
  // only.
  bool processChunk(const float* input, float* output, uint32_t samples);

  // Observation for the owner and tests.
  bool configDirty() const noexcept { return configDirty_.load(std::memory_order_acquire); }
  bool inputCaptureOpen() const noexcept { return inputCapture_.m_h != nullptr; }
  bool outputCaptureOpen() const noexcept { return outputCapture_.m_h != nullptr; }

 private:
  struct Token {};

 public:
  // Use create(); public only for std::make_shared.
  explicit StreamProcessor(Token) noexcept;

 private:
  bool initializeLock() noexcept;
  void openCaptureFiles() noexcept;
  bool runBuffer(const float* input, float* output, uint32_t frames, uint32_t channels);

  std::atomic<bool> configDirty_{false};
  EngineConfig config_{};
  ATL::CAtlFile inputCapture_;
  ATL::CAtlFile outputCapture_;
  CRITICAL_SECTION configLock_{};
  bool lockInitialized_ = false;
  std::unique_ptr<ProcessingEngine> engine_;
  // Whether silent buffers still run through the engine (real-time thread;
  // reset by initEngine, when the engine holds nothing).
  SilenceWatch silence_;
};

}  // namespace velcvx
