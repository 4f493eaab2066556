/*
 * Answers the host's simple queries from a registration record and a few atomics, and writes or
 * removes such a record in the registry. The registry helpers are static and share no state with
 * an object. Registration opens the parent key, replaces the subkey named by the CLSID, then
 * writes values through the two small writers until one fails. The failing call's code travels
 * back as an HRESULT while scope guards close both keys.
 */
#include "apo/apo_base.h"

#include <cstring>

#include "apo/registration_properties.h"

namespace velcvx::apo {

namespace {

constexpr const WCHAR kApoRegistryPath[] = WSTR("AudioEngine\\AudioProcessingObjects");

// Characters of the buffer the CLSID and IID strings are formatted into.
constexpr int kGuidBufferUnits = 512;
// Longest string value written, in bytes with its terminator.
constexpr size_t kMaxStringValueBytes = 512;

// Units before the terminator within a fixed field; the field's size when
// it holds no terminator.
size_t boundedLength(const WCHAR* s, size_t capacity) noexcept {
  size_t n = 0;
  while (n < capacity && s[n] != 0) ++n;
  return n;
}

// Closes a key on every path out of a scope.
class KeyCloser {
 public:
  KeyCloser() = default;
  // A copy would close the same handle a second time, so copying is ruled out.
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  ~KeyCloser() {
    // The handle stays null until a create or open call fills it, so a function that returns early
    // closes nothing.
    if (key != nullptr) RegCloseKey(key);
  }
  HKEY key = nullptr;
};

HRESULT writeString(HKEY key, const WCHAR* name, const WCHAR* field) noexcept {
  // The field need not be terminated. 255 units give (255 + 1) * 2 = 512 bytes and pass; a full
  // field of 256 gives 514 and is refused below, before the registry call could read past its end.
  const size_t bytes = (boundedLength(field, kRegStringUnits) + 1) * sizeof(WCHAR);
  if (bytes > kMaxStringValueBytes) return E_INVALIDARG;
  const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(field),
                                        static_cast<DWORD>(bytes));
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT writeDword(HKEY key, const WCHAR* name, DWORD value) noexcept {
  const LSTATUS status = RegSetValueExW(key, name, 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// "APOInterface" followed by `index` in decimal.
void formatInterfaceValueName(UINT32 index, WCHAR (&name)[32]) noexcept {
  constexpr const WCHAR kPrefix[] = WSTR("APOInterface");
  size_t n = 0;
  for (; kPrefix[n] != 0; ++n) name[n] = kPrefix[n];
  // A UINT32 has at most ten decimal digits (4294967295). With the 12 units of the prefix and the
  // terminator that makes 23, within the 32 of `name`.
  WCHAR digits[10];
  size_t count = 0;
  // Testing after the first digit lets index 0 produce "0". Digits come out lowest first, 12 as
  // '2' then '1', so the next loop copies them backwards.
  do {
    digits[count++] = static_cast<WCHAR>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  while (count > 0) name[n++] = digits[--count];
  name[n] = 0;
}

}  // namespace

ApoBase::ApoBase(const APO_REG_PROPERTIES* properties) noexcept : regProperties(properties) {}

ApoBase::~ApoBase() = default;

HRESULT STDMETHODCALLTYPE ApoBase::Reset() { return S_OK; }

HRESULT STDMETHODCALLTYPE ApoBase::GetLatency(HNSTIME* pTime) {
  if (pTime == nullptr) return E_POINTER;
  *pTime = 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ApoBase::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) {
  if (ppRegProps == nullptr) return E_POINTER;
  // The record ends in a list of IIDs of which sizeof covers one. Sizing by its own count gives
  // 1092 bytes for one interface and 1124 for three.
  const size_t bytes = regPropertiesBytes(regProperties->u32NumAPOInterfaces);
  auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(bytes));
  // The caller's pointer is not touched on failure; it is set after the copy is complete.
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, regProperties, bytes);
  *ppRegProps = copy;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ApoBase::GetInputChannelCount(UINT32* pu32ChannelCount) {
  // This test comes before the null check, so a null pointer on an uninitialised object yields
  // APOERR_NOT_INITIALIZED, not E_POINTER.
  if (!isInitialized.load()) return APOERR_NOT_INITIALIZED;
  if (pu32ChannelCount == nullptr) return E_POINTER;
  *pu32ChannelCount = inputChannelCount.load();
  return S_OK;
}

UINT32 STDMETHODCALLTYPE ApoBase::CalcInputFrames(UINT32 u32OutputFrameCount) {
  return u32OutputFrameCount;
}

UINT32 STDMETHODCALLTYPE ApoBase::CalcOutputFrames(UINT32 u32InputFrameCount) {
  return u32InputFrameCount;
}

HRESULT ApoBase::registerApo(const APO_REG_PROPERTIES* properties) noexcept {
  if (properties == nullptr) return E_POINTER;
  KeyCloser parent;
  // Creates the parent key or opens an existing one, so a first registration needs no preparation.
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, kApoRegistryPath, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &parent.key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);

  WCHAR clsidText[kGuidBufferUnits];
  if (StringFromGUID2(properties->clsid, clsidText, kGuidBufferUnits) == 0) return S_OK;

  // Start from an empty subkey, so that no value of an earlier registration
  // survives. Its absence is fine.
  RegDeleteKeyExW(parent.key, clsidText, 0, 0);
  KeyCloser subkey;
  status = RegCreateKeyExW(parent.key, clsidText, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                           nullptr, &subkey.key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);

  const HKEY key = subkey.key;
  // From here on a write runs if the ones before it succeeded, so `hr` keeps the first failure.
  HRESULT hr = writeString(key, WSTR("FriendlyName"), properties->szFriendlyName);
  if (SUCCEEDED(hr)) hr = writeString(key, WSTR("Copyright"), properties->szCopyrightInfo);
  if (SUCCEEDED(hr)) hr = writeDword(key, WSTR("MajorVersion"), properties->u32MajorVersion);
  if (SUCCEEDED(hr)) hr = writeDword(key, WSTR("MinorVersion"), properties->u32MinorVersion);
  if (SUCCEEDED(hr)) hr = writeDword(key, WSTR("Flags"), static_cast<DWORD>(properties->Flags));
  if (SUCCEEDED(hr)) {
    hr = writeDword(key, WSTR("MinInputConnections"), properties->u32MinInputConnections);
  }
  if (SUCCEEDED(hr)) {
    hr = writeDword(key, WSTR("MaxInputConnections"), properties->u32MaxInputConnections);
  }
  if (SUCCEEDED(hr)) {
    hr = writeDword(key, WSTR("MinOutputConnections"), properties->u32MinOutputConnections);
  }
  if (SUCCEEDED(hr)) {
    hr = writeDword(key, WSTR("MaxOutputConnections"), properties->u32MaxOutputConnections);
  }
  if (SUCCEEDED(hr)) hr = writeDword(key, WSTR("MaxInstances"), properties->u32MaxInstances);
  if (SUCCEEDED(hr)) {
    hr = writeDword(key, WSTR("NumAPOInterfaces"), properties->u32NumAPOInterfaces);
  }
  if (FAILED(hr)) return hr;

  for (UINT32 i = 0; i < properties->u32NumAPOInterfaces; ++i) {
    WCHAR name[32];
    formatInterfaceValueName(i, name);
    WCHAR iidText[kGuidBufferUnits];
    const int units = StringFromGUID2(properties->iidAPOInterfaceList[i], iidText, kGuidBufferUnits);
    if (units == 0) return S_OK;
    // StringFromGUID2 counts the terminator in its result, so a braced IID of 38 characters is
    // stored as 39 * 2 = 78 bytes, terminated as REG_SZ expects.
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(iidText),
                            static_cast<DWORD>(units) * sizeof(WCHAR));
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  }
  return S_OK;
}

HRESULT ApoBase::unregisterApo(REFCLSID clsid) noexcept {
  KeyCloser parent;
  // Opens without creating, unlike registration: removal must not leave a parent key behind that
  // was not there before.
  const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kApoRegistryPath, 0, KEY_WRITE, &parent.key);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  WCHAR clsidText[kGuidBufferUnits];
  if (StringFromGUID2(clsid, clsidText, kGuidBufferUnits) == 0) return S_OK;
  // Here a missing subkey is reported, so a second unregistration in a row fails.
  const LSTATUS deleted = RegDeleteKeyExW(parent.key, clsidText, 0, 0);
  return deleted == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(deleted);
}

}  // namespace velcvx::apo
