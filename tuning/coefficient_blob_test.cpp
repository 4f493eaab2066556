// The coefficient blob parser on its own: layout, conversions, and what makes
// a blob bad.
#include "tuning/coefficient_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>

#include "tuning/testing/blob_bytes.h"

namespace velcvx {
namespace {

using tuning_test::BlobBytes;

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
  constexpr Case kCases[] = {
      {16055, BlobError::kWrongSize}, {16056, BlobError::kNone}, {16057, BlobError::kWrongSize},
      {0, BlobError::kWrongSize},     {16, BlobError::kWrongSize},
  };
  auto blob = std::make_unique<CoefficientBlob>();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(parse(BlobBytes(c.size), *blob), c.expected);
  }
  EXPECT_EQ(parseCoefficientBlob(nullptr, kBlobBytes, *blob), BlobError::kWrongSize);
}

// Every element lands where the layout puts it: element j of table t holds
// (t * 1000 + j) * 2^-20, whose Q28 value is exactly (t * 1000 + j) * 256.
TEST(CoefficientBlobTest, EveryTableElementLandsInPlace) {
  BlobBytes bytes;
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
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
  // (In b0 and b2: most of these values as -a1 or -a2 would make the
  // column's filter unstable, which the stability table below covers.)
  BlobBytes bytes;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    bytes.setElement(0, i, kCases[i].x);
    bytes.setElement(2, kBlobTableEntries - 1 - i, kCases[i].x);
  }
  auto blob = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].x);
    EXPECT_EQ(blob->b0[i], kCases[i].q28);
    EXPECT_EQ(blob->b2[kBlobTableEntries - 1 - i], kCases[i].q28);
  }
}

TEST(CoefficientBlobTest, HeaderConvertsGainsToTruncatedTenthsAndCopiesWords) {
  struct Case {
    float inputGainDb, outputGainDb;
    int32_t ceiling, slope;
    int32_t inputGain, outputGain;
  };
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
  const float kBad[] = {kNaN, kInf, -kInf, 8.0f, -8.0f, 1.0e9f, -std::nextafter(8.0f, 9.0f)};
  struct Place {
    std::size_t table, element;
  };
  constexpr Place kPlaces[] = {{0, 0}, {2, 401}, {4, kBlobTableEntries - 1}};
  auto blob = std::make_unique<CoefficientBlob>();
  for (const float value : kBad) {
    for (const Place& place : kPlaces) {
      SCOPED_TRACE(testing::Message() << value << " at table " << place.table << " element " << place.element);
      BlobBytes bytes;
      bytes.setElement(place.table, place.element, value);
      EXPECT_EQ(parse(bytes, *blob), BlobError::kBadCoefficient);
    }
  }
  // The largest magnitudes below 8.0 are good.
  BlobBytes bytes;
  bytes.setElement(1, 5, std::nextafter(8.0f, 0.0f));
  bytes.setElement(2, 6, -std::nextafter(8.0f, 0.0f));
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  EXPECT_EQ(blob->b1[5], 2147483520);
  EXPECT_EQ(blob->b2[6], -2147483520);
}

TEST(CoefficientBlobTest, GainsThatAreNotFiniteOrOverflowAreBad) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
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
  bytes.setFloat(kBlobInputGainOffset, -214748364.8f);
  ASSERT_EQ(parse(bytes, *blob), BlobError::kNone);
  EXPECT_EQ(blob->inputGain, -2147483647 - 1);
}

// The largest pole modulus of z^2 + a1 z + a2, from its roots in double
// precision (an oracle apart from the product's inequalities).
double largestPoleModulus(int32_t negA1Q28, int32_t negA2Q28) {
  const double a1 = -static_cast<double>(negA1Q28) / 268435456.0;
  const double a2 = -static_cast<double>(negA2Q28) / 268435456.0;
  const std::complex<double> root = std::sqrt(std::complex<double>(a1 * a1 - 4.0 * a2, 0.0));
  return std::max(std::abs((-a1 + root) / 2.0), std::abs((-a1 - root) / 2.0));
}

// Columns whose filter has a pole on or outside the unit circle make the blob
// bad, wherever they sit; columns just inside it are good. Poles from the
// roots computed in double precision.
TEST(CoefficientBlobTest, ColumnsWithPolesOnOrOutsideTheUnitCircleAreBad) {
  constexpr int32_t kOne = 268435456;  // 1.0 in Q28
  struct Case {
    const char* what;
    int32_t negA1, negA2;  // Q28
    bool stable;
  };
  const Case kCases[] = {
      {"-a1 1.9, -a2 0.5 (a tuning that played noise)", 510027366, 134217728, false},
      {"double pole at z = 1", 2 * kOne, -kOne, false},
      {"poles on the circle: a2 = 1", 0, -kOne, false},
      {"poles just inside: a2 = 1 - 2^-28", 0, -kOne + 1, true},
      {"real pole at z = 1: a1 = -1, a2 = 0", kOne, 0, false},
      {"real pole just inside z = 1", kOne - 1, 0, true},
      {"real pole at z = -1: a1 = 1, a2 = 0", -kOne, 0, false},
      {"real pole just inside z = -1", -kOne + 1, 0, true},
      {"poles at +-1: a2 = -1", 0, kOne, false},
      {"poles just inside +-1", 0, kOne - 1, true},
      {"a resonance at radius 0.999, 0.05 rad", 535663763, -267898854, true},
      {"a resonance at radius 1.001, 0.05 rad", 536736163, -268972595, false},
      {"no feedback", 0, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const double modulus = largestPoleModulus(c.negA1, c.negA2);
    ASSERT_EQ(modulus < 1.0, c.stable) << "the case's own expectation disagrees with its roots: " << modulus;
    EXPECT_EQ(biquadPolesInsideUnitCircleQ28(c.negA1, c.negA2), c.stable);
    // In the blob: section 0 column 0, and section 1 column 400, of the
    // built-in tables (where a float holds the words exactly).
    if (static_cast<int32_t>(static_cast<float>(c.negA1)) != c.negA1 ||
        static_cast<int32_t>(static_cast<float>(c.negA2)) != c.negA2) {
      continue;
    }
    for (const std::size_t element : {std::size_t{0}, kBlobTableEntries - 1}) {
      SCOPED_TRACE(element);
      BlobBytes bytes = BlobBytes::fromFactorySet(false, 0.0f, 0.0f, 14, 500);
      bytes.setElement(3, element, static_cast<float>(c.negA1) / 268435456.0f);
      bytes.setElement(4, element, static_cast<float>(c.negA2) / 268435456.0f);
      auto blob = std::make_unique<CoefficientBlob>();
      EXPECT_EQ(parse(bytes, *blob), c.stable ? BlobError::kNone : BlobError::kUnstableFilter);
    }
  }
}

// The whole issue's tuning: every -a1 1.9 and every -a2 0.5.
TEST(CoefficientBlobTest, ATuningUnstableInEveryColumnIsBad) {
  BlobBytes bytes = BlobBytes::fromFactorySet(false, 0.0f, 0.0f, 14, 500);
  for (std::size_t j = 0; j < kBlobTableEntries; ++j) {
    bytes.setElement(3, j, 1.9f);
    bytes.setElement(4, j, 0.5f);
  }
  auto blob = std::make_unique<CoefficientBlob>();
  EXPECT_EQ(parse(bytes, *blob), BlobError::kUnstableFilter);
  // The built-in set itself is stable in every column.
  EXPECT_EQ(parse(BlobBytes::fromFactorySet(false, 0.0f, 0.0f, 14, 500), *blob), BlobError::kNone);
  EXPECT_EQ(firstUnstableEntry(blob->negA1, blob->negA2), -1);
}

// The rule against the roots over a grid of Q28 words around the stability
// triangle (-a2 from -1.25 to 1.25, -a1 from -2.5 to 2.5); points whose
// largest pole is within 1e-9 of the circle are left to the table above.
TEST(CoefficientBlobTest, StabilityRuleAgreesWithTheRootsOverAGrid) {
  int checked = 0;
  for (int i = -250; i <= 250; ++i) {
    for (int k = -125; k <= 125; ++k) {
      // Odd steps so that the grid also lands off the exact boundary lines.
      const auto negA1 = static_cast<int32_t>(static_cast<int64_t>(i) * 2684355 + i % 7);
      const auto negA2 = static_cast<int32_t>(static_cast<int64_t>(k) * 2684355 - k % 5);
      const double modulus = largestPoleModulus(negA1, negA2);
      if (std::fabs(modulus - 1.0) < 1e-9) continue;
      ASSERT_EQ(biquadPolesInsideUnitCircleQ28(negA1, negA2), modulus < 1.0)
          << "-a1 " << negA1 << ", -a2 " << negA2 << ": largest pole " << modulus;
      ++checked;
    }
  }
  EXPECT_GT(checked, 120000);
}

}  // namespace
}  // namespace velcvx
