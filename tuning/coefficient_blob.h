// The one layout and reader of the "ClarivoxData" registry value (the
// tuning library's codec; tuning/blob_model.h keeps the floats as stored): a
// 16056-byte little-endian record of two
// gains (float dB), a boost ceiling and a slope selector (int32), and five
// float coefficient tables of 802 entries (sections 0 and 1, 401 columns
// each, section-major): b0, b1, b2, -a1, -a2.
//
// parseCoefficientBlob is a pure function of the bytes (no registry, no
// engine), so it can be driven directly by tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"

namespace velcvx {

inline constexpr std::size_t kBlobTableEntries = 2 * kBoostColumns;  // 802
inline constexpr std::size_t kBlobHeaderBytes = 16;
inline constexpr std::size_t kBlobTableBytes = kBlobTableEntries * 4;              // 3208
inline constexpr std::size_t kBlobBytes = kBlobHeaderBytes + 5 * kBlobTableBytes;  // 16056

// Byte offsets of the fields.
inline constexpr std::size_t kBlobInputGainOffset = 0;
inline constexpr std::size_t kBlobOutputGainOffset = 4;
inline constexpr std::size_t kBlobBoostCeilingOffset = 8;
inline constexpr std::size_t kBlobSlopeSelectOffset = 12;
inline constexpr std::size_t kBlobB0Offset = 16;
inline constexpr std::size_t kBlobB1Offset = kBlobB0Offset + kBlobTableBytes;
inline constexpr std::size_t kBlobB2Offset = kBlobB1Offset + kBlobTableBytes;
inline constexpr std::size_t kBlobNegA1Offset = kBlobB2Offset + kBlobTableBytes;
inline constexpr std::size_t kBlobNegA2Offset = kBlobNegA1Offset + kBlobTableBytes;

// Largest magnitude (exclusive) a coefficient may have: 8.0 * 2^28 = 2^31 is
// the first value Q28 in 32 bits cannot hold.
inline constexpr float kCoefficientLimit = 8.0f;

// A parsed blob, converted to what the engine takes.
struct CoefficientBlob {
  int32_t inputGain;      // section 2 word 2, tenths of a dB
  int32_t outputGain;     // section 2 word 3, tenths of a dB
  int32_t boostCeilingDb; // section 2 word 1, whole dB
  int32_t slopeSelect;    // loadedSet.slopeSelect
  // Elements 0..801 of loadedSet's tables (section 0 then section 1), Q28.
  int32_t b0[kBlobTableEntries];
  int32_t b1[kBlobTableEntries];
  int32_t b2[kBlobTableEntries];
  int32_t negA1[kBlobTableEntries];
  int32_t negA2[kBlobTableEntries];
};

enum class BlobError {
  kNone,
  kWrongSize,        // not exactly kBlobBytes
  kBadGain,          // a header gain not finite, or x10 outside int32
  kBadCoefficient,   // a table value not finite, or of magnitude 8.0 or more
  kUnstableFilter,   // a column whose poles are not strictly inside the unit circle
};

// Whether the biquad the filter bank runs with the feedback words negA1Q28
// (-a1) and negA2Q28 (-a2), denominator z^2 + a1 z + a2, has both poles
// strictly inside the unit circle. Jury's test for a second-order
// polynomial asks D(1) > 0, D(-1) > 0 and |a2| < 1, that is
//   1 + a1 + a2 > 0,  1 - a1 + a2 > 0,  |a2| < 1
// or |a1| < 1 + a2 with |a2| < 1. Evaluated exactly on the Q28 words (the
// values the filters run, not the floats they came from), in 64 bits:
//   |negA2| < 2^28  and  |negA1| < 2^28 - negA2.
// A pole on the circle (equality) is refused: such a filter never decays.
constexpr bool biquadPolesInsideUnitCircleQ28(int32_t negA1Q28, int32_t negA2Q28) noexcept {
  constexpr int64_t kOneQ28 = int64_t{1} << 28;
  const int64_t negA1 = negA1Q28;
  const int64_t negA2 = negA2Q28;
  const int64_t magnitudeA1 = negA1 < 0 ? -negA1 : negA1;
  return negA2 > -kOneQ28 && negA2 < kOneQ28 && magnitudeA1 < kOneQ28 - negA2;
}

// The first table element (section * 401 + column) whose biquad fails
// biquadPolesInsideUnitCircleQ28, or -1 when every column of both sections
// is stable.
int firstUnstableEntry(const int32_t (&negA1Q28)[kBlobTableEntries],
                       const int32_t (&negA2Q28)[kBlobTableEntries]) noexcept;

// True when gainDb x 10 (single precision) is finite and its truncation fits
// in int32: the gains gainDbToTenthsTruncated is defined for.
bool gainConvertible(float gainDb) noexcept;

// Gain conversion: x * 10 in single precision, truncated toward zero.
// Defined when the product is finite and fits in int32.
int32_t gainDbToTenthsTruncated(float gainDb) noexcept;

// Parses `size` bytes at `bytes` into `out`: table values through
// fixed::floatToQ28, gains through gainDbToTenthsTruncated, the two int32
// words unchanged. Returns kNone and fills `out` completely, or an error and
// leaves `out` unspecified (except for kUnstableFilter: then `out` is filled,
// so that firstUnstableEntry can name the offender). A value that is not a
// finite number, a coefficient of magnitude 8.0 or more (beyond Q28 in 32
// bits), a gain whose tenths do not fit in 32 bits and a column (of either
// section, at any of the 401 boost steps) whose converted feedback words put
// a pole on or outside the unit circle are errors. Runs where the settings
// are read (an object's initialisation, the watcher's thread), never on the
// real-time thread: about 800 column checks.
BlobError parseCoefficientBlob(const void* bytes, std::size_t size, CoefficientBlob& out) noexcept;

// Puts a parsed blob where the engine reads it: its slope selector and
// elements 0..801 of its five tables into `set` (the rest of `set` is kept),
// and its ceiling and two gains into words 1..3 of the equaliser's section
// (the other words and the extra fields are kept).
void applyCoefficientBlob(const CoefficientBlob& blob, CoefficientSet& set,
                          StageConfig& equaliser) noexcept;

}  // namespace velcvx
