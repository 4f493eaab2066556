// ApoBase: the generic layer of an APO of this design, reused by any such
// class. It holds the registration record, the locked and initialised flags
// and the input channel count; implements the trivial IAudioProcessingObject
// methods and the frame calculators; and provides the APO registration
// helpers that write and remove the record under
// HKEY_CLASSES_ROOT\AudioEngine\AudioProcessingObjects.
//
// The derived class supplies Initialize, the format queries, LockForProcess,
// UnlockForProcess, APOProcess and the IUnknown methods (through the COM
// object wrapper that creates it).
#pragma once

#include <atomic>

#include "platform/apo_model.h"

namespace velcvx::apo {

// The interface table's first base is IAudioProcessingObject, so the class's
// virtual destructor follows that interface's slots.
class ApoBase : public IAudioProcessingObject,
                public IAudioProcessingObjectRT,
                public IAudioProcessingObjectConfiguration,
                public IAudioSystemEffects {
 public:
  // `regProperties` is the process-wide record; it must outlive the object.
  explicit ApoBase(const APO_REG_PROPERTIES* regProperties) noexcept;
  ApoBase(const ApoBase&) = delete;
  ApoBase& operator=(const ApoBase&) = delete;
  virtual ~ApoBase();

  // IAudioProcessingObject. Host control thread.
  // S_OK; does nothing.
  HRESULT STDMETHODCALLTYPE Reset() override;
  // Writes 0 (the engine's block latency is not reported). Null: E_POINTER.
  HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override;
  // A copy of the registration record, (interfaces - 1) * 16 + 1092 bytes
  // from the COM task allocator; the caller frees it with CoTaskMemFree.
  // Null: E_POINTER; allocation failure: E_OUTOFMEMORY.
  HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override;
  // The input connection's channel count captured by LockForProcess (0
  // before). Not initialised: APOERR_NOT_INITIALIZED; null: E_POINTER.
  HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) override;

  // IAudioProcessingObjectRT: input and output frame counts are equal.
  // Any thread, real-time included.
  UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override;
  UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override;

  // Writes `properties` as the values of the subkey named by its CLSID under
  // HKEY_CLASSES_ROOT\AudioEngine\AudioProcessingObjects, deleting that
  // subkey first: FriendlyName, Copyright, MajorVersion, MinorVersion,
  // Flags, Min/MaxInputConnections, Min/MaxOutputConnections, MaxInstances,
  // NumAPOInterfaces, then APOInterface0.. as braced IID strings.
  //   null                               -> E_POINTER
  //   a key cannot be created, a value
  //   cannot be written                  -> HRESULT of the system error
  //   a string longer than 255 units     -> E_INVALIDARG
  // A failure leaves the values written before it. Keys are closed on every
  // path. The record must hold u32NumAPOInterfaces IIDs.
  static HRESULT registerApo(const APO_REG_PROPERTIES* properties) noexcept;

  // Deletes the subkey named by `clsid` (it must have no subkeys of its
  // own). The parent key missing, or the subkey missing or not deletable:
  // HRESULT of the system error.
  static HRESULT unregisterApo(REFCLSID clsid) noexcept;

 protected:
  std::atomic<bool> isLocked{false};        // LockForProcess succeeded, no unlock since
  std::atomic<bool> isInitialized{false};   // Initialize completed
  const APO_REG_PROPERTIES* regProperties;  // the process-wide record
  std::atomic<UINT32> inputChannelCount{0};  // input nChannels, captured by LockForProcess
};

}  // namespace velcvx::apo
