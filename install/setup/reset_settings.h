// The settings a fresh installation gets, which are exactly what
// `cvx settings reset` writes, under the settings key
// HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Sonarelle\Clarivox:
//   ClarivoxEnabled              REG_DWORD 1
//   AutoVolumeAdjustmentEnabled  REG_DWORD 0 (kDefaultAutoVolume: the
//                                product's default configuration, automatic
//                                level control off)
//   ClarivoxData                 REG_BINARY, the built-in blob as
//                                `cvx blob make` writes it (16056 bytes)
// "Log" is left as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32_api.h"

namespace velcvx::tools {

// "AutoVolumeAdjustmentEnabled" of the default settings: 0, the product's
// default configuration (its leveler is off until the value switches it
// on). `cvx settings reset` and `cvx setup install` write it, and `cvx
// process` streams with it when no store is given.
inline constexpr DWORD kDefaultAutoVolume = 0;

// The product's default configuration, as `cvx process` streams by default.
inline constexpr uint32_t kResetAutoVolume = kDefaultAutoVolume;

// Writes the three values, each whole. Returns the first failing status
// with `failedValue` naming its value, or ERROR_SUCCESS.
LSTATUS writeResetSettings(const char*& failedValue);

// One of the three values, for writing them one at a time.
struct ResetSetting {
  const char* name;       // "ClarivoxEnabled", ...
  const WCHAR* valueName;
  DWORD type;
  std::vector<uint8_t> data;
};
// The three, in the order writeResetSettings writes them.
std::vector<ResetSetting> resetSettings();

}  // namespace velcvx::tools
