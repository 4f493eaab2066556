// What DllRegisterServer and DllUnregisterServer do: the APO registration
// of the module's records, and the COM registration through the registrar
// scripts 101 (application identifier) and 102 (the class) and the type
// library, run with the thread locale set to the system default.
#pragma once

#include "platform/atl/module.h"
#include "platform/win32_api.h"

namespace velcvx::apo {

// Sets the calling thread's locale for the life of the object and restores
// the one it had before.
class ThreadLocaleScope {
 public:
  explicit ThreadLocaleScope(LCID locale = LOCALE_SYSTEM_DEFAULT) noexcept;
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;
  ~ThreadLocaleScope();

 private:
  LCID saved_;
};

// Registers every record of kModuleRecords (stopping at the first failure),
// then runs the COM registration: script 101 with APPID replaced, script
// 102, the type library, each only after the one before succeeded. Returns
// the COM registration's failure; when that succeeded, the APO
// registration's failure; otherwise S_OK. (A failed APO registration is
// reported, so that an effect the audio engine can never find is not
// installed as a success.)
HRESULT registerServer(ATL::CAtlModule& module) noexcept;

// Runs the COM unregistration (script 102, the type library, script 101,
// each after the one before succeeded), then removes the APO registration of
// registrationProperties. Returns the COM unregistration's failure; when that
// succeeded, the APO unregistration's failure, except that an APO
// registration already absent is not one; otherwise S_OK.
HRESULT unregisterServer(ATL::CAtlModule& module) noexcept;

// Writes (or removes) the type library's registration for the module at
// `module`'s path, under HKEY_CLASSES_ROOT\TypeLib\{LIBID}\1.0:
//   (default)        "VelCvxAPO 1.0 TypeLibrary"
//   409\win64        (default) the module's full path (the type library is
//                    the module's resource TYPELIB 1)
//   FLAGS            (default) "0"
//   HELPDIR          (default) the module's directory
// Removal deletes the version key with its subtree and the LIBID key when
// no other version remains; TypeLib itself is kept. No Interface key is
// written: IVelCvxAPO is neither a dispatch nor an Automation-compatible
// interface, and only those get one. On Windows the module registers its
// compiled TYPELIB resource with the system instead, which writes the same
// keys.
HRESULT updateTypeLibraryRegistration(ATL::CAtlModule& module, bool doRegister) noexcept;

}  // namespace velcvx::apo
