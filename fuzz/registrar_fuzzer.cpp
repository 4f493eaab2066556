// Fuzz target: the registrar script interpreter. Every input is parsed
// (checkRegistrarScript); one in four is also registered and unregistered on
// the fuzzer's private registry store, which is emptied afterwards.
//
// Invariants: no crash, no undefined behaviour; the parse gives S_OK with no
// message or DISP_E_EXCEPTION with a "line N: ..." message; a script the
// parse refuses is refused by registration too and leaves the store empty;
// registration of a script the parse accepts gives S_OK or a Win32 error.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/atl/registrar.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

using velcvx::fuzz::FuzzInput;
using velcvx::platform::WString;

const HKEY kHives[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                       HKEY_CURRENT_CONFIG};

// Replacement values that a lexer might be tempted to parse again.
const char16_t* const kModulePaths[] = {
    u"/opt/velcvx/velcvxapo64.so", u"/opt/it's here/x.so", u"} { HKCR", u"%MODULE%", u"", u"a\\b",
    u"' = s 'x"};

velcvx::fuzz::PrivateRegistryStore& store() {
  static velcvx::fuzz::PrivateRegistryStore s;
  return s;
}

bool storeIsEmpty() {
  for (HKEY hive : kHives) {
    DWORD subkeys = 0;
    DWORD values = 0;
    if (RegQueryInfoKeyW(hive, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    if (subkeys != 0 || values != 0) return false;
  }
  return true;
}

void emptyStore() {
  for (HKEY hive : kHives) RegDeleteTreeW(hive, nullptr);
}

bool namesItsLine(const std::string& error) {
  if (error.rfind("line ", 0) != 0) return false;
  std::size_t i = 5;
  while (i < error.size() && error[i] >= '0' && error[i] <= '9') ++i;
  return i > 5 && error[5] != '0' && i < error.size() && error[i] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  store();
  FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const ATL::ReplacementMap replacements = {
      {WString(u"CLSID"), WString(u"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")},
      {WString(u"APPID"), WString(u"{11111111-2222-3333-4444-555555555555}")},
      {WString(u"MODULE"), WString(kModulePaths[(mode >> 2) % (sizeof kModulePaths / sizeof kModulePaths[0])])},
  };
  const auto bytes = in.rest();
  // Text as UTF-8 (lenient: bad sequences become replacement characters), or
  // as raw UTF-16 units, lone surrogates and NULs included.
  WString script;
  if ((mode & 0x40) != 0) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      script.push_back(static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8)));
    }
  } else {
    script = velcvx::platform::toWide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  std::string error;
  const HRESULT parsed = ATL::checkRegistrarScript(script, replacements, &error);
  FUZZ_CHECK(parsed == S_OK || parsed == DISP_E_EXCEPTION, "checkRegistrarScript gave 0x%08x",
             static_cast<unsigned>(parsed));
  if (parsed == S_OK) {
    FUZZ_CHECK(error.empty(), "a message for an accepted script: %s", error.c_str());
  } else {
    FUZZ_CHECK(namesItsLine(error), "the message names no line: '%s'", error.c_str());
  }

  if ((mode & 3) != 0) return 0;
  const HRESULT registered = ATL::runRegistrarScript(script, replacements, true, &error);
  if (parsed != S_OK) {
    FUZZ_CHECK(registered == DISP_E_EXCEPTION, "a refused script registered with 0x%08x",
               static_cast<unsigned>(registered));
    FUZZ_CHECK(storeIsEmpty(), "a refused script changed the store");
    return 0;
  }
  FUZZ_CHECK(registered == S_OK || HRESULT_FACILITY(registered) == FACILITY_WIN32,
             "registration gave 0x%08x: %s", static_cast<unsigned>(registered), error.c_str());
  const HRESULT unregistered = ATL::runRegistrarScript(script, replacements, false, &error);
  FUZZ_CHECK(unregistered == S_OK || HRESULT_FACILITY(unregistered) == FACILITY_WIN32,
             "unregistration gave 0x%08x: %s", static_cast<unsigned>(unregistered), error.c_str());
  emptyStore();
  FUZZ_CHECK(storeIsEmpty(), "the store could not be emptied");
  return 0;
}
