// The filter-bank coefficient set: four header words and five Q28 tables,
// section-major (the value for section s, column c is element s * 401 + c).
// Column c holds the coefficients for boost step 400 - c.
//
// The design provides for 40 sections, but the stage runs a fixed count of
// two and sections 2 to 39 are zero in every set and never read. A set
// therefore stores only the two sections in use: 802 entries per table, the
// same layout and order as the five tables of the registry coefficient blob,
// so element j of a blob table is element j here. This keeps each engine's
// own loadedSet at 16 KiB instead of 313 KiB.
#pragma once

#include <cstdint>

namespace velcvx {

inline constexpr int kMaxSections = 40;    // sections the design provides for
inline constexpr int kSectionCount = 2;    // sections in use, and stored
inline constexpr int kBoostColumns = 401;  // boost steps 400 .. 0
inline constexpr int kTableEntries = kSectionCount * kBoostColumns;  // stored per table

struct CoefficientSet {
  int32_t defaultInputGain;   // Q12
  int32_t defaultOutputGain;  // Q12
  int32_t defaultCeiling;     // whole dB; used when word 1 is above 20
  int32_t slopeSelect;        // chooses the boost-law slope
  int32_t b0[kTableEntries];     // Q28
  int32_t b1[kTableEntries];     // Q28
  int32_t b2[kTableEntries];     // Q28
  int32_t negA1[kTableEntries];  // -a1, Q28
  int32_t negA2[kTableEntries];  // -a2, Q28
};

}  // namespace velcvx
