#include "apo/velcvx_apo.h"

#include <cstring>

#include <new>

#include "apo/format_negotiation.h"
#include "apo/registration_properties.h"
#include "apo/wave_format.h"
#include "engine/processing_engine.h"
#include "settings/config_target.h"
#include "settings/settings_store.h"

namespace velcvx::apo {

namespace {

// The size of the audio engine's system-effects initialisation record on
// 64-bit Windows.
constexpr UINT32 kSystemEffectsInitBytes = 56;
static_assert(sizeof(APOInitSystemEffects) == kSystemEffectsInitBytes);

bool isEngineRate(DWORD rate) noexcept {
  return rate <= 0x7FFFFFFFu && ProcessingEngine::isSupportedSampleRate(static_cast<int32_t>(rate));
}

}  // namespace

VelCvxAPO::VelCvxAPO() noexcept : ApoBase(&registrationProperties) {}

HRESULT VelCvxAPO::FinalConstruct() noexcept {
  streamProcessor = StreamProcessor::create();
  if (streamProcessor == nullptr) return E_OUTOFMEMORY;
  clarivoxEnabled = std::shared_ptr<std::atomic<bool>>(new (std::nothrow) std::atomic<bool>(false));
  if (clarivoxEnabled == nullptr) return E_OUTOFMEMORY;
  return S_OK;
}

VelCvxAPO::~VelCvxAPO() {
  if (streamProcessor != nullptr) streamProcessor->releaseEngine();
  watcher.shutdown();
  // Then the watcher, the stream processor (capture files) and the ApoBase
  // part go, in that order, with the members.
}

const ATL::InterfaceMapEntry* VelCvxAPO::GetEntries() noexcept {
  static const ATL::InterfaceMapEntry entries[] = {
      ATL::interfaceEntry<VelCvxAPO, IVelCvxAPO>(IID_IVelCvxAPO),
      ATL::interfaceEntry<VelCvxAPO, IAudioSystemEffects>(IID_IAudioSystemEffects),
      ATL::interfaceEntry<VelCvxAPO, IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT),
      ATL::interfaceEntry<VelCvxAPO, IAudioProcessingObject>(IID_IAudioProcessingObject),
      ATL::interfaceEntry<VelCvxAPO, IAudioProcessingObjectConfiguration>(
          IID_IAudioProcessingObjectConfiguration),
      {nullptr, nullptr}};
  return entries;
}

HRESULT STDMETHODCALLTYPE VelCvxAPO::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
  if (pbyData == nullptr) return E_POINTER;
  if (cbDataSize != kSystemEffectsInitBytes) return E_INVALIDARG;
  if (isInitialized.load()) return APOERR_ALREADY_INITIALIZED;
  processingAllowed.store(true);

  const SettingsStore settings(streamProcessor, clarivoxEnabled);
  settings.loadDefaults();
  settings.readProcessingValues();

  // The worker thread, its two events and the registration of the wake
  // event; from here on the watcher follows the settings key.
  const HRESULT hr = watcher.start(settings);
  if (FAILED(hr)) return hr;
  isInitialized.store(true);
  return hr;
}

HRESULT STDMETHODCALLTYPE VelCvxAPO::IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                            IAudioMediaType* pRequestedInputFormat,
                                                            IAudioMediaType** ppSupportedInputFormat) {
  return negotiateFormat(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat);
}

HRESULT STDMETHODCALLTYPE VelCvxAPO::IsOutputFormatSupported(
    IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
    IAudioMediaType** ppSupportedOutputFormat) {
  return negotiateFormat(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat);
}

HRESULT STDMETHODCALLTYPE VelCvxAPO::LockForProcess(UINT32 u32NumInputConnections,
                                                    APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                    UINT32 u32NumOutputConnections,
                                                    APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
  if (u32NumInputConnections == 0 || u32NumOutputConnections == 0) {
    return APOERR_NUM_CONNECTIONS_INVALID;
  }
  if (ppInputConnections == nullptr || ppOutputConnections == nullptr ||
      ppInputConnections[0] == nullptr || ppOutputConnections[0] == nullptr) {
    return E_POINTER;
  }
  if (isLocked.load()) return APOERR_APO_LOCKED;
  IAudioMediaType* inputType = ppInputConnections[0]->pFormat;
  if (!isAcceptedFormat(inputType) || !isAcceptedFormat(ppOutputConnections[0]->pFormat)) {
    return APOERR_INVALID_CONNECTION_FORMAT;
  }
  const WAVEFORMATEX input = readWaveHeader(inputType->GetAudioFormat());
  inputChannelCount.store(input.nChannels);
  if (!isEngineRate(input.nSamplesPerSec)) {
    processingAllowed.store(false);
    isLocked.store(true);
    return S_OK;
  }
  // Without a completed Initialize the configuration holds no defaults and
  // the object only passes audio through: there is no engine to set up.
  if (!isInitialized.load()) {
    processingAllowed.store(false);
    isLocked.store(true);
    return S_OK;
  }
  {
    ScopedConfigLock lock(*streamProcessor);
    EngineConfig config;
    streamProcessor->getConfig(config);
    config.sampleRate = static_cast<int32_t>(input.nSamplesPerSec);
    config.channelCount = input.nChannels;
    // A buffer size the engine refused earlier (a host buffer of more than
    // 1024 frames) would make every later lock fail; any size the engine
    // takes will do, since the first buffer sets its own.
    if (config.framesPerBuffer < 1 || config.framesPerBuffer > kMaxFramesPerBuffer) {
      config.framesPerBuffer = kMaxFramesPerBuffer;
    }
    streamProcessor->setConfig(config);
    if (!streamProcessor->initEngine()) return E_FAIL;
  }
  // A supported rate lets an initialised object process again, also after an
  // earlier lock at another rate.
  processingAllowed.store(true);
  isLocked.store(true);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE VelCvxAPO::UnlockForProcess() {
  if (!isLocked.exchange(false)) return APOERR_ALREADY_UNLOCKED;
  return S_OK;
}

#if defined(VELCVX_PLANTED_FAULT_HOOK)
// Test build only (the real-time test's planted module): the fault the
// test plants, defined by the test executable.
extern "C" __attribute__((weak)) void velcvx_planted_fault() noexcept;
#endif

void STDMETHODCALLTYPE VelCvxAPO::APOProcess(UINT32 u32NumInputConnections,
                                             APO_CONNECTION_PROPERTY** ppInputConnections,
                                             UINT32 u32NumOutputConnections,
                                             APO_CONNECTION_PROPERTY** ppOutputConnections) {
#if defined(VELCVX_PLANTED_FAULT_HOOK)
  if (velcvx_planted_fault != nullptr) velcvx_planted_fault();
#endif
  if (u32NumInputConnections == 0 || u32NumOutputConnections == 0) return;
  if (ppInputConnections == nullptr || ppOutputConnections == nullptr) return;
  if (!isLocked.load()) return;
  APO_CONNECTION_PROPERTY* in = ppInputConnections[0];
  APO_CONNECTION_PROPERTY* out = ppOutputConnections[0];
  if (in == nullptr || out == nullptr) return;

  switch (in->u32BufferFlags) {
    case BUFFER_VALID: {
      const bool process = clarivoxEnabled->load() && processingAllowed.load();
      if (process) {
        // A buffer the engine cannot take passes through unchanged; the
        // result is not needed.
        streamProcessor->processBuffer(reinterpret_cast<const float*>(in->pBuffer),
                                       reinterpret_cast<float*>(out->pBuffer),
                                       in->u32ValidFrameCount, inputChannelCount.load());
      } else if (out->pBuffer != in->pBuffer && in->pBuffer != 0 && out->pBuffer != 0) {
        const size_t bytes =
            size_t{in->u32ValidFrameCount} * inputChannelCount.load() * sizeof(float);
        std::memcpy(reinterpret_cast<void*>(out->pBuffer), reinterpret_cast<const void*>(in->pBuffer),
                    bytes);
      }
      out->u32ValidFrameCount = in->u32ValidFrameCount;
      out->u32BufferFlags = in->u32BufferFlags;
      break;
    }
    case BUFFER_SILENT: {
      // The engine may still hold the end of the sound before this buffer
      // and its equaliser's ring-down: it runs on digital silence until
      // those have come out and died away, so the sound ends on time and
      // none of it is held back until after the silence.
      const bool process = clarivoxEnabled->load() && processingAllowed.load();
      out->u32ValidFrameCount = in->u32ValidFrameCount;
      if (process && streamProcessor->processSilence(reinterpret_cast<float*>(out->pBuffer),
                                                     in->u32ValidFrameCount,
                                                     inputChannelCount.load())) {
        out->u32BufferFlags = BUFFER_VALID;
      } else {
        out->u32BufferFlags = BUFFER_SILENT;
      }
      break;
    }
    default:
      break;
  }
}

HRESULT VelCvxAPO::Execute(DWORD_PTR dwParam, HANDLE hObject) {
  return watcher.Execute(dwParam, hObject);
}

HRESULT VelCvxAPO::CloseHandle(HANDLE hHandle) { return watcher.CloseHandle(hHandle); }

}  // namespace velcvx::apo
