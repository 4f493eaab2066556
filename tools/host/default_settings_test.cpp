// The embedded default settings: the blob of the built-in coefficient set
// gives the effect exactly the built-in tables and the default words.
#include "tools/host/default_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/filterbank/builtin_tables.h"
#include "engine/testing/sha256_for_tests.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tools {
namespace {

TEST(BuiltinBlob, ParsesBackToTheBuiltinSetAndTheDefaultWords) {
  const std::vector<uint8_t> blob = builtinCoefficientBlob();
  ASSERT_EQ(blob.size(), kBlobBytes);
  auto parsed = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parseCoefficientBlob(blob.data(), blob.size(), *parsed), BlobError::kNone);

  // The words of the effect's default configuration (words 1 to 3 of the
  // filter bank's section) and the set's own slope selector.
  EXPECT_EQ(parsed->boostCeilingDb, 14);
  EXPECT_EQ(parsed->inputGain, 515);
  EXPECT_EQ(parsed->outputGain, 25844);
  EXPECT_EQ(parsed->slopeSelect, 500);
  EXPECT_EQ(parsed->slopeSelect, factorySet.slopeSelect);

  struct Table {
    const char* name;
    const int32_t* fromBlob;
    const int32_t* builtin;
  };
  const Table tables[] = {
      {"b0", parsed->b0, factorySet.b0},       {"b1", parsed->b1, factorySet.b1},
      {"b2", parsed->b2, factorySet.b2},       {"-a1", parsed->negA1, factorySet.negA1},
      {"-a2", parsed->negA2, factorySet.negA2},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    for (int j = 0; j < kTableEntries; ++j) {
      if (t.fromBlob[j] != t.builtin[j]) {
        ADD_FAILURE() << "element " << j << ": " << t.fromBlob[j] << " instead of " << t.builtin[j];
        break;
      }
    }
  }
}

// The layout, read independently of the parser: little-endian fields at
// their offsets; the telling values of the built-in set (section 0 column 0,
// section 1 column 400) as the floats they came from.
TEST(BuiltinBlob, FieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> blob = builtinCoefficientBlob();
  auto word = [&](size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{blob[offset + i]} << (8 * i);
    return v;
  };
  auto number = [&](size_t offset) {
    const uint32_t bits = word(offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  EXPECT_EQ(number(kBlobInputGainOffset), 51.5f);
  EXPECT_EQ(number(kBlobOutputGainOffset), 2584.45f);
  EXPECT_EQ(word(kBlobBoostCeilingOffset), 14u);
  EXPECT_EQ(word(kBlobSlopeSelectOffset), 500u);
  EXPECT_EQ(number(kBlobB0Offset) * 268435456.0f, 283666912.0f);             // section 0, column 0
  EXPECT_EQ(number(kBlobB1Offset + 4 * 801) * 268435456.0f, -427290688.0f);  // section 1, column 400
  EXPECT_EQ(number(kBlobNegA2Offset + 4 * 401) * 268435456.0f, -238543520.0f);  // section 1, column 0
}

// The store `cvx process` makes holds exactly these bytes: a change to the
// encoding or to a header float (2584.45 and 2584.4 dB give the same word by
// different bits) shows here even when the words stay the same.
TEST(BuiltinBlob, BytesAreFixed) {
  const std::vector<uint8_t> blob = builtinCoefficientBlob();
  velcvx::testing::Sha256 sha;
  sha.update(blob.data(), blob.size());
  EXPECT_EQ(sha.hexDigest(), "4c9285c89f2da3bbf15ba58370e57e383152f326472b979ec67d03c3fe6b40f1");
}

}  // namespace
}  // namespace velcvx::tools
