// VelCvxAPO: the module's COM class, a system-effects APO on ApoBase.
//
// Interfaces, in the order QueryInterface searches them: IVelCvxAPO (also
// the answer to IUnknown), IAudioSystemEffects, IAudioProcessingObjectRT,
// IAudioProcessingObject, IAudioProcessingObjectConfiguration.
// IWorkerThreadClient is implemented for the object's own worker thread and
// is not reachable through QueryInterface.
//
// Created only through ATL's object wrappers (CComObject, CComAggObject),
// which supply the IUnknown methods.
//
// Threads: the host's control thread calls everything except APOProcess,
// which runs on its real-time thread and never blocks, allocates or fails;
// the host never overlaps LockForProcess or destruction with APOProcess.
#pragma once

#include <atomic>
#include <memory>

#include "apo/apo_base.h"
#include "apo/stream_processor.h"
#include "apo/velcvx_ids.h"
#include "platform/atl/com_object.h"
#include "platform/atl/worker_thread.h"
#include "settings/settings_watcher.h"

namespace velcvx::apo {

class VelCvxAPO : public ApoBase,
                  public ATL::CComObjectRootBase,
                  public IVelCvxAPO,
                  public ATL::IWorkerThreadClient {
 public:
  VelCvxAPO() noexcept;
  // Resets the engine, stops the settings watcher (waiting at most 10 s for
  // its thread), then releases the stream processor (closing the capture
  // files). The module lock is released by the wrapper before this runs.
  ~VelCvxAPO() override;

  // Second construction phase, run by the creator: builds the stream
  // processor. E_OUTOFMEMORY when it cannot be built (its lock included);
  // the object is then destroyed and the creation fails.
  HRESULT FinalConstruct() noexcept;

  // The interface table (ATL).
  static const ATL::InterfaceMapEntry* GetEntries() noexcept;

  // IAudioProcessingObject.
  // Takes the 56-byte system-effects initialisation record (its contents are
  // not read), reads the settings and starts the settings watcher. Once per
  // object.
  //   null data -> E_POINTER; size not 56 -> E_INVALIDARG;
  //   already initialised -> APOERR_ALREADY_INITIALIZED;
  //   the worker thread or its handle cannot be set up -> that HRESULT;
  //   an event cannot be created -> E_FAIL.
  HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
  // Both run the format decision of negotiateFormat (format_negotiation.h).
  HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                   IAudioMediaType* pRequestedInputFormat,
                                                   IAudioMediaType** ppSupportedInputFormat) override;
  HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(
      IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
      IAudioMediaType** ppSupportedOutputFormat) override;

  // IAudioProcessingObjectRT. Real-time thread.
  // Valid input: processed while the settings switch processing on and the
  // locked rate allows it, copied through otherwise; the output takes the
  // input's frame count and flags. Silent input: while processing is on
  // and the engine still holds sound from before or its ring-down (until
  // its output has stayed below -66 dBFS for 4096 frames after the last
  // processed buffer), processed as digital silence and flagged valid;
  // otherwise flagged silent, its samples
  // untouched; the input's frame count either way. Anything else, or not
  // locked: nothing is written.
  void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                    APO_CONNECTION_PROPERTY** ppInputConnections,
                                    UINT32 u32NumOutputConnections,
                                    APO_CONNECTION_PROPERTY** ppOutputConnections) override;

  // IAudioProcessingObjectConfiguration.
  // Checks the first input and output connection formats (stereo 32-bit
  // float), captures the input channel count and, at 44100 or 48000 Hz,
  // initialises the engine for that rate; at any other rate the object locks
  // and passes audio through.
  //   a count of 0 -> APOERR_NUM_CONNECTIONS_INVALID; a null array or
  //   descriptor -> E_POINTER; locked -> APOERR_APO_LOCKED; a format not
  //   accepted -> APOERR_INVALID_CONNECTION_FORMAT; the engine cannot be
  //   initialised -> E_FAIL (not locked).
  HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                           UINT32 u32NumOutputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
  // Not locked -> APOERR_ALREADY_UNLOCKED. The engine is not reset.
  HRESULT STDMETHODCALLTYPE UnlockForProcess() override;

  // IWorkerThreadClient: the settings watcher loop and the closing of its
  // handles, forwarded to the watcher (worker thread only). The watcher
  // registers a client of its own that keeps what its thread uses alive
  // even past a shutdown that timed out, so the worker never calls these on
  // a destroyed object.
  HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) override;
  HRESULT CloseHandle(HANDLE hHandle) override;

 private:
  // Configuration holder and engine driver; shared with the settings store
  // and the watcher's thread.
  std::shared_ptr<StreamProcessor> streamProcessor;
  // The watcher's worker thread, its two events and its stop flag.
  SettingsWatcher watcher;
  // Processing switched on by the settings; written by the settings store on
  // Initialize and from the watcher thread, read once per buffer.
  std::shared_ptr<std::atomic<bool>> clarivoxEnabled;
  // Set by Initialize and by a lock at 44100 or 48000 Hz on an initialised
  // object; cleared by a lock at any other rate.
  std::atomic<bool> processingAllowed{false};
};

}  // namespace velcvx::apo
