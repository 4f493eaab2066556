// Status values of the engine's entry points and its stage setups.
#pragma once

#include <cstdint>

namespace velcvx {

inline constexpr int32_t kStatusOk = 0;
// A refused call or configuration (0xFFFF0000). A stage setup also uses it to
// report that it fell back to a default; nobody acts on that report.
inline constexpr int32_t kStatusUnsupported = -65536;

}  // namespace velcvx
