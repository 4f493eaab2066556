/*
 * Loads an audio processing object's DLL, creates the object through COM and drives it period by
 * period as an audio engine would, checking its answers on the way. ApoModule holds the DLL and
 * hands out class factories; ApoStream::open() takes an object through registration,
 * initialization, format negotiation and locking, process() runs one period, and close() unlocks,
 * releases and checks for leaked references. streamSignal() feeds a whole signal through an open
 * stream on a second thread. Failures come back as false with a HostError, which names the call
 * and, where there is one, its HRESULT.
 */
#include "tools/host/apo_host.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/core/block_copy.h"
#include "platform/wide_string.h"
#include "tools/host/sample_scan.h"

namespace velcvx::tools {

namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::toWide;
using velcvx::platform::WString;
using velcvx::platform::WStringView;

// For calls that returned a status. hasResult is what makes message() print the code, so this also
// serves success codes that are unacceptable here, such as S_FALSE.
HostError failedCall(const char* call, HRESULT hr, std::string detail = {}) {
  HostError error;
  error.call = call;
  error.hasResult = true;
  error.result = hr;
  error.detail = std::move(detail);
  return error;
}

// For calls without a status to show, or whose status was fine while the answer was not; message()
// then prints only the call and the detail.
HostError wrongAnswer(const char* call, std::string detail) {
  HostError error;
  error.call = call;
  error.detail = std::move(detail);
  return error;
}

std::string guidText(REFGUID guid) {
  // A GUID in braces takes 38 characters and a NUL, so 40 units are enough.
  WCHAR text[40];
  if (StringFromGUID2(guid, text, 40) == 0) return "{?}";
  return toUtf8(WStringView(text));
}

// Stops at the first NUL or after `units`, so a fixed array that the object filled to the end
// without a terminator is not read past its end.
std::string boundedText(const WCHAR* text, size_t units) {
  size_t n = 0;
  while (n < units && text[n] != 0) ++n;
  return toUtf8(WStringView(text, n));
}

// Nothing checks Fn against the real export, so it must match the export's signature and calling
// convention.
template <class Fn>
Fn exportAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Takes the pointer by reference and nulls it, so releasing the same member again does nothing.
// releaseAll() relies on this for streams that were only partly opened.
template <class T>
void releaseInterface(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// A key under HKEY_CLASSES_ROOT and one string value of it; false with the
// Win32 status in `status` when either is missing or not a string.
bool readClassesString(const WString& keyPath, LPCWSTR valueName, WString& value, LSTATUS& status) {
  HKEY key = nullptr;
  status = RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return false;
  WCHAR buffer[2048] = {};
  DWORD type = 0;
  // One unit of the zeroed buffer is held back, so the text stays terminated even if the stored
  // value has no NUL. A value longer than the rest makes the query fail with ERROR_MORE_DATA, and
  // the function returns false.
  DWORD bytes = sizeof(buffer) - sizeof(WCHAR);
  status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    status = ERROR_INVALID_DATA;
    return false;
  }
  // `bytes` is the stored size and usually counts the terminator: "ab" stored with its NUL is 6
  // bytes, or 3 units, and the loop below cuts it to 2. Left in, the NUL would spoil the
  // comparison with the module path in registerServer().
  value.assign(buffer, bytes / sizeof(WCHAR));
  while (!value.empty() && value.back() == 0) value.pop_back();
  return true;
}

// The mark of an output sample the object has not written: a NaN whose
// four bytes are all the same, so that one memset marks a whole buffer.
constexpr unsigned char kUnwrittenByte = 0xFF;
// Only a NaN differs from itself, which lets the check run at compile time.
static_assert(std::bit_cast<float>(0xFFFFFFFFu) != std::bit_cast<float>(0xFFFFFFFFu),
              "four bytes of kUnwrittenByte make a NaN");

}  // namespace

// ---------------------------------------------------------------------------
// Messages.

std::string describeHresult(HRESULT hr) {
  struct Name {
    HRESULT hr;
    const char* name;
  };
  static const Name kNames[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_ABORT, "E_ABORT"},
      {E_FAIL, "E_FAIL"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_HANDLE, "E_HANDLE"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {REGDB_E_READREGDB, "REGDB_E_READREGDB"},
      {REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
      {APOERR_ALREADY_INITIALIZED, "APOERR_ALREADY_INITIALIZED"},
      {APOERR_NOT_INITIALIZED, "APOERR_NOT_INITIALIZED"},
      {APOERR_FORMAT_NOT_SUPPORTED, "APOERR_FORMAT_NOT_SUPPORTED"},
      {APOERR_INVALID_APO_CLSID, "APOERR_INVALID_APO_CLSID"},
      {APOERR_BUFFERS_OVERLAP, "APOERR_BUFFERS_OVERLAP"},
      {APOERR_ALREADY_UNLOCKED, "APOERR_ALREADY_UNLOCKED"},
      {APOERR_NUM_CONNECTIONS_INVALID, "APOERR_NUM_CONNECTIONS_INVALID"},
      {APOERR_INVALID_OUTPUT_MAXFRAMECOUNT, "APOERR_INVALID_OUTPUT_MAXFRAMECOUNT"},
      {APOERR_INVALID_CONNECTION_FORMAT, "APOERR_INVALID_CONNECTION_FORMAT"},
      {APOERR_APO_LOCKED, "APOERR_APO_LOCKED"},
      {APOERR_INVALID_COEFFCOUNT, "APOERR_INVALID_COEFFCOUNT"},
      {APOERR_INVALID_COEFFICIENT, "APOERR_INVALID_COEFFICIENT"},
      {APOERR_INVALID_CURVE_PARAM, "APOERR_INVALID_CURVE_PARAM"},
      {APOERR_INVALID_INPUTID, "APOERR_INVALID_INPUTID"},
  };
  char text[96];
  for (const Name& n : kNames) {
    if (n.hr == hr) {
      std::snprintf(text, sizeof text, "0x%08X (%s)", static_cast<unsigned>(hr), n.name);
      return text;
    }
  }
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && FAILED(hr)) {
    struct Win32Name {
      int code;
      const char* name;
    };
    static const Win32Name kWin32Names[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},   {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},     {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_INVALID_DATA, "ERROR_INVALID_DATA"},       {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND"},     {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND"},
        {ERROR_BAD_EXE_FORMAT, "ERROR_BAD_EXE_FORMAT"},   {ERROR_CANTWRITE, "ERROR_CANTWRITE"},
        {ERROR_CANTREAD, "ERROR_CANTREAD"},               {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
    };
    // The low 16 bits hold the Win32 code: 0x80070002 gives 2, ERROR_FILE_NOT_FOUND. A code not in
    // the table, such as 0x80070020, prints as "Win32 error 32".
    const int code = static_cast<int>(HRESULT_CODE(hr));
    const char* name = nullptr;
    for (const Win32Name& w : kWin32Names) {
      if (w.code == code) name = w.name;
    }
    if (name != nullptr) {
      std::snprintf(text, sizeof text, "0x%08X (%s)", static_cast<unsigned>(hr), name);
    } else {
      std::snprintf(text, sizeof text, "0x%08X (Win32 error %d)", static_cast<unsigned>(hr), code);
    }
    return text;
  }
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// With a result the text reads like "LoadLibraryW failed: 0x8007007E (ERROR_MOD_NOT_FOUND);
// 'x.dll'"; without one it is the call, a colon and the detail, or "failed" when the detail is
// empty.
std::string HostError::message() const {
  std::string out = call;
  if (hasResult) {
    out += " failed: " + describeHresult(result);
    if (!detail.empty()) out += "; " + detail;
  } else {
    out += ": " + (detail.empty() ? std::string("failed") : detail);
  }
  return out;
}

// ---------------------------------------------------------------------------
// ApoModule.

ApoModule::~ApoModule() {
  if (module_ != nullptr) FreeLibrary(module_);
}

// All or nothing: the members are set only once all four exports are found, so after a failure the
// object is still empty and load() can be tried again. A second load over a loaded module is
// refused, which keeps the first handle from being lost.
bool ApoModule::load(const std::string& path, HostError& error) {
  if (module_ != nullptr) {
    error = wrongAnswer("LoadLibraryW", "a module is already loaded");
    return false;
  }
  const HMODULE module = LoadLibraryW(toWide(path).c_str());
  if (module == nullptr) {
    // The error code is read before any other call can overwrite it; the same holds for
    // GetProcAddress below, where FreeLibrary follows.
    const DWORD code = GetLastError();
    error = failedCall("LoadLibraryW", HRESULT_FROM_WIN32(code), "'" + path + "'");
    return false;
  }
  struct Export {
    const char* name;
    FARPROC* slot;
  };
  FARPROC procs[4] = {};
  const Export exports[] = {
      {"DllGetClassObject", &procs[0]},
      {"DllCanUnloadNow", &procs[1]},
      {"DllRegisterServer", &procs[2]},
      {"DllUnregisterServer", &procs[3]},
  };
  for (const Export& e : exports) {
    *e.slot = GetProcAddress(module, e.name);
    if (*e.slot == nullptr) {
      const DWORD code = GetLastError();
      FreeLibrary(module);
      error = failedCall("GetProcAddress", HRESULT_FROM_WIN32(code),
                         std::string("'") + path + "' does not export " + e.name);
      return false;
    }
  }
  module_ = module;
  path_ = path;
  dllGetClassObject_ = exportAs<GetClassObjectFn>(procs[0]);
  dllCanUnloadNow_ = exportAs<ServerFn>(procs[1]);
  dllRegisterServer_ = exportAs<ServerFn>(procs[2]);
  dllUnregisterServer_ = exportAs<ServerFn>(procs[3]);
  return true;
}

// Success from DllRegisterServer is not taken at its word: the registry is read back for the
// server path and for the APO entry. Registration is not undone when one of these checks fails.
bool ApoModule::registerServer(REFCLSID clsid, HostError& error) {
  if (module_ == nullptr) {
    error = wrongAnswer("DllRegisterServer", "no module loaded");
    return false;
  }
  const HRESULT hr = dllRegisterServer_();
  if (FAILED(hr)) {
    error = failedCall("DllRegisterServer", hr);
    return false;
  }
  // What COM reads to find the server, and what the audio engine reads to
  // learn about the effect.
  const WString clsidText = toWide(guidText(clsid));
  WString server;
  LSTATUS status = ERROR_SUCCESS;
  // The empty value name reads the key's default value, which is where COM keeps the server path.
  if (!readClassesString(WSTR("CLSID\\") + clsidText + WSTR("\\InprocServer32"), WSTR(""), server,
                         status)) {
    error = failedCall("DllRegisterServer", HRESULT_FROM_WIN32(status),
                       "no InprocServer32 server path for " + guidText(clsid) + " after registration");
    return false;
  }
  WCHAR own[4096];
  const DWORD n = GetModuleFileNameW(module_, own, 4096);
  // GetModuleFileNameW returns the buffer size when the path was cut, so n >= 4096 counts as a
  // failure, and the message then shows an empty path. The comparison is exact, so a different
  // spelling or letter case of the same path is refused.
  if (n == 0 || n >= 4096 || server != WStringView(own, n)) {
    error = wrongAnswer("DllRegisterServer", "InprocServer32 names '" + toUtf8(server) +
                                                 "', not the loaded module '" +
                                                 toUtf8(WStringView(own, n < 4096 ? n : 0)) + "'");
    return false;
  }
  WString name;
  if (!readClassesString(WSTR("AudioEngine\\AudioProcessingObjects\\") + clsidText, WSTR("FriendlyName"),
                         name, status)) {
    error = failedCall("DllRegisterServer", HRESULT_FROM_WIN32(status),
                       "no APO registration (FriendlyName) for " + guidText(clsid));
    return false;
  }
  return true;
}

bool ApoModule::unregisterServer(HostError& error) {
  if (module_ == nullptr) {
    error = wrongAnswer("DllUnregisterServer", "no module loaded");
    return false;
  }
  const HRESULT hr = dllUnregisterServer_();
  if (FAILED(hr)) {
    error = failedCall("DllUnregisterServer", hr);
    return false;
  }
  return true;
}

// On success the caller owns one reference to the factory and must release it; create() does so
// right after CreateInstance. On failure `*factory` is null.
bool ApoModule::getClassFactory(REFCLSID clsid, IClassFactory** factory, HostError& error) {
  *factory = nullptr;
  if (module_ == nullptr) {
    error = wrongAnswer("DllGetClassObject", "no module loaded");
    return false;
  }
  void* object = nullptr;
  const HRESULT hr = dllGetClassObject_(clsid, IID_IClassFactory, &object);
  if (FAILED(hr) || object == nullptr) {
    // A success code that comes with a null object is reported as E_POINTER, so that the message
    // does not say "failed: S_OK". The same substitution is made for the other calls that return a
    // pointer.
    error = failedCall("DllGetClassObject", FAILED(hr) ? hr : E_POINTER,
                       "class " + guidText(clsid) + ", IClassFactory");
    return false;
  }
  *factory = static_cast<IClassFactory*>(object);
  return true;
}

// Meaningful only once all streams and factories from this module are released; until then a
// correct server answers S_FALSE.
bool ApoModule::checkCanUnloadNow(HostError& error) {
  if (module_ == nullptr) {
    error = wrongAnswer("DllCanUnloadNow", "no module loaded");
    return false;
  }
  const HRESULT hr = dllCanUnloadNow_();
  // S_FALSE is a success code, so FAILED() would let a locked module pass.
  if (hr != S_OK) {
    error = failedCall("DllCanUnloadNow", hr,
                       "the module is still locked after its last object and factory reference were "
                       "released");
    return false;
  }
  return true;
}

// Unloading when nothing is loaded succeeds. The handle and function pointers are cleared before
// FreeLibrary, so even a failed unload leaves nothing that could call into the module, and the
// destructor does not free it twice. Objects from the module must be released before, as their
// code goes with it.
bool ApoModule::unload(HostError& error) {
  if (module_ == nullptr) return true;
  const HMODULE module = module_;
  module_ = nullptr;
  dllGetClassObject_ = nullptr;
  dllCanUnloadNow_ = dllRegisterServer_ = dllUnregisterServer_ = nullptr;
  if (!FreeLibrary(module)) {
    error = failedCall("FreeLibrary", HRESULT_FROM_WIN32(GetLastError()), "'" + path_ + "'");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// HostOuterUnknown.

HRESULT STDMETHODCALLTYPE HostOuterUnknown::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (riid == IID_IUnknown) {
    *ppvObject = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  if (inner_ == nullptr) return E_NOINTERFACE;
  return inner_->QueryInterface(riid, ppvObject);
}

ULONG STDMETHODCALLTYPE HostOuterUnknown::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE HostOuterUnknown::Release() {
  const ULONG left = --references_;
  if (left != 0) return left;
  // The usual guard: the inner object may release interfaces of ours while
  // it goes away, which must not bring the count to zero a second time.
  references_ = 1;
  // inner_ is cleared before its release, so a QueryInterface arriving during the teardown gets
  // E_NOINTERFACE and does not reach a dying object.
  IUnknown* inner = inner_;
  inner_ = nullptr;
  if (inner != nullptr) inner->Release();
  // The flag lives in the stream, outside this object, and so can still be read after the delete;
  // close() uses it to learn whether the last reference really went.
  if (destroyed_ != nullptr) destroyed_->store(true);
  delete this;
  return 0;
}

// ---------------------------------------------------------------------------
// ApoStream.

UINT32 defaultPeriodFrames(DWORD sampleRate) {
  return std::clamp<UINT32>(sampleRate / 100, 1, kLongestPeriodFrames);
}

ApoStream::~ApoStream() { releaseAll(); }

// Cleans up after a failed open and in the destructor, from any partial state and without
// reporting anything. The interface pointers go before unknown_, the reference the object was
// created with.
void ApoStream::releaseAll() {
  releaseInterface(systemEffects_);
  releaseInterface(configuration_);
  releaseInterface(realTime_);
  releaseInterface(apo_);
  releaseInterface(unknown_);
  // outer_ is the same object as unknown_ and holds no reference of its own, so it is cleared and
  // not released.
  outer_ = nullptr;
  releaseInterface(inputType_);
  releaseInterface(outputType_);
  locked_ = false;
}

bool ApoStream::open(ApoModule& module, REFCLSID clsid, const StreamOptions& options, HostError& error) {
  if (unknown_ != nullptr) {
    error = wrongAnswer("open", "the stream is already open");
    return false;
  }
  // A stereo float frame is 8 bytes, so 48000 Hz makes 384000 bytes per second, and the format
  // structure stores that product in 32 bits.
  if (options.sampleRate > kHighestStreamRate) {
    error = wrongAnswer("open", std::to_string(options.sampleRate) +
                                    " Hz is above the highest rate of a stereo 32-bit float stream (" +
                                    std::to_string(kHighestStreamRate) + " Hz: its bytes per second are 32 bits)");
    return false;
  }
  options_ = options;
  periodFrames_ = options.periodFrames != 0 ? options.periodFrames : defaultPeriodFrames(options.sampleRate);
  periods_ = silentPeriods_ = 0;
  // A failure inside create() can leave some interfaces already held, hence the releaseAll().
  // initializeAndLock() does its own cleanup, so its result is returned as it is.
  if (!create(module, clsid, error)) {
    releaseAll();
    return false;
  }
  return initializeAndLock(clsid, error);
}

// Takes over the caller's reference to `object`, whatever the outcome: it is released here on
// refusal, by releaseAll() on a later failure, and otherwise by close() or the destructor. The
// caller must not release it again.
bool ApoStream::open(IUnknown* object, REFCLSID clsid, const StreamOptions& options, HostError& error) {
  if (object == nullptr) {
    error = wrongAnswer("open", "no object");
    return false;
  }
  if (unknown_ != nullptr || options.creation != Creation::plain) {
    error = wrongAnswer("open", unknown_ != nullptr ? "the stream is already open"
                                                    : "an object created elsewhere is a plain one");
    object->Release();
    return false;
  }
  options_ = options;
  periodFrames_ = options.periodFrames != 0 ? options.periodFrames : defaultPeriodFrames(options.sampleRate);
  periods_ = silentPeriods_ = 0;
  unknown_ = object;
  if (!queryInterfaces(error)) {
    releaseAll();
    return false;
  }
  return initializeAndLock(clsid, error);
}

// The order matters: the registration is checked before the object is initialized, and negotiate()
// creates the media types that lock() puts in its descriptors. Any failure releases everything, so
// the stream can be opened again.
bool ApoStream::initializeAndLock(REFCLSID clsid, HostError& error) {
  if (!readRegistration(clsid, error)) {
    releaseAll();
    return false;
  }

  // The record's contents are not read by the object; it has no property
  // stores or device collection from this host.
  APOInitSystemEffects init{};
  // The size is given twice, in the record and as an argument to Initialize, and both must agree.
  init.APOInit.cbSize = sizeof(APOInitSystemEffects);
  init.APOInit.clsid = clsid;
  HRESULT hr = apo_->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init));
  if (FAILED(hr)) {
    error = failedCall("Initialize", hr, "56-byte APOInitSystemEffects");
    releaseAll();
    return false;
  }
  hr = apo_->GetLatency(&reportedLatency_);
  if (FAILED(hr)) {
    error = failedCall("GetLatency", hr);
    releaseAll();
    return false;
  }
  if (!negotiate(error) || !lock(error)) {
    releaseAll();
    return false;
  }
  return true;
}

bool ApoStream::create(ApoModule& module, REFCLSID clsid, HostError& error) {
  IClassFactory* factory = nullptr;
  if (!module.getClassFactory(clsid, &factory, error)) return false;
  void* object = nullptr;
  HRESULT hr = S_OK;
  if (options_.creation == Creation::aggregated) {
    // Reset here because a stream can be opened again after close(), and the flag from the earlier
    // outer object would hide a leak.
    outerDestroyed_ = false;
    auto* outer = new HostOuterUnknown(&outerDestroyed_);
    // COM allows only IID_IUnknown to be requested when an outer object is passed. What comes back
    // is the inner object's own IUnknown, whose reference count is separate from the outer's.
    hr = factory->CreateInstance(outer, IID_IUnknown, &object);
    if (SUCCEEDED(hr) && object != nullptr) {
      // The outer object now owns the reference from CreateInstance and gives it back in its
      // Release(); the host keeps only its reference to the outer, in unknown_.
      outer->setInner(static_cast<IUnknown*>(object));
      outer_ = outer;
      unknown_ = outer;
    } else {
      outer->Release();
    }
  } else {
    hr = factory->CreateInstance(nullptr, IID_IUnknown, &object);
    if (SUCCEEDED(hr) && object != nullptr) unknown_ = static_cast<IUnknown*>(object);
  }
  // The factory is released before the result is looked at, so that no path leaks it. Otherwise
  // its reference could keep DllCanUnloadNow from answering S_OK.
  factory->Release();
  if (unknown_ == nullptr) {
    error = failedCall("IClassFactory::CreateInstance", FAILED(hr) ? hr : E_POINTER,
                       options_.creation == Creation::aggregated ? "aggregated, IUnknown" : "IUnknown");
    return false;
  }
  return queryInterfaces(error);
}

// Fills the four interface members, each with a reference, and stops at the first one missing;
// those already obtained stay set for the caller's releaseAll(). Each IID must go with the type of
// its member, since the void** casts hide a mismatch.
bool ApoStream::queryInterfaces(HostError& error) {
  HRESULT hr = S_OK;
  struct Wanted {
    const IID* iid;
    void** slot;
    const char* name;
  };
  const Wanted wanted[] = {
      {&IID_IAudioProcessingObject, reinterpret_cast<void**>(&apo_), "IAudioProcessingObject"},
      {&IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&realTime_), "IAudioProcessingObjectRT"},
      {&IID_IAudioProcessingObjectConfiguration, reinterpret_cast<void**>(&configuration_),
       "IAudioProcessingObjectConfiguration"},
      {&IID_IAudioSystemEffects, reinterpret_cast<void**>(&systemEffects_), "IAudioSystemEffects"},
  };
  for (const Wanted& w : wanted) {
    hr = unknown_->QueryInterface(*w.iid, w.slot);
    if (FAILED(hr) || *w.slot == nullptr) {
      error = failedCall("QueryInterface", FAILED(hr) ? hr : E_POINTER, w.name);
      return false;
    }
  }
  return true;
}

// Copies the object's record into registration_, frees it and only then judges the copy, so that
// the refusals need no cleanup of their own. When several rules are broken, the first in the chain
// is reported.
bool ApoStream::readRegistration(REFCLSID clsid, HostError& error) {
  APO_REG_PROPERTIES* props = nullptr;
  const HRESULT hr = apo_->GetRegistrationProperties(&props);
  if (FAILED(hr) || props == nullptr) {
    error = failedCall("GetRegistrationProperties", FAILED(hr) ? hr : E_POINTER);
    return false;
  }
  ApoRegistration& r = registration_;
  r = ApoRegistration{};
  r.clsid = props->clsid;
  r.flags = static_cast<UINT32>(props->Flags);
  r.friendlyName = boundedText(props->szFriendlyName, 256);
  r.copyright = boundedText(props->szCopyrightInfo, 256);
  r.majorVersion = props->u32MajorVersion;
  r.minorVersion = props->u32MinorVersion;
  r.minInputConnections = props->u32MinInputConnections;
  r.maxInputConnections = props->u32MaxInputConnections;
  r.minOutputConnections = props->u32MinOutputConnections;
  r.maxOutputConnections = props->u32MaxOutputConnections;
  r.maxInstances = props->u32MaxInstances;
  // The record is as long as its interface count says (the caller trusts
  // it, as the audio engine does); a count beyond reason is refused unread.
  const UINT32 count = props->u32NumAPOInterfaces;
  if (count >= 1 && count <= 64) {
    // The list is declared as a trailing array and runs on past the structure's end, so the count
    // must be checked before this copy.
    r.interfaces.assign(props->iidAPOInterfaceList, props->iidAPOInterfaceList + count);
  }
  CoTaskMemFree(props);

  std::string problem;
  if (r.clsid != clsid) {
    problem = "the record names class " + guidText(r.clsid) + ", not " + guidText(clsid);
  } else if (count == 0 || count > 64) {
    problem = "the record lists " + std::to_string(count) + " APO interfaces";
  } else if (r.minInputConnections > 1 || r.maxInputConnections < 1 || r.minOutputConnections > 1 ||
             r.maxOutputConnections < 1) {
    problem = "the record does not allow one input and one output connection";
  } else if (options_.inPlace && (r.flags & APO_FLAG_INPLACE) == 0) {
    problem = "in-place processing asked for, but the record lacks APO_FLAG_INPLACE";
  }
  if (!problem.empty()) {
    error = wrongAnswer("GetRegistrationProperties", problem);
    return false;
  }
  return true;
}

// Asks the object to accept the stereo float format first as input, with no opposite format yet,
// and then as output against that input. Only an exact yes will do, since the host does not
// convert formats.
bool ApoStream::negotiate(HostError& error) {
  const std::vector<BYTE> format = floatStereoFormat(options_.sampleRate, options_.extensibleFormat);
  // Input and output get separate objects with equal contents, so that close() can check the
  // references to each on its own.
  inputType_ = HostMediaType::create(format);
  outputType_ = HostMediaType::create(format);

  struct Query {
    const char* call;
    IAudioMediaType* opposite;
    HostMediaType* requested;
    bool input;
  };
  const Query queries[] = {
      {"IsInputFormatSupported", nullptr, inputType_, true},
      {"IsOutputFormatSupported", inputType_, outputType_, false},
  };
  for (const Query& q : queries) {
    IAudioMediaType* supported = nullptr;
    const HRESULT hr = q.input ? apo_->IsInputFormatSupported(q.opposite, q.requested, &supported)
                               : apo_->IsOutputFormatSupported(q.opposite, q.requested, &supported);
    const std::string requested = describeFormat(q.requested->GetAudioFormat());
    if (FAILED(hr)) {
      error = failedCall(q.call, hr, "requested " + requested);
      releaseInterface(supported);
      return false;
    }
    if (supported == nullptr) {
      error = wrongAnswer(q.call, "no supported format returned for " + requested);
      return false;
    }
    // The text and the comparison are taken before the release, as the format data belongs to the
    // media type and may vanish with it.
    const std::string answer = describeFormat(supported->GetAudioFormat());
    DWORD flags = 0;
    const HRESULT equal = supported->IsEqual(q.requested, &flags);
    releaseInterface(supported);
    // S_FALSE means that the object offers another format instead. It is a success code and so
    // gets past the FAILED() check above.
    if (hr != S_OK) {
      error = failedCall(q.call, hr, "the object proposes " + answer + " instead of " + requested);
      return false;
    }
    if (equal != S_OK) {
      error = wrongAnswer(q.call, "answered S_OK with " + answer + ", which is not the requested " +
                                      requested + " (IsEqual " + describeHresult(equal) + ")");
      return false;
    }
  }
  return true;
}

// Allocates the period buffers, describes them to the object and locks it, then checks that its
// channel and frame counts fit. A failure after the lock is cleaned up by initializeAndLock().
bool ApoStream::lock(HostError& error) {
  const size_t samples = 2 * static_cast<size_t>(periodFrames_);
  // Two interleaved channels: 480 frames take 960 floats. The vectors must keep this size while
  // the stream is open, because the descriptors and process() use their addresses. In place, the
  // output vector stays empty.
  inputBuffer_.assign(samples, 0.0f);
  outputBuffer_.assign(options_.inPlace ? 0 : samples, 0.0f);

  inputDescriptor_ = {};
  inputDescriptor_.Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
  inputDescriptor_.pBuffer = reinterpret_cast<UINT_PTR>(inputBuffer_.data());
  inputDescriptor_.u32MaxFrameCount = periodFrames_;
  inputDescriptor_.pFormat = inputType_;
  inputDescriptor_.u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
  // Copying the descriptor carries over type, frame count and signature. The buffer address is
  // replaced only out of place.
  outputDescriptor_ = inputDescriptor_;
  outputDescriptor_.pFormat = outputType_;
  if (!options_.inPlace) outputDescriptor_.pBuffer = reinterpret_cast<UINT_PTR>(outputBuffer_.data());

  // In place, one descriptor serves both sides, as the engine does for an
  // in-place object.
  APO_CONNECTION_DESCRIPTOR* inputs[] = {&inputDescriptor_};
  APO_CONNECTION_DESCRIPTOR* outputs[] = {options_.inPlace ? &inputDescriptor_ : &outputDescriptor_};
  const HRESULT hr = configuration_->LockForProcess(1, inputs, 1, outputs);
  if (FAILED(hr)) {
    error = failedCall("LockForProcess", hr,
                       describeFormat(inputType_->GetAudioFormat()) + ", " + std::to_string(periodFrames_) +
                           " frames, " + (options_.inPlace ? "in place" : "out of place"));
    return false;
  }
  locked_ = true;

  UINT32 channels = 0;
  const HRESULT channelResult = apo_->GetInputChannelCount(&channels);
  if (FAILED(channelResult)) {
    error = failedCall("GetInputChannelCount", channelResult);
    return false;
  }
  if (channels != 2) {
    error = wrongAnswer("GetInputChannelCount", std::to_string(channels) + " channels after locking stereo");
    return false;
  }
  // The object must take and give as many frames as the period has; one that changes the rate
  // would not fit the fixed buffers.
  const UINT32 in = realTime_->CalcInputFrames(periodFrames_);
  const UINT32 out = realTime_->CalcOutputFrames(periodFrames_);
  if (in != periodFrames_ || out != periodFrames_) {
    error = wrongAnswer("CalcInputFrames/CalcOutputFrames",
                        std::to_string(periodFrames_) + " frames give " + std::to_string(in) + " in, " +
                            std::to_string(out) + " out; this host streams at one constant rate");
    return false;
  }
  return true;
}

// Runs exactly one period: `input` and `output` must each hold 2 * periodFrames floats, so a short
// last block has to be padded by the caller. Results are checked after every pass, and on false
// the contents of `output` are not to be used.
bool ApoStream::process(const float* input, float* output, PeriodMarking marking, HostError& error,
                        APO_BUFFER_FLAGS* outputFlags, uint32_t* largestMagnitude) {
  if (!locked_) {
    error = wrongAnswer("APOProcess", "the stream is not open");
    return false;
  }
  const size_t samples = 2 * static_cast<size_t>(periodFrames_);
  float* inBuffer = inputBuffer_.data();
  float* outBuffer = options_.inPlace ? inBuffer : outputBuffer_.data();
  // A caller that has already written into the stream's own input buffer passes its address, and
  // the copy is skipped.
  if (input != inBuffer) copySamples(inBuffer, input, samples);
  const bool silent = marking == PeriodMarking::detectSilence &&
                      std::all_of(inBuffer, inBuffer + samples, [](float s) { return s == 0.0f; });
  // Samples the object skips stay NaN and are caught by the finite check below. In place this is
  // impossible, as the buffer holds the input.
  if (!options_.inPlace) std::memset(outBuffer, kUnwrittenByte, samples * sizeof(float));

  APO_CONNECTION_PROPERTY in{};
  in.pBuffer = reinterpret_cast<UINT_PTR>(inBuffer);
  in.u32ValidFrameCount = periodFrames_;
  in.u32BufferFlags = silent ? BUFFER_SILENT : BUFFER_VALID;
  in.u32Signature = APO_CONNECTION_PROPERTY_SIGNATURE;
  APO_CONNECTION_PROPERTY out{};
  out.pBuffer = reinterpret_cast<UINT_PTR>(outBuffer);
  // Zero valid frames and an invalid flag are values the checks below refuse, so an object that
  // returns without setting them is noticed.
  out.u32ValidFrameCount = 0;
  out.u32BufferFlags = BUFFER_INVALID;  // the engine marks every connection invalid before a pass
  out.u32Signature = APO_CONNECTION_PROPERTY_SIGNATURE;
  APO_CONNECTION_PROPERTY* inputs[] = {&in};
  APO_CONNECTION_PROPERTY* outputs[] = {&out};

  realTime_->APOProcess(1, inputs, 1, outputs);
  // Counted before the checks, so a refused period is included; this is why the name in messages
  // uses periods_ - 1, numbering from 0.
  ++periods_;
  if (silent) ++silentPeriods_;
  if (outputFlags != nullptr) *outputFlags = out.u32BufferFlags;

  // Only a failure needs the period's name.
  const auto period = [this] { return "period " + std::to_string(periods_ - 1); };
  // The object may write samples and set flags and frame counts, but may not redirect the
  // connections; the host would then read its result from the wrong place.
  if (inputs[0] != &in || outputs[0] != &out || out.pBuffer != reinterpret_cast<UINT_PTR>(outBuffer) ||
      in.pBuffer != reinterpret_cast<UINT_PTR>(inBuffer)) {
    error = wrongAnswer("APOProcess", period() + ": the connection array or buffer was changed");
    return false;
  }
  if (out.u32ValidFrameCount != periodFrames_) {
    error = wrongAnswer("APOProcess", period() + ": " + std::to_string(out.u32ValidFrameCount) +
                                          " valid output frames for " + std::to_string(periodFrames_) +
                                          " input frames");
    return false;
  }
  // With this flag the buffer's contents do not matter and may still be the NaN marks, so zeros
  // are written to `output` without looking at it.
  if (out.u32BufferFlags == BUFFER_SILENT) {
    std::fill(output, output + samples, 0.0f);
    if (largestMagnitude != nullptr) *largestMagnitude = 0;
    return true;
  }
  if (out.u32BufferFlags != BUFFER_VALID) {
    error = wrongAnswer("APOProcess", period() + ": output flagged " + std::to_string(out.u32BufferFlags) +
                                          " (neither BUFFER_VALID nor BUFFER_SILENT)");
    return false;
  }
  // The check and the copy out in one pass.
  const uint32_t largest = output != outBuffer ? copyMeasuringLargest(output, outBuffer, samples)
                                               : largestMagnitudeBits(outBuffer, samples);
  // With the sign removed, the bits of a finite float, read as an integer, stay below those of
  // infinity, 0x7F800000, and a NaN's lie above. The largest value of a period thus decides for
  // all its samples at once.
  if (largest >= kNonFiniteMagnitudeBits) {
    // The slower search runs only after a failure, to find the position. It counts interleaved
    // samples, so sample 7 is the second channel of frame 3.
    const float* bad = std::find_if(outBuffer, outBuffer + samples, [](float s) { return !std::isfinite(s); });
    error = wrongAnswer("APOProcess", period() + ": output flagged valid, but sample " +
                                          std::to_string(bad - outBuffer) +
                                          " is not a finite number (left unwritten?)");
    return false;
  }
  if (largestMagnitude != nullptr) *largestMagnitude = largest;
  return true;
}

// Unlike releaseAll(), this unlocks the object and reports leaks. It keeps releasing after a
// failure, and only the first problem reaches `error`. Closing a stream that is not open succeeds.
bool ApoStream::close(HostError& error) {
  if (unknown_ == nullptr) return true;
  bool ok = true;
  if (locked_) {
    const HRESULT hr = configuration_->UnlockForProcess();
    if (FAILED(hr)) {
      error = failedCall("UnlockForProcess", hr);
      ok = false;
    }
    locked_ = false;
  }
  releaseInterface(systemEffects_);
  releaseInterface(configuration_);
  releaseInterface(realTime_);
  releaseInterface(apo_);
  IUnknown* last = unknown_;
  // The member is cleared before the final release, so the destructor's releaseAll() cannot
  // release the object again.
  unknown_ = nullptr;
  const bool aggregated = outer_ != nullptr;
  outer_ = nullptr;
  const ULONG left = last->Release();
  // An aggregated object is judged by the flag that the outer's Release() sets just before it
  // deletes itself; a plain one by the count that Release() returned.
  if (ok && aggregated && !outerDestroyed_.load()) {
    error = wrongAnswer("Release", "the outer unknown still counts references after the host released "
                                   "its last one");
    ok = false;
  } else if (ok && !aggregated && left != 0) {
    error = wrongAnswer("Release", "the object still counts " + std::to_string(left) +
                                       " references after the host released its last one");
    ok = false;
  }
  const HostMediaType* types[] = {inputType_, outputType_};
  for (const HostMediaType* type : types) {
    // By now the object should be gone, leaving just the host's reference. A count of 3 is
    // reported as 2 kept references. This has to come before the host releases its own.
    if (ok && type != nullptr && type->references() != 1) {
      error = wrongAnswer("Release", "the object kept " + std::to_string(type->references() - 1) +
                                         " references to the host's media type");
      ok = false;
    }
  }
  releaseInterface(inputType_);
  releaseInterface(outputType_);
  return ok;
}

// ---------------------------------------------------------------------------
// Whole signals.

bool streamSignal(ApoStream& stream, const float* input, int64_t frames, int64_t flushFrames,
                  std::vector<float>& output, const ProgressFn& progress, SignalResult& result,
                  HostError& error) {
  const int64_t period = stream.periodFrames();
  // Rounds up to whole periods: 1000 frames at 480 give (1000 + 479) / 480 = 3. A flush of 100
  // frames adds 1 more, so `output` holds 2 * 4 * 480 = 3840 floats. A negative flush counts as 0.
  const int64_t signalPeriods = (frames + period - 1) / period;
  const int64_t flushPeriods = (std::max<int64_t>(0, flushFrames) + period - 1) / period;
  const int64_t total = signalPeriods + flushPeriods;
  output.assign(static_cast<size_t>(2 * total * period), 0.0f);
  result = SignalResult{};
  // The stream counts from its opening, so the earlier totals are subtracted to give this signal's
  // share.
  const int64_t periodsBefore = stream.periods();
  const int64_t silentBefore = stream.silentPeriods();

  bool ok = true;
  // Gives roughly a hundred calls for long signals: 250 periods report every second one. Below 200
  // periods, each one reports.
  const int64_t progressStep = std::max<int64_t>(1, total / 100);
  // The audio engine calls APOProcess on a real-time thread of its own; the
  // control thread waits for it before it unlocks the object.
  std::thread realTimeThread([&] {
    std::vector<float> buffer(static_cast<size_t>(2 * period));
    const auto start = std::chrono::steady_clock::now();
    for (int64_t p = 0; p < total && ok; ++p) {
      const int64_t first = p * period;
      // With 1000 frames and a period of 480, period 2 starts at 960 and has 40 frames left.
      // Period 3, a flush, starts at 1440; the negative remainder is clamped to 0 and the buffer
      // stays all zero.
      const int64_t available = std::clamp<int64_t>(frames - first, 0, period);
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      if (available > 0) std::copy(input + 2 * first, input + 2 * (first + available), buffer.begin());
      // Flush periods are zeros but are marked valid, so that the object processes them and can
      // let its tail out. They are therefore not counted in silentPeriods.
      const PeriodMarking marking = p < signalPeriods ? PeriodMarking::detectSilence : PeriodMarking::alwaysValid;
      ok = stream.process(buffer.data(), output.data() + 2 * first, marking, error);
      // The last period reports even when it does not fall on a step. Positions are capped at
      // `frames`, so flush periods repeat the full count.
      if (progress && (p % progressStep == 0 || p + 1 == total)) {
        progress(std::min(frames, first + available), frames);
      }
    }
    // The time covers the whole loop, with the copying, the checks and the progress calls, and not
    // just APOProcess.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  realTimeThread.join();
  result.periods = stream.periods() - periodsBefore;
  result.silentPeriods = stream.silentPeriods() - silentBefore;
  return ok;
}

}  // namespace velcvx::tools
