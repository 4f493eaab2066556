// The registrar: an interpreter of registrar scripts (.rgs) that registers
// and unregisters keys and values through the Win32 registry functions.
//
// Grammar (keywords and root names are case-insensitive):
//
//   script    := { root '{' { key } '}' }
//   root      := HKCR | HKCU | HKLM | HKU | HKCC | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER
//              | HKEY_LOCAL_MACHINE | HKEY_USERS | HKEY_CURRENT_CONFIG
//   key       := [ 'NoRemove' | 'ForceRemove' | 'Delete' ] name [ '=' value ]
//                [ '{' { key | namedval } '}' ]
//   namedval  := 'val' name '=' value
//   value     := 's' string          REG_SZ
//              | 'd' number          REG_DWORD: decimal or 0x hex, quoted or not
//              | 'b' hex             REG_BINARY: pairs of hex digits, quoted or not
//   name      := bare word | 'quoted'
//
// A bare word runs to the next white space, '=' or quote; it may contain
// braces ("{CLSID}"), so a structural brace must stand alone between white
// space. Quoted text uses '' for a quote. `%NAME%` in any word or quoted
// text is replaced from the replacement map (names case-insensitive; %% is
// a percent sign; an unknown name is an error); the replaced text is not
// parsed again. `//` starts a comment to the end of the line outside quotes.
// Key names must not contain a backslash.
//
// Registration creates every key (and sets its values); a ForceRemove key is
// first deleted with its subtree, a Delete key is deleted with its subtree
// and not created. Unregistration walks the same tree: ForceRemove keys are
// deleted with their subtree; NoRemove keys are kept (their named values are
// deleted, their subkeys processed); other keys are deleted after their
// subkeys are processed, unless subkeys the script does not name remain;
// Delete keys are left alone. Keys or values already missing are fine.
//
// The whole script is parsed before the registry is touched: a malformed
// script changes nothing and fails with DISP_E_EXCEPTION, the error message
// naming the line ("line 7: ..."). A registry failure during registration
// fails with HRESULT_FROM_WIN32 of the error, after undoing what was written
// by running the unregistration of the same script.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace ATL {

using ReplacementMap =
    std::vector<std::pair<velcvx::platform::WString, velcvx::platform::WString>>;

// Parses and runs `script`. `error`, when given, receives a message for a
// failure (empty on success).
HRESULT runRegistrarScript(velcvx::platform::WStringView script,
                           const ReplacementMap& replacements, bool doRegister,
                           std::string* error = nullptr) noexcept;

// Parses only: S_OK for a well-formed script, DISP_E_EXCEPTION otherwise.
HRESULT checkRegistrarScript(velcvx::platform::WStringView script,
                             const ReplacementMap& replacements,
                             std::string* error = nullptr) noexcept;

// Registrar scripts built into the module (resource type "REGISTRY").
// The module defines one object per script at namespace scope:
//
//   const ATL::RegistryResource kAppIdScript(101, R"(HKCR { ... })");
//
// Scripts are UTF-8 text. The objects link themselves into a process-wide
// list during static initialisation; nothing is allocated.
class RegistryResource {
 public:
  RegistryResource(UINT id, std::string_view utf8Script) noexcept;
  RegistryResource(const RegistryResource&) = delete;
  RegistryResource& operator=(const RegistryResource&) = delete;
  ~RegistryResource() noexcept;

 private:
  friend bool findRegistryResource(UINT id, std::string_view& script) noexcept;
  UINT id_;
  std::string_view script_;
  RegistryResource* next_;
};

// The script of REGISTRY resource `id`; false if there is none.
bool findRegistryResource(UINT id, std::string_view& script) noexcept;

}  // namespace ATL
