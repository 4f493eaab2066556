/*
 * Counts the locks that keep the module loaded, hands out class factories and runs registration
 * scripts. A class request enters DllGetClassObject, which finds the map entry and creates or
 * reuses its CComClassFactory; the factory's CreateInstance then calls the creator stored in that
 * entry. Factories and object wrappers reach the lock count through _pAtlModule, so a lock taken
 * before a module object exists is not counted. SetObjectMap has to run before the first class
 * request, and the factories live until the module object is destroyed.
 */
#include "platform/atl/module.h"

#include <new>

#include "platform/atl/com_object.h"

namespace ATL {

CAtlModule* _pAtlModule = nullptr;

namespace {

#if defined(_WIN32)
// The REGISTRY resource `id` of `module`, as the resource compiler stored
// the script file (UTF-8, an optional byte-order mark skipped). Resources
// stay mapped while the module is loaded.
bool findModuleRegistryResource(HMODULE module, UINT id, std::string_view& script) noexcept {
  if (module == nullptr) return false;
  // A resource id travels as a pointer whose value is the number itself; the WORD cast keeps the
  // low 16 bits, the range such ids have.
  const auto name = reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id)));
  HRSRC info = FindResourceW(module, name, L"REGISTRY");
  if (info == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, info);
  const DWORD size = SizeofResource(module, info);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return false;
  // The view refers to the mapped resource without copying it. Its length comes from
  // SizeofResource because the data need not end in a null.
  script = std::string_view(static_cast<const char*>(data), size);
  if (script.substr(0, 3) == "\xEF\xBB\xBF") script.remove_prefix(3);
  return true;
}
#endif

// The script of REGISTRY resource `id`: on Windows the module's own
// resource first, then (both builds) the RegistryResource objects.
bool findScript(HMODULE module, UINT id, std::string_view& script) noexcept {
#if defined(_WIN32)
  if (findModuleRegistryResource(module, id, script)) return true;
#else
  (void)module;
#endif
  return findRegistryResource(id, script);
}

}  // namespace

void moduleLock() noexcept {
  if (_pAtlModule != nullptr) _pAtlModule->Lock();
}

void moduleUnlock() noexcept {
  if (_pAtlModule != nullptr) _pAtlModule->Unlock();
}

CAtlModule::CAtlModule() noexcept {
  // A constructor cannot return an error, so a failure is kept in m_hrInit; DllGetClassObject then
  // refuses requests and the destructor skips the deletion of the critical section.
  if (!InitializeCriticalSectionAndSpinCount(&m_csStaticDataInitAndTypeInfo, 0)) {
    m_hrInit = E_OUTOFMEMORY;
  }
  _pAtlModule = this;
}

CAtlModule::~CAtlModule() noexcept {
  for (size_t i = 0; i < m_objectCount; ++i) {
    // Deleted directly, whatever the reference count, because the factory's Release never deletes.
    // Clients must have let go of their factory pointers by now.
    delete m_objectMap[i].pFactory;
    m_objectMap[i].pFactory = nullptr;
  }
  if (SUCCEEDED(m_hrInit)) DeleteCriticalSection(&m_csStaticDataInitAndTypeInfo);
  // If a module constructed later has taken over the pointer, it stays registered.
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

LONG CAtlModule::Lock() noexcept { return InterlockedIncrement(&m_nLockCnt); }

LONG CAtlModule::Unlock() noexcept { return InterlockedDecrement(&m_nLockCnt); }

LONG CAtlModule::GetLockCount() const noexcept {
  // Used as an atomic read: it stores 0 only where 0 already stands, so the count never changes.
  // The const_cast is needed because the function takes a pointer to writable memory.
  return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_nLockCnt), 0, 0);
}

// Neither field is guarded by the lock, so call this before other threads can request class
// objects.
void CAtlModule::SetObjectMap(ObjectMapEntry* entries, size_t count) noexcept {
  m_objectMap = entries;
  m_objectCount = count;
}

HRESULT CAtlModule::DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (FAILED(m_hrInit)) return E_UNEXPECTED;
  for (size_t i = 0; i < m_objectCount; ++i) {
    ObjectMapEntry& entry = m_objectMap[i];
    if (!IsEqualCLSID(*entry.pclsid, rclsid)) continue;
    // Test and creation happen under one lock, so two threads making the first request cannot each
    // create a factory.
    EnterCriticalSection(&m_csStaticDataInitAndTypeInfo);
    if (entry.pFactory == nullptr) {
      // A failed allocation leaves the entry null, so a later request tries again.
      entry.pFactory = new (std::nothrow) CComClassFactory(entry.pfnCreateInstance);
    }
    CComClassFactory* factory = entry.pFactory;
    LeaveCriticalSection(&m_csStaticDataInitAndTypeInfo);
    if (factory == nullptr) return E_OUTOFMEMORY;
    // Can run outside the lock because a cached factory is not replaced or freed before the module
    // is destroyed.
    return factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CAtlModule::DllCanUnloadNow() noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }

HMODULE CAtlModule::GetModuleInstance() const noexcept {
  HMODULE module = nullptr;
  // The address of a function in this file identifies the module the code was linked into, which
  // may be a DLL and not the executable. The unchanged-refcount flag means the handle needs no
  // FreeLibrary and does not keep the module loaded.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&moduleLock), &module);
  return module;
}

HRESULT CAtlModule::GetModulePath(velcvx::platform::WString& path) const noexcept {
  HMODULE module = GetModuleInstance();
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  try {
    velcvx::platform::WString buffer(MAX_PATH, WCHAR{0});
    for (;;) {
      const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
      // A result below the buffer size is the full length without the terminator; a truncated path
      // returns the buffer size itself. Starting from a MAX_PATH of 260, the retries use 520, then
      // 1040.
      if (n < buffer.size()) {
        buffer.resize(n);
        path = std::move(buffer);
        return S_OK;
      }
      buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                               const ReplacementMap* extra,
                                               std::string* error) noexcept {
  // The method is noexcept, so an allocation failure in the strings below must become an HRESULT;
  // if it escaped, the process would terminate.
  try {
    std::string_view script;
    if (!findScript(GetModuleInstance(), nResID, script)) {
      if (error != nullptr) *error = "no REGISTRY resource " + std::to_string(nResID);
      return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    velcvx::platform::WString text;
    if (!velcvx::platform::utf8ToWide(script, text)) {
      if (error != nullptr) *error = "REGISTRY resource is not valid UTF-8";
      return DISP_E_EXCEPTION;
    }
    ReplacementMap replacements;
    velcvx::platform::WString modulePath;
    const HRESULT hr = GetModulePath(modulePath);
    if (FAILED(hr)) return hr;
    // The path is added on every call, so scripts can refer to MODULE even when the caller passes
    // no extra replacements.
    replacements.emplace_back(WSTR("MODULE"), modulePath);
    if (extra != nullptr) replacements.insert(replacements.end(), extra->begin(), extra->end());
    return runRegistrarScript(text, replacements, bRegister != FALSE, error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// --- CComClassFactory -------------------------------------------------------

HRESULT STDMETHODCALLTYPE CComClassFactory::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppvObject = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CComClassFactory::AddRef() {
  // The cache itself holds count 1. Going from 1 to 2 locks the module, from 2 to 3 does not. The
  // decision uses the value returned by the increment; reading m_dwRef again could miss the step
  // or see it twice when threads race.
  const LONG count = InterlockedIncrement(&m_dwRef);
  if (count == 2) moduleLock();  // the first reference outside the cache
  return static_cast<ULONG>(count);
}

// Mirror of AddRef: only the step from 2 to 1 unlocks. Nothing is deleted here, since the module's
// destructor owns the factory.
ULONG STDMETHODCALLTYPE CComClassFactory::Release() {
  const LONG count = InterlockedDecrement(&m_dwRef);
  if (count == 1) moduleUnlock();  // back to the cache's reference only
  return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CComClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                           void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  // When aggregating, the outer needs the inner object's own IUnknown to control its lifetime;
  // other interfaces delegate their counting to the outer.
  if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return m_creator(pUnkOuter, riid, ppvObject);
}

// Acts on the module count, not on the factory's references, so the lock outlives the caller's
// pointer. Each TRUE needs a matching FALSE.
HRESULT STDMETHODCALLTYPE CComClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    moduleLock();
  } else {
    moduleUnlock();
  }
  return S_OK;
}

// --- CComObjectRootBase -----------------------------------------------------

HRESULT CComObjectRootBase::InternalQueryInterface(void* object, const InterfaceMapEntry* entries,
                                                   REFIID iid, void** ppvObject) noexcept {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (entries == nullptr || entries[0].iid == nullptr) return E_NOINTERFACE;
  const InterfaceMapEntry* match = nullptr;
  // Using the first row every time gives an object one fixed IUnknown pointer, which COM clients
  // compare to tell objects apart.
  if (IsEqualIID(iid, IID_IUnknown)) {
    match = &entries[0];
  } else {
    for (const InterfaceMapEntry* e = entries; e->iid != nullptr; ++e) {
      if (IsEqualIID(*e->iid, iid)) {
        match = e;
        break;
      }
    }
  }
  if (match == nullptr) return E_NOINTERFACE;
  // The cast moves from the start of the object to the matching base sub-object, so object must
  // have the type the table was built for.
  IUnknown* found = match->cast(object);
  // Called through the interface found, so the reference is counted wherever that interface
  // counts, which for an aggregated object is the outer.
  found->AddRef();
  *ppvObject = found;
  return S_OK;
}

}  // namespace ATL
