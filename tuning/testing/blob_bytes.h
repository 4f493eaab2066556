// The bytes of a coefficient blob as a test writes them, field by field at
// the layout's offsets, for the tests of every reader of a blob.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tuning_test {

// The bytes of a "ClarivoxData" value, little-endian.
class BlobBytes {
 public:
  explicit BlobBytes(std::size_t size = kBlobBytes) : bytes_(size, 0) {}

  // A valid blob: the built-in coefficients (as floats) with the two
  // sections swapped when `swapSections` is set, so that it filters
  // differently from the built-in set.
  static BlobBytes fromFactorySet(bool swapSections, float inputGainDb, float outputGainDb,
                                  int32_t ceiling, int32_t slope) {
    BlobBytes blob;
    blob.setFloat(kBlobInputGainOffset, inputGainDb);
    blob.setFloat(kBlobOutputGainOffset, outputGainDb);
    blob.setInt(kBlobBoostCeilingOffset, ceiling);
    blob.setInt(kBlobSlopeSelectOffset, slope);
    const int32_t* tables[5] = {factorySet.b0, factorySet.b1, factorySet.b2, factorySet.negA1,
                                factorySet.negA2};
    for (std::size_t t = 0; t < 5; ++t) {
      for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
        std::size_t source = j;
        if (swapSections) source = (j + kBoostColumns) % kBlobTableEntries;
        blob.setElement(t, j, static_cast<float>(tables[t][source]) / 268435456.0f);
      }
    }
    return blob;
  }

  void setFloat(std::size_t offset, float value) { setWord(offset, std::bit_cast<uint32_t>(value)); }
  void setInt(std::size_t offset, int32_t value) { setWord(offset, std::bit_cast<uint32_t>(value)); }
  // Element j (0..801) of table t (0 b0, 1 b1, 2 b2, 3 -a1, 4 -a2).
  void setElement(std::size_t table, std::size_t j, float value) {
    setFloat(kBlobB0Offset + table * kBlobTableBytes + 4 * j, value);
  }
  void setWord(std::size_t offset, uint32_t word) {
    for (std::size_t i = 0; i < 4; ++i) bytes_.at(offset + i) = static_cast<unsigned char>(word >> (8 * i));
  }

  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace velcvx::tuning_test
