// The APO registration record of this module and the table of records that
// DllRegisterServer registers.
#pragma once

#include <cstddef>

#include "platform/apo_model.h"

// Places a definition in the data section "RT_DATA", the section the audio
// engine's real-time data belongs in.
#if defined(__GNUC__) || defined(__clang__)
#define VELCVX_RT_DATA __attribute__((section("RT_DATA")))
#else
#define VELCVX_RT_DATA
#endif

namespace velcvx::apo {

inline constexpr size_t kRegStringUnits = 256;  // szFriendlyName, szCopyrightInfo

// Copies `source` into `dest` (kRegStringUnits units), truncating it to 255
// units and always terminating it; the rest of `dest` is zero.
constexpr void copyRegString(WCHAR (&dest)[kRegStringUnits], const WCHAR* source) noexcept {
  size_t i = 0;
  if (source != nullptr) {
    for (; i + 1 < kRegStringUnits && source[i] != 0; ++i) dest[i] = source[i];
  }
  for (; i < kRegStringUnits; ++i) dest[i] = 0;
}

// Bytes of a record with `interfaceCount` interfaces (1092 for one).
constexpr size_t regPropertiesBytes(UINT32 interfaceCount) noexcept {
  return sizeof(APO_REG_PROPERTIES) + (interfaceCount > 0 ? interfaceCount - 1 : 0) * sizeof(IID);
}

// The process's registration record: VelCvxAPO, in place and with matching
// channels, rate and sample size (flags 15), one input and one output
// connection, any number of instances, one interface (IVelCvxAPO). Filled
// before any export can be called, never changed. In "RT_DATA".
extern const APO_REG_PROPERTIES registrationProperties;

// The records DllRegisterServer registers, in order.
extern const APO_REG_PROPERTIES* const kModuleRecords[];
extern const size_t kModuleRecordCount;

}  // namespace velcvx::apo
