#include "engine/leveler/leveler_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/testing/sha256_for_tests.h"
#include "engine/testing/generated_source_check.h"

namespace velcvx::leveler {
namespace {

template <size_t N>
std::string fingerprint(const std::array<int32_t, N>& table) {
  velcvx::testing::Sha256 sha;
  sha.updateLittleEndian(table.data(), table.size());
  return sha.hexDigest().substr(0, 16);
}

// The fingerprints pin every entry: first 16 hex digits of SHA-256 over the
// entries as little-endian int32.
TEST(LevelerTablesTest, Fingerprints) {
  EXPECT_EQ(fingerprint(kLog10Table), "8065da88d36610a5");
  EXPECT_EQ(fingerprint(kPow10Table), "816c59391846c61b");
}

TEST(LevelerTablesTest, EndAndMiddleEntries) {
  EXPECT_EQ(kLog10Table[0], 17676558);
  EXPECT_EQ(kLog10Table[256], 18415138);
  EXPECT_EQ(kLog10Table[512], 18939170);
  EXPECT_EQ(kPow10Table[0], 2);
  EXPECT_EQ(kPow10Table[1024], 65536);
  EXPECT_EQ(kPow10Table[2048], 2072430336);
}

// Each log entry is the float nearest to the exact logarithm, times 2^22; the
// float spacing there is 2^-21, so the entry lies within 1 unit of the exact
// value times 2^22. A table built with a log10f that is one float step off
// fails here, at the entries below (where the C library's log10f is off).
TEST(LevelerTablesTest, Log10EntriesAreCorrectlyRounded) {
  for (size_t i = 0; i < kLog10Table.size(); ++i) {
    SCOPED_TRACE(i);
    const long double exact = std::log10(16384.0L + 32.0L * static_cast<long double>(i)) * 4194304.0L;
    EXPECT_LE(std::fabs(static_cast<long double>(kLog10Table[i]) - exact), 1.0L);
    EXPECT_EQ(kLog10Table[i] % 2, 0);
  }
  constexpr std::pair<int, int32_t> kTelling[] = {
      {87, 17962430},  {225, 18340086}, {243, 18384040}, {274, 18457338}, {275, 18459654},
      {298, 18512126}, {301, 18518860}, {353, 18631794}, {357, 18640198}, {401, 18730170},
      {402, 18732166}, {415, 18757890}, {416, 18759854}};
  for (const auto& [index, expected] : kTelling) {
    SCOPED_TRACE(index);
    EXPECT_EQ(kLog10Table[index], expected);
  }
}

// Each power entry is round(float(10^x) x 65536) with halves away from zero.
// The float is within half a float step of the exact power; 71 entries are
// exact halves, and at 808, 1502 and 1503 rounding halves to even differs.
TEST(LevelerTablesTest, Pow10EntriesAreCorrectlyRoundedWithHalvesAway) {
  int halves = 0;
  for (size_t i = 0; i < kPow10Table.size(); ++i) {
    SCOPED_TRACE(i);
    const long double exponent = 9.0L * static_cast<long double>(i) / 2048.0L - 4.5L;
    const long double exact = std::pow(10.0L, exponent);
    const auto asFloat = static_cast<float>(exact);
    const long double halfStep =
        (static_cast<long double>(std::nextafter(asFloat, 1e30f)) - static_cast<long double>(asFloat)) / 2.0L;
    EXPECT_LE(std::fabs(static_cast<long double>(asFloat) - exact), halfStep);
    const double scaled = static_cast<double>(asFloat) * 65536.0;
    if (scaled - std::floor(scaled) == 0.5) {
      ++halves;
      EXPECT_EQ(kPow10Table[i], static_cast<int32_t>(scaled + 0.5));
    } else {
      EXPECT_LE(std::fabs(static_cast<double>(kPow10Table[i]) - scaled), 0.5);
    }
  }
  EXPECT_EQ(halves, 71);
  EXPECT_EQ(kPow10Table[808], 7367);      // 7366.5
  EXPECT_EQ(kPow10Table[1502], 8261633);  // 8261632.5
  EXPECT_EQ(kPow10Table[1503], 8345655);  // 8345654.5
}

// The checked-in tables are exactly what the generator writes.
TEST(LevelerTablesTest, GeneratorReproducesCheckedInSource) {
  velcvx::testing::expectGeneratorReproduces(VELCVX_LEVELER_TABLE_GENERATOR, VELCVX_LEVELER_TABLE_SOURCE,
                                             "leveler_tables_regenerated.cpp",
                                             "regenerate engine/leveler/leveler_tables.cpp");
}

}  // namespace
}  // namespace velcvx::leveler
