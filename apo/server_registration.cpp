/*
 * Writes and removes the module's registry entries in two halves: the audio object records through
 * ApoBase, and the COM keys through registrar scripts run under the system default locale. Each
 * half runs even if the other failed, and a COM failure wins when both did. Within the COM half
 * the order matters: removal takes away the class and the type library before the application
 * identifier, which registration wrote first. The type library script is assembled as text at run
 * time and its placeholders are filled from a replacement map.
 */
#include "apo/server_registration.h"

#include <new>
#include <string>

#include "apo/apo_base.h"
#include "apo/registration_properties.h"
#include "apo/resources/resource.h"
#include "apo/velcvx_ids.h"
#include "platform/atl/registrar.h"
#include "platform/wide_string.h"

namespace velcvx::apo {

namespace {

using velcvx::platform::WString;

// "%x" of a value, as the type library keys spell versions and locales.
WString hexText(unsigned value) {
  constexpr const char kDigits[] = "0123456789abcdef";
  WString text;
  // Testing after the body lets 0 give "0", not an empty string. Digits come lowest first, so each
  // goes to the front: 1033 yields 9, 0, 4 and reads "409".
  do {
    text.insert(text.begin(), static_cast<WCHAR>(kDigits[value % 16]));
    value /= 16;
  } while (value != 0);
  return text;
}

WString typeLibraryScript() {
  const WString version = hexText(kTypeLibMajorVersion) + WSTR(".") + hexText(kTypeLibMinorVersion);
  const WString locale = hexText(kTypeLibLocale);
  WString s;
  s += WSTR("HKCR\n{\n  NoRemove TypeLib\n  {\n    '%LIBID%'\n    {\n      ForceRemove '");
  s += version;
  s += WSTR("' = s 'VelCvxAPO 1.0 TypeLibrary'\n      {\n        '");
  s += locale;
  s += WSTR("'\n        {\n          win64 = s '%MODULE%'\n        }\n");
  s += WSTR("        FLAGS = s '0'\n        HELPDIR = s '%HELPDIR%'\n      }\n    }\n  }\n}\n");
  return s;
}

ATL::ReplacementMap appIdReplacement() {
  return {{WSTR("APPID"), velcvx::platform::toWide(kAppIdText)}};
}

}  // namespace

// saved_ is filled before the body runs, so it holds the caller's locale.
ThreadLocaleScope::ThreadLocaleScope(LCID locale) noexcept : saved_(GetThreadLocale()) {
  SetThreadLocale(locale);
}

ThreadLocaleScope::~ThreadLocaleScope() { SetThreadLocale(saved_); }

HRESULT updateTypeLibraryRegistration(ATL::CAtlModule& module, bool doRegister) noexcept {
  try {
    WString modulePath;
    const HRESULT hr = module.GetModulePath(modulePath);
    if (FAILED(hr)) return hr;
    WString helpDir = modulePath;
    // Either separator counts: "C:\a\b.dll" becomes "C:\a", and a bare file name gives an empty
    // directory.
    const size_t slash = helpDir.find_last_of(WSTR("/\\"));
    helpDir.resize(slash == WString::npos ? 0 : slash);
    const ATL::ReplacementMap replacements = {
        {WSTR("LIBID"), velcvx::platform::toWide(kLibIdText)},
        {WSTR("MODULE"), modulePath},
        {WSTR("HELPDIR"), helpDir},
    };
    return ATL::runRegistrarScript(typeLibraryScript(), replacements, doRegister);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT registerServer(ATL::CAtlModule& module) noexcept {
  HRESULT apoResult = S_OK;
  for (size_t i = 0; i < kModuleRecordCount; ++i) {
    apoResult = ApoBase::registerApo(kModuleRecords[i]);
    if (FAILED(apoResult)) break;
  }

  HRESULT comResult = S_OK;
  try {
    // Declared inside the try block, so the old locale comes back even when building the map runs
    // out of memory.
    const ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
    const ATL::ReplacementMap appId = appIdReplacement();
    comResult = module.UpdateRegistryFromResource(IDR_VELCVXAPO_APPID, TRUE, &appId);
    if (SUCCEEDED(comResult)) comResult = module.UpdateRegistryFromResource(IDR_VELCVXAPO, TRUE, &appId);
    if (SUCCEEDED(comResult)) comResult = updateTypeLibraryRegistration(module, true);
  } catch (const std::bad_alloc&) {
    comResult = E_OUTOFMEMORY;
  }
  if (FAILED(comResult)) return comResult;
  return FAILED(apoResult) ? apoResult : comResult;
}

HRESULT unregisterServer(ATL::CAtlModule& module) noexcept {
  HRESULT comResult = S_OK;
  try {
    const ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
    const ATL::ReplacementMap appId = appIdReplacement();
    comResult = module.UpdateRegistryFromResource(IDR_VELCVXAPO, FALSE, &appId);
    if (SUCCEEDED(comResult)) comResult = updateTypeLibraryRegistration(module, false);
    if (SUCCEEDED(comResult)) {
      comResult = module.UpdateRegistryFromResource(IDR_VELCVXAPO_APPID, FALSE, &appId);
    }
  } catch (const std::bad_alloc&) {
    comResult = E_OUTOFMEMORY;
  }
  // Outside the try block, so the record is removed even after a failed COM step.
  const HRESULT apoResult = ApoBase::unregisterApo(registrationProperties.clsid);
  if (FAILED(comResult)) return comResult;
  // A record already gone counts as removed, so a repeated unregistration does not fail here.
  if (FAILED(apoResult) && apoResult != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return apoResult;
  return comResult;
}

}  // namespace velcvx::apo
