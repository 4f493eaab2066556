// The coefficient blob parser on its own: layout, conversions, and what makes
// a blob bad.
#include "settings/coefficient_blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "settings/testing/settings_test_support.h"

namespace velcvx {
namespace {

using settings_test::BlobBytes;

// The index follows the order in which the tables are stored: b0, b1, b2, -a1, -a2. `t` must be 0
// to 4, as nothing checks it, and the pointer returned is into `blob`, valid only while `blob`
// lives.
const int32_t* tableOf(const CoefficientBlob& blob, std::size_t t) {
  const int32_t* tables[5] = {blob.b0, blob.b1, blob.b2, blob.negA1, blob.negA2};
  return tables[t];
}

BlobError parse(const BlobBytes& bytes, CoefficientBlob& out) {
  return parseCoefficientBlob(bytes.bytes().data(), bytes.bytes().size(), out);
}

TEST(CoefficientBlobTest, OnlyTheExactSizeIsAccepted) {
  struct Case {
    std::size_t size;
    BlobError expected;
  };
  // The one good size is 16 + 5 * 3208 = 16056. Its neighbours catch a loose comparison, and 16 is
  // a complete header with no tables.
  constexpr Case kCases[] = {
      {16055, BlobError::kWrongSize}, {16056, BlobError::kNone}, {16057, BlobError::kWrongSize},
      {0, BlobError::kWrongSize},     {16, BlobError::kWrongSize},
  };
  // The struct is about 16 KB, so it goes on the heap. Reusing it across cases is fine: an error
  // leaves its contents unspecified, and only the return code is checked here.
  auto blob = std::make_unique<CoefficientBlob>();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(parse(BlobBytes(c.size), *blob), c.expected);
  }
  // A null pointer is reported as a wrong size even when the size given is right. This calls the
  // parser directly because parse() passes the buffer's own pointer and size.
  EXPECT_EQ(parseCoefficientBlob(nullptr, kBlobBytes, *blob), BlobError::kWrongSize);
}

// Every element lands where the layout puts it: element j of table t holds
// (t * 1000 + j) * 2^-20, whose Q28 value is exactly (t * 1000 + j) * 256.
TEST(CoefficientBlobTest, EveryTableElementLandsInPlace) {
  BlobBytes bytes;
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
      // Table numbers step by 1000, more than the 802 entries, so no two elements share a value
      // and a swapped table or shifted index shows. The largest numerator, 4801, is exact in a
      // float: table 2 element 401 holds 2401 * 2^-20 and must read 2401 * 256 = 614656.
      bytes.setElement(t, j, std::ldexp(static_cast<float>(t * 1000 + j), -20));
    }
  }
  auto blob = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  for (std::size_t t = 0; t < 5; ++t) {
    SCOPED_TRACE(t);
    for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
      ASSERT_EQ(tableOf(*blob, t)[j], static_cast<int32_t>((t * 1000 + j) * 256)) << "element " << j;
    }
  }
}

// The Q28 rule: x * 2^28 in single precision, +0.5 (x >= 0) or -0.5, then
// truncation toward zero.
TEST(CoefficientBlobTest, TableValuesConvertToQ28RoundingHalfAwayFromZero) {
  struct Case {
    float x;
    int32_t q28;
  };
  const Case kCases[] = {
      {0.5f, 134217728},
      {-0.5f, -134217728},
      {0x1p-29f, 1},      // half a Q28 step rounds up
      {-0x1p-29f, -1},    // and down for negatives
      {0x1p-30f, 0},      // a quarter step rounds to 0
      {1.0f, 268435456},
      {-1.5f, -402653184},
      {0.0f, 0},
      {-0.0f, 0},
      {7.99f, static_cast<int32_t>(static_cast<double>(7.99f) * 268435456.0)},
      {-7.99f, static_cast<int32_t>(static_cast<double>(-7.99f) * 268435456.0)},
  };
  BlobBytes bytes;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    bytes.setElement(0, i, kCases[i].x);
    // The same values run backwards from the end of the last table, entry 801 down, so the first
    // and last tables are both checked.
    bytes.setElement(4, kBlobTableEntries - 1 - i, kCases[i].x);
  }
  auto blob = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].x);
    EXPECT_EQ(blob->b0[i], kCases[i].q28);
    EXPECT_EQ(blob->negA2[kBlobTableEntries - 1 - i], kCases[i].q28);
  }
}

TEST(CoefficientBlobTest, HeaderConvertsGainsToTruncatedTenthsAndCopiesWords) {
  struct Case {
    float inputGainDb, outputGainDb;
    int32_t ceiling, slope;
    int32_t inputGain, outputGain;
  };
  // Truncation shows where rounding would differ: -3.25 dB gives -32.5 and then -32, and -0.09 dB
  // gives -0.9 and then 0. The ceiling and slope words take the int32 extremes because the parser
  // does not limit them.
  constexpr Case kCases[] = {
      {-3.25f, 12.0f, 14, 300, -32, 120},
      {20.0f, 20.05f, 20, 0, 200, 200},
      {-20.05f, -0.09f, -1, -7, -200, 0},
      {2.0e8f, -2.0e8f, 2147483647, -2147483647 - 1, 2000000000, -2000000000},
  };
  auto blob = std::make_unique<CoefficientBlob>();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.inputGainDb);
    BlobBytes bytes;
    bytes.setFloat(kBlobInputGainOffset, c.inputGainDb);
    bytes.setFloat(kBlobOutputGainOffset, c.outputGainDb);
    bytes.setInt(kBlobBoostCeilingOffset, c.ceiling);
    bytes.setInt(kBlobSlopeSelectOffset, c.slope);
    ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
    EXPECT_EQ(blob->inputGain, c.inputGain);
    EXPECT_EQ(blob->outputGain, c.outputGain);
    EXPECT_EQ(blob->boostCeilingDb, c.ceiling);
    EXPECT_EQ(blob->slopeSelect, c.slope);
  }
}

// Values Q28 in 32 bits cannot hold, and values that are not numbers, make
// the blob bad wherever they sit.
TEST(CoefficientBlobTest, NonFiniteOrOutOfRangeCoefficientsAreBad) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The limit is on magnitude, so -8.0 is bad although its Q28 value, -2^31, would fit in an
  // int32.
  const float kBad[] = {kNaN, kInf, -kInf, 8.0f, -8.0f, 1.0e9f, -std::nextafter(8.0f, 9.0f)};
  struct Place {
    std::size_t table, element;
  };
  // The very first element, the first one of section 1 in the middle table, and the very last.
  constexpr Place kPlaces[] = {{0, 0}, {2, 401}, {4, kBlobTableEntries - 1}};
  auto blob = std::make_unique<CoefficientBlob>();
  for (const float value : kBad) {
    for (const Place& place : kPlaces) {
      SCOPED_TRACE(testing::Message() << value << " at table " << place.table << " element " << place.element);
      // A fresh buffer for each trial, or an earlier bad value would still be there and cause the
      // error by itself.
      BlobBytes bytes;
      bytes.setElement(place.table, place.element, value);
      EXPECT_EQ(parse(bytes, *blob), BlobError::kBadCoefficient);
    }
  }
  // The largest magnitudes below 8.0 are good.
  BlobBytes bytes;
  bytes.setElement(1, 5, std::nextafter(8.0f, 0.0f));
  bytes.setElement(3, 6, -std::nextafter(8.0f, 0.0f));
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  // 8 - 2^-21 times 2^28 is 2^31 - 128. Adding 0.5 in single precision does not change it, so it
  // stays within int32.
  EXPECT_EQ(blob->b1[5], 2147483520);
  EXPECT_EQ(blob->negA1[6], -2147483520);
}

TEST(CoefficientBlobTest, GainsThatAreNotFiniteOrOverflowAreBad) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // 214748368 * 10 rounds in single precision to 2^31, one more than an int32 holds.
  const float kBad[] = {kNaN, kInf, -kInf, 3.0e8f, -3.0e8f, 214748368.0f};
  auto blob = std::make_unique<CoefficientBlob>();
  for (const float value : kBad) {
    for (const std::size_t offset : {kBlobInputGainOffset, kBlobOutputGainOffset}) {
      SCOPED_TRACE(testing::Message() << value << " at " << offset);
      BlobBytes bytes;
      bytes.setFloat(offset, value);
      EXPECT_EQ(parse(bytes, *blob), BlobError::kBadGain);
    }
  }
  // -2^31 tenths fits exactly.
  BlobBytes bytes;
  // This literal rounds to -214748368.0f, the same magnitude as the last bad gain above. Its
  // product rounds to -2^31, which fits because the int32 range reaches one further below zero.
  bytes.setFloat(kBlobInputGainOffset, -214748364.8f);
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  EXPECT_EQ(blob->inputGain, -2147483647 - 1);
}

}  // namespace
}  // namespace velcvx
