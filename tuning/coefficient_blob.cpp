/*
 * Turns the raw bytes of a coefficient record into Q28 tables and integer header words, and copies
 * a parsed record into the engine's structures. parseCoefficientBlob checks size, gains,
 * coefficient range and filter stability in that order and returns at the first failure, so each
 * stage can rely on the ones before it. applyCoefficientBlob repeats none of these checks and
 * copies whatever it is given.
 */
#include "tuning/coefficient_blob.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/fixed_point.h"

namespace velcvx {

static_assert(kBlobTableEntries == static_cast<std::size_t>(kTableEntries),
              "a blob table and a loadedSet table hold the same elements");
static_assert(kBlobBytes == 16056);
// The last table starts at 12848 and ends at 12848 + 3208 = 16056, so the single size check in
// parseCoefficientBlob covers every later read.
static_assert(kBlobNegA2Offset + kBlobTableBytes == kBlobBytes);

namespace {

uint32_t readLe32(const unsigned char* p) {
  // Building the word from bytes gives the same value on any host byte order and needs no
  // alignment. Each byte is widened before its shift, since a promoted int shifted by 24 could
  // reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

float readFloat(const unsigned char* p) { return std::bit_cast<float>(readLe32(p)); }
int32_t readInt32(const unsigned char* p) { return std::bit_cast<int32_t>(readLe32(p)); }

bool coefficientConvertible(float x) { return std::isfinite(x) && std::fabs(x) < kCoefficientLimit; }

bool convertTable(const unsigned char* table, int32_t (&out)[kBlobTableEntries]) {
  for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
    const float x = readFloat(table + 4 * j);
    if (!coefficientConvertible(x)) return false;
    out[j] = fixed::floatToQ28(x);
  }
  return true;
}

}  // namespace

int firstUnstableEntry(const int32_t (&negA1Q28)[kBlobTableEntries],
                       const int32_t (&negA2Q28)[kBlobTableEntries]) noexcept {
  for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
    if (!biquadPolesInsideUnitCircleQ28(negA1Q28[j], negA2Q28[j])) return static_cast<int>(j);
  }
  return -1;
}

bool gainConvertible(float gainDb) noexcept {
  const float tenths = gainDb * 10.0f;
  // -2^31 itself is representable; 2^31 is not. NaN fails both comparisons.
  return tenths >= -2147483648.0f && tenths < 2147483648.0f;
}

int32_t gainDbToTenthsTruncated(float gainDb) noexcept {
  // For example, -3.25 dB gives -32.5 and so -32, and -0.09 dB gives 0.
  return static_cast<int32_t>(gainDb * 10.0f);
}

BlobError parseCoefficientBlob(const void* bytes, std::size_t size, CoefficientBlob& out) noexcept {
  if (bytes == nullptr || size != kBlobBytes) return BlobError::kWrongSize;
  const auto* p = static_cast<const unsigned char*>(bytes);

  const float inputGainDb = readFloat(p + kBlobInputGainOffset);
  const float outputGainDb = readFloat(p + kBlobOutputGainOffset);
  // Both gains are checked before either is cast, because converting a float outside int32's range
  // is undefined behaviour.
  if (!gainConvertible(inputGainDb) || !gainConvertible(outputGainDb)) return BlobError::kBadGain;
  out.inputGain = gainDbToTenthsTruncated(inputGainDb);
  out.outputGain = gainDbToTenthsTruncated(outputGainDb);
  out.boostCeilingDb = readInt32(p + kBlobBoostCeilingOffset);
  out.slopeSelect = readInt32(p + kBlobSlopeSelectOffset);

  if (!convertTable(p + kBlobB0Offset, out.b0) || !convertTable(p + kBlobB1Offset, out.b1) ||
      !convertTable(p + kBlobB2Offset, out.b2) || !convertTable(p + kBlobNegA1Offset, out.negA1) ||
      !convertTable(p + kBlobNegA2Offset, out.negA2)) {
    return BlobError::kBadCoefficient;
  }
  // Needs both feedback tables complete, so it runs after every conversion has succeeded.
  if (firstUnstableEntry(out.negA1, out.negA2) >= 0) return BlobError::kUnstableFilter;
  return BlobError::kNone;
}

void applyCoefficientBlob(const CoefficientBlob& blob, CoefficientSet& set,
                          StageConfig& equaliser) noexcept {
  set.slopeSelect = blob.slopeSelect;
  // The size is that of the source array, 802 * 4 = 3208 bytes, which leaves any later elements of
  // the destination alone.
  std::memcpy(set.b0, blob.b0, sizeof blob.b0);
  std::memcpy(set.b1, blob.b1, sizeof blob.b1);
  std::memcpy(set.b2, blob.b2, sizeof blob.b2);
  std::memcpy(set.negA1, blob.negA1, sizeof blob.negA1);
  std::memcpy(set.negA2, blob.negA2, sizeof blob.negA2);
  equaliser.params[kWordBoostCeilingDb] = blob.boostCeilingDb;
  equaliser.params[kWordInputGain] = blob.inputGain;
  equaliser.params[kWordOutputGain] = blob.outputGain;
}

}  // namespace velcvx
