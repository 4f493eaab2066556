// The module: its lock count, its class-object map with cached class
// factories, and registration from the registrar scripts built into it.
//
// The product defines one CAtlModule (or a class derived from it) at
// namespace scope; its constructor makes it the process's `_pAtlModule`,
// which the object wrappers lock and unlock.
#pragma once

#include <cstddef>
#include <string>

#include "platform/atl/registrar.h"
#include "platform/win32_api.h"

namespace ATL {

class CComClassFactory;
using CreatorFunc = HRESULT(WINAPI*)(void* outer, REFIID riid, void** ppv);

// One creatable class. `pFactory` is the module's cached factory, created on
// the first request; leave it null.
struct ObjectMapEntry {
  const CLSID* pclsid;
  CreatorFunc pfnCreateInstance;
  CComClassFactory* pFactory;
};

class CAtlModule {
 public:
  CAtlModule() noexcept;
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;
  virtual ~CAtlModule() noexcept;

  // Module lock count, changed with interlocked operations. Return the new
  // count.
  LONG Lock() noexcept;
  LONG Unlock() noexcept;
  LONG GetLockCount() const noexcept;

  // The classes DllGetClassObject can hand out a factory for. The array must
  // outlive the module object.
  void SetObjectMap(ObjectMapEntry* entries, size_t count) noexcept;

  // Null ppv: E_POINTER; *ppv is cleared first; start-up failed (the module's
  // lock could not be created): E_UNEXPECTED; CLSID not in the map:
  // CLASS_E_CLASSNOTAVAILABLE. Otherwise the class's factory, created on the
  // first request under the module's lock and kept for the module's life,
  // through its QueryInterface.
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;
  // S_OK when the lock count is 0, S_FALSE otherwise.
  HRESULT DllCanUnloadNow() noexcept;

  // The module that holds this code (the shared object or DLL the product is
  // linked into), and its full path.
  HMODULE GetModuleInstance() const noexcept;
  HRESULT GetModulePath(velcvx::platform::WString& path) const noexcept;

  // Runs the REGISTRY resource `nResID` (see registrar.h) for registration
  // or unregistration, with the replacement MODULE = the module's full path
  // plus `extra`. On Windows the script is the module's own REGISTRY
  // resource (built by the resource compiler) when it has one; otherwise,
  // and on POSIX, the RegistryResource object with that id. A malformed script changes nothing and fails with
  // DISP_E_EXCEPTION; `error` (optional) then names the line.
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                     const ReplacementMap* extra = nullptr,
                                     std::string* error = nullptr) noexcept;

  HRESULT m_hrInit = S_OK;  // the start-up result
  LONG m_nLockCnt = 0;
  CRITICAL_SECTION m_csStaticDataInitAndTypeInfo;

 private:
  ObjectMapEntry* m_objectMap = nullptr;
  size_t m_objectCount = 0;
};

// The process's module object (null before one is constructed).
extern CAtlModule* _pAtlModule;

// Lock/unlock `_pAtlModule` if there is one.
void moduleLock() noexcept;
void moduleUnlock() noexcept;

}  // namespace ATL
