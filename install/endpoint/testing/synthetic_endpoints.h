// Render endpoints laid out in the registry as Windows lays them out
// (install/endpoint/endpoint_keys.h), for tests over the store on Linux and
// in a Wine prefix's registry. Each has a friendly name and a DeviceState;
// their FxProperties hold:
//   kOemStream    an OEM stream effect (SFX) with its own mode effect (MFX),
//                 the SFX modes {DEFAULT, RAW}, enhancements on (DWORD 0),
//                 and values cvx never touches (association, UI CLSID)
//   kLegacyOnly   only the legacy slots (LFX, GFX), enhancements off (1)
//   kNoFx         no FxProperties key at all
//   kComposite    a composite stream list of two OEM effects, modes {DEFAULT}
//   kEmptySlots   FxProperties with no effect in any slot
//   kDisabled     like kEmptySlots, DeviceState disabled
#pragma once

#include <string>
#include <vector>

#include "install/endpoint/registry_values.h"

namespace velcvx::tools::endpoint::testing {

inline constexpr const WCHAR* kOemStream = WSTR("{6B1B2E10-0001-4C3A-9F00-00000000A001}");
inline constexpr const WCHAR* kLegacyOnly = WSTR("{6B1B2E10-0002-4C3A-9F00-00000000A002}");
inline constexpr const WCHAR* kNoFx = WSTR("{6B1B2E10-0003-4C3A-9F00-00000000A003}");
inline constexpr const WCHAR* kComposite = WSTR("{6B1B2E10-0004-4C3A-9F00-00000000A004}");
inline constexpr const WCHAR* kEmptySlots = WSTR("{6B1B2E10-0005-4C3A-9F00-00000000A005}");
inline constexpr const WCHAR* kDisabled = WSTR("{6B1B2E10-0006-4C3A-9F00-00000000A006}");

// Effects of "another vendor".
inline constexpr const WCHAR* kOemSfx = WSTR("{0E0E0E0E-5F50-4000-8000-000000000005}");
inline constexpr const WCHAR* kOemMfx = WSTR("{0E0E0E0E-5F50-4000-8000-000000000006}");
inline constexpr const WCHAR* kOemLfx = WSTR("{0E0E0E0E-5F50-4000-8000-000000000001}");
inline constexpr const WCHAR* kOemGfx = WSTR("{0E0E0E0E-5F50-4000-8000-000000000002}");
inline constexpr const WCHAR* kOemCompositeA = WSTR("{0E0E0E0E-5F50-4000-8000-00000000000A}");
inline constexpr const WCHAR* kOemCompositeB = WSTR("{0E0E0E0E-5F50-4000-8000-00000000000B}");

// The endpoint id of a key name.
WString endpointId(const WCHAR* keyName);

// Writes all six endpoints (HKEY_LOCAL_MACHINE, 64-bit view). False when a
// write fails.
bool writeSyntheticEndpoints();

// Removes them again (their keys, not the Render key).
void removeSyntheticEndpoints();

// Every value below HKEY_LOCAL_MACHINE\`path` (keys in order), as
// "subkey\name" -> value, for byte-for-byte comparisons.
struct TreeEntry {
  std::string where;  // "FxProperties\{...},5"
  RegValue value;
  bool operator==(const TreeEntry&) const = default;
};
std::vector<TreeEntry> snapshot(HKEY root, const WString& path);

WString endpointPath(const WCHAR* keyName);

#if defined(_WIN32)
// A key below HKEY_LOCAL_MACHINE made read-only for everyone (its DACL
// replaced by one that grants only KEY_READ) for as long as this lives, so
// that opening it for KEY_SET_VALUE fails with ERROR_ACCESS_DENIED, as on a
// key an administrator may not change. Windows and Wine (8.0) both enforce it.
class ReadOnlyKey {
 public:
  ReadOnlyKey(HKEY root, WString path);
  ~ReadOnlyKey();
  ReadOnlyKey(const ReadOnlyKey&) = delete;
  ReadOnlyKey& operator=(const ReadOnlyKey&) = delete;
  bool applied() const { return applied_; }

 private:
  HKEY root_;
  WString path_;
  bool applied_ = false;
};
#endif

// A registry for one test with the six endpoints in it. POSIX: a fresh,
// temporary store. Windows (a Wine prefix): the real registry, where the
// endpoints are written at the start and removed at the end, together with
// what cvx or the test left (cvx's keys, DisableProtectedAudioDG, the
// module's registration when it was not there before). Tests that use it
// must not run at the same time as others on that registry.
class ScratchEndpoints {
 public:
  ScratchEndpoints();
  ~ScratchEndpoints();
  ScratchEndpoints(const ScratchEndpoints&) = delete;
  ScratchEndpoints& operator=(const ScratchEndpoints&) = delete;

  // False with `problem` set when the registry could not be prepared.
  bool begin(std::string& problem);
  // A folder for the test's files, removed at the end.
  const std::string& folder() const { return folder_; }

 private:
  struct State;
  State* state_ = nullptr;
  std::string folder_;
};

}  // namespace velcvx::tools::endpoint::testing
