#include "engine/filterbank/builtin_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/testing/generated_source_check.h"
#include "engine/testing/sha256_for_tests.h"
#include "engine/core/engine_config.h"
#include "engine/core/fixed_point.h"

namespace velcvx {
namespace {

std::string fingerprint(const std::vector<int32_t>& values) {
  testing::Sha256 sha;
  sha.updateLittleEndian(values.data(), values.size());
  return sha.hexDigest().substr(0, 16);
}

const int32_t* tableOf(const CoefficientSet& set, int table) {
  const int32_t* tables[] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
  return tables[table];
}

int32_t at(const int32_t* table, int section, int column) {
  return table[section * kBoostColumns + column];
}

TEST(Sha256ForTestsTest, KnownDigests) {
  // FIPS 180-2 examples.
  testing::Sha256 empty;
  EXPECT_EQ(empty.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing::Sha256 abc;
  abc.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(abc.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  testing::Sha256 longer;
  longer.update(reinterpret_cast<const uint8_t*>(twoBlocks.data()), twoBlocks.size());
  EXPECT_EQ(longer.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The checked-in tables are exactly what the generator writes.
TEST(BuiltinTablesTest, GeneratorReproducesCheckedInSource) {
  testing::expectGeneratorReproduces(VELCVX_TABLE_GENERATOR, VELCVX_BUILTIN_TABLES_SOURCE,
                                     "builtin_tables_generated.cpp",
                                     "regenerate with the target regenerate_filterbank_tables");
}

// Fingerprints of the tables as little-endian int32 (first 16 hex digits of
// SHA-256). The coefficient fingerprint covers the five tables in the order
// b0, b1, b2, -a1, -a2, each as the full 40 x 401 design with the unused
// sections 2 to 39 zero.
TEST(BuiltinTablesTest, Fingerprints) {
  EXPECT_EQ(fingerprint(std::vector<int32_t>(std::begin(gainTable), std::end(gainTable))),
            "f98e8543cb24a84b");
  std::vector<int32_t> design;
  for (int table = 0; table < 5; ++table) {
    const int32_t* values = tableOf(factorySet, table);
    design.insert(design.end(), values, values + kTableEntries);
    design.insert(design.end(), (kMaxSections - kSectionCount) * kBoostColumns, 0);
  }
  ASSERT_EQ(design.size(), size_t{5} * 40 * 401);
  EXPECT_EQ(fingerprint(design), "a4ceec98eb10a50c");
}

TEST(BuiltinTablesTest, TellingRows) {
  struct Row {
    int section, column;
    int32_t b0, b1, b2, negA1, negA2;
  };
  static constexpr Row kRows[] = {
      {0, 0, 283666912, -525071040, 242985216, 525071040, -258216672},
      {0, 400, 268435456, -515309120, 248425376, 515309120, -248425376},
      {1, 0, 386695584, -474524384, 120283408, 474524384, -238543520},
      {1, 400, 268435456, -427290688, 188079344, 427290688, -188079344},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(::testing::Message() << "section " << row.section << " column " << row.column);
    EXPECT_EQ(at(factorySet.b0, row.section, row.column), row.b0);
    EXPECT_EQ(at(factorySet.b1, row.section, row.column), row.b1);
    EXPECT_EQ(at(factorySet.b2, row.section, row.column), row.b2);
    EXPECT_EQ(at(factorySet.negA1, row.section, row.column), row.negA1);
    EXPECT_EQ(at(factorySet.negA2, row.section, row.column), row.negA2);
  }
}

// Columns 0 to 20 carry the full gain; the gain falls from column 21 on, and
// column 400 is the identity (b0 = 1, b1 = a1, b2 = a2).
TEST(BuiltinTablesTest, ColumnShape) {
  for (int section = 0; section < kSectionCount; ++section) {
    SCOPED_TRACE(section);
    for (int table = 0; table < 5; ++table) {
      for (int column = 1; column <= 20; ++column) {
        EXPECT_EQ(at(tableOf(factorySet, table), section, column),
                  at(tableOf(factorySet, table), section, 0));
      }
    }
    for (int column = 21; column <= 400; ++column) {
      EXPECT_LT(at(factorySet.b0, section, column), at(factorySet.b0, section, column - 1));
    }
    EXPECT_EQ(at(factorySet.b0, section, 400), fixed::kUnityQ28);
    EXPECT_EQ(at(factorySet.b1, section, 400), -at(factorySet.negA1, section, 400));
    EXPECT_EQ(at(factorySet.b2, section, 400), -at(factorySet.negA2, section, 400));
  }
}

TEST(BuiltinTablesTest, HeaderWordsAndGainTable) {
  EXPECT_EQ(gainTable[0], 409);
  EXPECT_EQ(gainTable[200], 4096);
  EXPECT_EQ(gainTable[400], 40960);
  for (int k = 1; k < kGainTableSize; ++k) EXPECT_GT(gainTable[k], gainTable[k - 1]) << k;
  EXPECT_EQ(factorySet.defaultInputGain, 515);
  EXPECT_EQ(factorySet.defaultInputGain, gainTable[200 - 180]);  // -18 dB
  EXPECT_EQ(factorySet.defaultOutputGain, 25844);
  EXPECT_EQ(factorySet.defaultOutputGain, gainTable[200 + 160]);  // +16 dB
  EXPECT_EQ(factorySet.defaultCeiling, 14);
  EXPECT_EQ(factorySet.slopeSelect, 500);
}

// The equaliser's default words are the built-in set's own header defaults
// behind coefficient source 1 (the settings store writes them from the set).
TEST(BuiltinTablesTest, DefaultEqualiserWordsAreTheSetsDefaults) {
  EXPECT_EQ(kDefaultEqualiserWords[kWordCoefficientSource], 1);
  EXPECT_EQ(kDefaultEqualiserWords[kWordBoostCeilingDb], factorySet.defaultCeiling);
  EXPECT_EQ(kDefaultEqualiserWords[kWordInputGain], factorySet.defaultInputGain);
  EXPECT_EQ(kDefaultEqualiserWords[kWordOutputGain], factorySet.defaultOutputGain);
}

// The Q28 rule of stored blobs and the built-in sets: x * 2^28 in single
// precision, +-0.5 added in single precision, truncated toward zero.
TEST(FloatToQ28Test, RoundingRule) {
  struct Case {
    float x;
    int32_t q28;
  };
  static constexpr Case kCases[] = {
      {1.0f, 268435456},
      {-1.5f, -402653184},
      {0.0f, 0},
      {-0.0f, 0},
      {0x1p-29f, 1},    // 0.5 + 0.5 = 1
      {-0x1p-29f, -1},  // -0.5 - 0.5 = -1
      {0x1.8p-29f, 1},  // 0.75 + 0.5 = 1.25 -> 1
      // Between 2^23 and 2^24 (|x| from 1/32 to 1/16) the added 0.5 is a tie
      // in single precision: odd products round up by one, even ones stay.
      {0x1p-5f + 0x1p-28f, 8388610},
      {0x1p-5f + 0x2p-28f, 8388610},
      {-(0x1p-5f + 0x1p-28f), -8388610},
      {0x1p-5f + 0x3p-28f, 8388612},
      // Below 2^23 the sum is exact and the rule rounds half away from zero.
      {0x1p-6f + 0x1p-28f, 4194305},
      {0x1p-6f + 0x1.8p-28f, 4194306},
      // From 2^24 on the 0.5 is lost: the product is taken as it is.
      {0x1p-4f + 0x2p-28f, 16777218},
      {7.9999995f, 2147483520},
      {-8.0f, -2147483647 - 1},
      // Outside the rule's domain (blobs holding these are rejected before
      // conversion) the helper still gives a defined value.
      {8.0f, 2147483647},
      {std::numeric_limits<float>::infinity(), 2147483647},
      {-std::numeric_limits<float>::infinity(), -2147483647 - 1},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(fixed::floatToQ28(c.x), c.q28);
  }
}

}  // namespace
}  // namespace velcvx
