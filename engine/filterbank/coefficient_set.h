// The filter-bank coefficient set: four header words and five Q28 tables of
// 40 sections x 401 columns, section-major (element s * 401 + c).
#pragma once

#include <cstdint>

namespace velcvx {

inline constexpr int kMaxSections = 40;
inline constexpr int kBoostColumns = 401;
inline constexpr int kTableEntries = kMaxSections * kBoostColumns;

struct CoefficientSet {
  int32_t defaultInputGain;   // Q12
  int32_t defaultOutputGain;  // Q12
  int32_t defaultCeiling;     // whole dB
  int32_t slopeSelect;
  int32_t b0[kTableEntries];  // Q28
  int32_t b1[kTableEntries];  // Q28
  int32_t b2[kTableEntries];  // Q28
  int32_t negA1[kTableEntries];  // -a1, Q28
  int32_t negA2[kTableEntries];  // -a2, Q28
};

}  // namespace velcvx
