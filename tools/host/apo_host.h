// A host of our own for an APO module: it plays the part of the Windows
// audio engine, using nothing but the module's four exports and the COM
// interfaces of the object it creates.
//
// ApoModule loads the module from its path and calls its exports. ApoStream
// takes one object through the engine's lifecycle: creation through the
// class factory (plain, or aggregated under an outer unknown of the host's
// own), the registration record, Initialize, the format queries,
// LockForProcess, one APOProcess per period, UnlockForProcess and the last
// Release. streamSignal runs a whole signal through an open stream on a
// thread of its own, as the engine's real-time thread.
//
// Every failure is reported as a HostError naming the call that failed and
// its HRESULT, or what the host found wrong with the answer. The host checks
// what the audio engine relies on: the answers of the format queries, the
// registration record, the frame counts and flags of every processed period,
// that samples flagged valid were written, and that every reference the
// object took is given back.
//
// Threads: a module, and a stream, belong to one control thread; process()
// may run on another thread (the real-time thread) while the control thread
// leaves the stream alone, as the audio engine never overlaps
// LockForProcess or destruction with APOProcess.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/apo_model.h"
#include "settings/product_identity.h"
#include "tools/host/host_media_type.h"

namespace velcvx::tools {

// The product's class, VelCvxAPO.
using velcvx::kVelCvxApoClsid;

// "0x887D0009 (APOERR_INVALID_CONNECTION_FORMAT)", "0x80070002 (Win32 error
// 2)", or the bare hex for codes without a name here.
std::string describeHresult(HRESULT hr);

// Why the host stopped: the call that failed, the HRESULT it returned (when
// it returned one and that was the failure), and what else the host knows.
struct HostError {
  std::string call;
  bool hasResult = false;
  HRESULT result = S_OK;
  std::string detail;

  // "LockForProcess failed: 0x887D0009 (APOERR_INVALID_CONNECTION_FORMAT)"
  // or "APOProcess: output flagged BUFFER_INVALID", with the detail after.
  std::string message() const;
};

// A module loaded from its path, with its four exports.
class ApoModule {
 public:
  ApoModule() = default;
  ApoModule(const ApoModule&) = delete;
  ApoModule& operator=(const ApoModule&) = delete;
  // Frees the module if it is still loaded (no checks).
  ~ApoModule();

  // LoadLibraryW, then GetProcAddress of DllGetClassObject,
  // DllCanUnloadNow, DllRegisterServer and DllUnregisterServer; a missing
  // export frees the module again and fails.
  bool load(const std::string& path, HostError& error);
  bool loaded() const { return module_ != nullptr; }
  HMODULE handle() const { return module_; }
  const std::string& path() const { return path_; }

  // DllRegisterServer into the current registry store, then a look at what
  // COM and the audio engine read there for `clsid`: the class's
  // InprocServer32 must name this module and the APO registration key must
  // exist with a "FriendlyName".
  bool registerServer(REFCLSID clsid, HostError& error);
  bool unregisterServer(HostError& error);

  // DllGetClassObject for IClassFactory; the caller releases the factory.
  bool getClassFactory(REFCLSID clsid, IClassFactory** factory, HostError& error);

  // DllCanUnloadNow must answer S_OK once every object and every reference
  // to the class factory is released.
  bool checkCanUnloadNow(HostError& error);

  // FreeLibrary. Pointers into the module are invalid afterwards.
  bool unload(HostError& error);

 private:
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  using ServerFn = HRESULT (*)();

  HMODULE module_ = nullptr;
  std::string path_;
  GetClassObjectFn dllGetClassObject_ = nullptr;
  ServerFn dllCanUnloadNow_ = nullptr;
  ServerFn dllRegisterServer_ = nullptr;
  ServerFn dllUnregisterServer_ = nullptr;
};

// The controlling unknown of an aggregated object: answers IUnknown itself
// and hands every other request to the inner object, whose interfaces then
// count their references here. The last Release releases the inner object.
class HostOuterUnknown final : public IUnknown {
 public:
  // With one reference for the caller. `destroyed` (optional) is set when
  // the object goes away.
  explicit HostOuterUnknown(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
  HostOuterUnknown(const HostOuterUnknown&) = delete;
  HostOuterUnknown& operator=(const HostOuterUnknown&) = delete;

  // Takes over the reference to the inner object's own IUnknown.
  void setInner(IUnknown* inner) { inner_ = inner; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  ULONG references() const { return references_.load(); }

 private:
  ~HostOuterUnknown() = default;

  std::atomic<ULONG> references_{1};
  IUnknown* inner_ = nullptr;
  std::atomic<bool>* destroyed_;
};

enum class Creation { plain, aggregated };

// The longest period a host gives the effect: the engine's largest call
// (1024 frames). A longer one the effect would only pass through, and its
// buffers would be the host's to allocate for nothing.
inline constexpr UINT32 kLongestPeriodFrames = 1024;

// The audio engine's period: 10 ms, that is sampleRate / 100 frames (480 at
// 48000 Hz, 441 at 44100 Hz), at least 1 and at most kLongestPeriodFrames
// (from 102400 Hz on).
UINT32 defaultPeriodFrames(DWORD sampleRate);

// The highest rate of a stream in the host's format: stereo 32-bit float
// takes 8 bytes a frame, and a wave format's bytes per second are 32 bits
// (536870911 Hz). The object refuses a format above it; open() refuses it
// first, saying so.
inline constexpr DWORD kHighestStreamRate = 0xFFFFFFFFu / 8;

struct StreamOptions {
  DWORD sampleRate = 48000;
  UINT32 periodFrames = 0;          // 0: defaultPeriodFrames(sampleRate)
  bool inPlace = false;             // one buffer for the input and output connection
  Creation creation = Creation::plain;
  bool extensibleFormat = true;     // WAVEFORMATEXTENSIBLE, else a plain float WAVEFORMATEX
};

// The APO_REG_PROPERTIES record the object handed out, as read by the host.
struct ApoRegistration {
  CLSID clsid{};
  UINT32 flags = 0;
  std::string friendlyName;
  std::string copyright;
  UINT32 majorVersion = 0;
  UINT32 minorVersion = 0;
  UINT32 minInputConnections = 0;
  UINT32 maxInputConnections = 0;
  UINT32 minOutputConnections = 0;
  UINT32 maxOutputConnections = 0;
  UINT32 maxInstances = 0;
  std::vector<IID> interfaces;
};

// How a period's input is flagged: BUFFER_SILENT when every sample is zero
// (as the audio engine marks silent periods) or always BUFFER_VALID (for
// silence that must run through the effect, such as the flush at the end).
enum class PeriodMarking { detectSilence, alwaysValid };

class ApoStream {
 public:
  ApoStream() = default;
  ApoStream(const ApoStream&) = delete;
  ApoStream& operator=(const ApoStream&) = delete;
  // Releases whatever is still held, without UnlockForProcess or checks.
  ~ApoStream();

  // From creation to the locked state, in the engine's order:
  //  1. DllGetClassObject, IClassFactory::CreateInstance for IUnknown (with
  //     a HostOuterUnknown as outer when aggregated), the factory released;
  //  2. QueryInterface for IAudioProcessingObject, IAudioProcessingObjectRT,
  //     IAudioProcessingObjectConfiguration and IAudioSystemEffects;
  //  3. GetRegistrationProperties: the CLSID, one input and one output
  //     connection, APO_FLAG_INPLACE when in place; freed with CoTaskMemFree;
  //  4. Initialize with a 56-byte APOInitSystemEffects (no property stores);
  //  5. GetLatency (recorded, not used);
  //  6. IsInputFormatSupported(null, stereo float) and
  //     IsOutputFormatSupported(input format, stereo float), each of which
  //     must answer S_OK with an equal format;
  //  7. LockForProcess with one input and one output descriptor (the same
  //     descriptor and buffer when in place);
  //  8. GetInputChannelCount (2), CalcInputFrames and CalcOutputFrames (the
  //     period both ways).
  // On failure the object is released again and the stream stays closed.
  bool open(ApoModule& module, REFCLSID clsid, const StreamOptions& options, HostError& error);
  // The same from step 2 on, for a plain object created elsewhere (by the
  // COM runtime's CoCreateInstance, for instance): takes over the one
  // reference to `object` the caller holds.
  bool open(IUnknown* object, REFCLSID clsid, const StreamOptions& options, HostError& error);
  bool isOpen() const { return locked_; }

  // One period: periodFrames() interleaved stereo frames from `input` to
  // `output` (which may be the same memory) through APOProcess. The input is
  // copied into the connection buffer, the output connection is marked
  // BUFFER_INVALID with no valid frames before the call, and an out-of-place
  // output buffer is filled with NaN, so that samples the object flags
  // valid but does not write are found. Afterwards the output must carry the
  // input's frame count, BUFFER_VALID or BUFFER_SILENT and the buffer the
  // host gave; a valid output must be finite, a silent one becomes zeros.
  // `outputFlags` (optional) receives the output's flags, `largestMagnitude`
  // (optional) largestMagnitudeBits of the output written
  // (tools/host/sample_scan.h), measured in the same pass as its check and
  // copy (so after a failed check `output` holds what the object gave).
  bool process(const float* input, float* output, PeriodMarking marking, HostError& error,
               APO_BUFFER_FLAGS* outputFlags = nullptr, uint32_t* largestMagnitude = nullptr);

  // UnlockForProcess, then the last Release of every interface the host
  // holds: the object (or, when aggregated, the outer unknown) must then be
  // gone, and the host's media types must have all their references back.
  // Releases everything even when a step fails; returns the first failure.
  bool close(HostError& error);

  DWORD sampleRate() const { return options_.sampleRate; }
  UINT32 periodFrames() const { return periodFrames_; }
  const ApoRegistration& registration() const { return registration_; }
  HNSTIME reportedLatency() const { return reportedLatency_; }
  int64_t periods() const { return periods_; }
  int64_t silentPeriods() const { return silentPeriods_; }

  // The object's interfaces while the stream is open (for tests).
  IUnknown* controllingUnknown() const { return unknown_; }
  HostOuterUnknown* outer() const { return outer_; }
  IAudioProcessingObject* processingObject() const { return apo_; }
  IAudioProcessingObjectRT* realTime() const { return realTime_; }
  IAudioProcessingObjectConfiguration* configuration() const { return configuration_; }
  HostMediaType* inputMediaType() const { return inputType_; }

 private:
  bool create(ApoModule& module, REFCLSID clsid, HostError& error);
  bool queryInterfaces(HostError& error);
  bool initializeAndLock(REFCLSID clsid, HostError& error);
  bool readRegistration(REFCLSID clsid, HostError& error);
  bool negotiate(HostError& error);
  bool lock(HostError& error);
  void releaseAll();

  StreamOptions options_;
  UINT32 periodFrames_ = 0;
  IUnknown* unknown_ = nullptr;  // the inner IUnknown (plain) or outer_ (aggregated)
  HostOuterUnknown* outer_ = nullptr;
  std::atomic<bool> outerDestroyed_{false};
  IAudioProcessingObject* apo_ = nullptr;
  IAudioProcessingObjectRT* realTime_ = nullptr;
  IAudioProcessingObjectConfiguration* configuration_ = nullptr;
  IAudioSystemEffects* systemEffects_ = nullptr;
  HostMediaType* inputType_ = nullptr;
  HostMediaType* outputType_ = nullptr;
  ApoRegistration registration_;
  HNSTIME reportedLatency_ = 0;
  bool locked_ = false;

  std::vector<float> inputBuffer_;
  std::vector<float> outputBuffer_;
  APO_CONNECTION_DESCRIPTOR inputDescriptor_{};
  APO_CONNECTION_DESCRIPTOR outputDescriptor_{};
  int64_t periods_ = 0;
  int64_t silentPeriods_ = 0;
};

// Called now and then with the input frames done and the total.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

struct SignalResult {
  int64_t periods = 0;        // APOProcess calls
  int64_t silentPeriods = 0;  // of them, flagged BUFFER_SILENT
  double seconds = 0.0;       // wall-clock time of the calls
};

// Runs `frames` interleaved stereo frames of `input` through an open
// stream, in periods (the last one padded with zeros), each flagged silent
// when it is all zeros; then at least `flushFrames` frames of zeros in
// periods flagged valid, so that what the effect holds comes out. All
// periods run on a thread of their own, the stream's real-time thread.
// `output` receives everything the stream gave, periods() x periodFrames()
// frames; frame i + latency of it answers input frame i.
bool streamSignal(ApoStream& stream, const float* input, int64_t frames, int64_t flushFrames,
                  std::vector<float>& output, const ProgressFn& progress, SignalResult& result,
                  HostError& error);

}  // namespace velcvx::tools
