// The "ClarivoxData" registry value: a 16056-byte little-endian record of two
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
};

// Gain conversion: x * 10 in single precision, truncated toward zero.
// Defined when the product is finite and fits in int32.
int32_t gainDbToTenthsTruncated(float gainDb) noexcept;

// Parses `size` bytes at `bytes` into `out`: table values through
// fixed::floatToQ28, gains through gainDbToTenthsTruncated, the two int32
// words unchanged. Returns kNone and fills `out` completely, or an error and
// leaves `out` unspecified. A value that is not a
// finite number, a coefficient of magnitude 8.0 or more (beyond Q28 in 32
// bits) and a gain whose tenths do not fit in 32 bits are errors.
BlobError parseCoefficientBlob(const void* bytes, std::size_t size, CoefficientBlob& out) noexcept;

// Puts a parsed blob where the engine reads it: its slope selector and
// elements 0..801 of its five tables into `set` (the rest of `set` is kept),
// and its ceiling and two gains into words 1..3 of the equaliser's section
// (the other words and the extra fields are kept).
void applyCoefficientBlob(const CoefficientBlob& blob, CoefficientSet& set,
                          StageConfig& equaliser) noexcept;

}  // namespace velcvx
