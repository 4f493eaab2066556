// The settings a fresh installation gets, which are exactly what
// `cvx settings reset` writes, under the settings key
// HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Sonarelle\Clarivox:
//   ClarivoxEnabled              REG_DWORD 1
//   AutoVolumeAdjustmentEnabled  REG_DWORD 0 (the product's default
//                                configuration: automatic level control off)
//   ClarivoxData                 REG_BINARY, the built-in blob as
//                                `cvx blob make` writes it (16056 bytes)
// "Log" is left as it is.
#pragma once

#include <cstdint>

#include "platform/win32_api.h"

namespace velcvx::tools {

inline constexpr uint32_t kResetAutoVolume = 0;

// Writes the three values, each whole. Returns the first failing status
// with `failedValue` naming its value, or ERROR_SUCCESS.
LSTATUS writeResetSettings(const char*& failedValue);

}  // namespace velcvx::tools
