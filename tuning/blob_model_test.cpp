/*
 * Exercises the coefficient blob helpers from making a blob through encoding, decoding, checking
 * and comparing it to the boost law drawn from its header. Many of the tests take a blob from
 * builtinBlob or designBlob, alter a few elements or header fields in a local copy and look at
 * what should change. Expected values come from factorySet or from numbers worked out by hand, so
 * a mistake shared by two helpers, such as encode and decode, can still show. Elements are reached
 * either by flat index, section * 401 + column, or through Blob::at. Each test builds its own
 * blobs, so the tests can run in any order.
 */
#include "tuning/tuning.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/filterbank/builtin_tables.h"
#include "engine/core/fixed_point.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tuning {
namespace {

const int32_t* factoryTable(int table) {
  // The order must match enum Table, because callers index this list with kB0 to kNegA2. The list
  // itself is local, but the pointers it holds lead into factorySet, so the returned one stays
  // valid.
  const int32_t* tables[kTables] = {factorySet.b0, factorySet.b1, factorySet.b2,
                                    factorySet.negA1, factorySet.negA2};
  return tables[table];
}

// Both ways of making the built-in blob must give the product's tables
// exactly once converted by the Q28 rule the settings store applies.
TEST(BlobMake, BuiltinSetAndBuiltinDescriptionGiveTheFactoryTablesBitForBit) {
  const Blob fromSet = builtinBlob();
  const Blob designed = designBlob(builtinTuning());
  for (int t = 0; t < kTables; ++t) {
    for (int j = 0; j < kEntries; ++j) {
      // The trace names the element, and the ASSERTs below end the test at the first mismatch, so
      // a wrong table gives one failure instead of up to 4010 (5 tables of 802).
      SCOPED_TRACE(testing::Message() << tableName(t) << " element " << j);
      ASSERT_EQ(fixed::floatToQ28(designed.tables[t][j]), factoryTable(t)[j]);
      ASSERT_EQ(fixed::floatToQ28(fromSet.tables[t][j]), factoryTable(t)[j]);
      // Stricter than the two Q28 comparisons above: small floats that differ can still round to
      // the same Q28 value, and 0.0 and -0.0 would too.
      ASSERT_EQ(std::bit_cast<uint32_t>(designed.tables[t][j]),
                std::bit_cast<uint32_t>(fromSet.tables[t][j]));
    }
  }
}

// The same through the product's own blob parser: the encoded blob of the
// built-in description parses into the factory tables and the default words.
TEST(BlobMake, BuiltinDescriptionParsesIntoTheFactorySetAndDefaultWords) {
  const std::vector<uint8_t> bytes = encode(designBlob(builtinTuning()));
  auto parsed = std::make_unique<CoefficientBlob>();
  // An ASSERT, since the tables and words read below mean something only after a successful parse.
  ASSERT_EQ(parseCoefficientBlob(bytes.data(), bytes.size(), *parsed), BlobError::kNone);
  const int32_t* tables[kTables] = {parsed->b0, parsed->b1, parsed->b2, parsed->negA1,
                                    parsed->negA2};
  for (int t = 0; t < kTables; ++t) {
    for (int j = 0; j < kEntries; ++j) {
      SCOPED_TRACE(testing::Message() << tableName(t) << " element " << j);
      ASSERT_EQ(tables[t][j], factoryTable(t)[j]);
    }
  }
  EXPECT_EQ(parsed->inputGain, 515);
  EXPECT_EQ(parsed->outputGain, 25844);
  EXPECT_EQ(parsed->boostCeilingDb, factorySet.defaultCeiling);
  EXPECT_EQ(parsed->slopeSelect, factorySet.slopeSelect);
}

TEST(BlobMake, DefaultHeaderReproducesTheProductsDefaultWords) {
  const Header header = productDefaultHeader();
  EXPECT_EQ(gainWordOf(header.inputGainDb), 515);
  EXPECT_EQ(gainWordOf(header.outputGainDb), 25844);
  EXPECT_EQ(header.boostCeiling, factorySet.defaultCeiling);
  EXPECT_EQ(header.slopeSelect, factorySet.slopeSelect);
  EXPECT_TRUE(hasProductDefaultGains(header));
  // Header{} has gains of 0 dB, which give words 0 and 0. Those are valid words but not 515 and
  // 25844, so the answer must be false.
  EXPECT_FALSE(hasProductDefaultGains(Header{}));
}

TEST(BlobMake, GainConversionTruncatesTenthsInSinglePrecision) {
  struct Case {
    float db;
    int32_t word;
  };
  // From the settings store's rule: x * 10 in single precision, truncated.
  constexpr Case kCases[] = {{-3.25f, -32}, {20.0f, 200}, {20.05f, 200}, {12.0f, 120},
                             {-20.0f, -200}, {0.0f, 0},   {-0.09f, 0}};
  // The negative cases tell truncation from rounding down: -3.25 x 10 = -32.5 gives -32, not -33,
  // and -0.09 x 10 = -0.9 gives 0, not -1. On the positive side 20.05 x 10 = 200.5 stays at 200.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(gainWordOf(c.db), c.word);
  }
}

TEST(BlobMake, DesignedColumnsFollowTheRecipe) {
  Tuning tuning = builtinTuning();
  // Only the rate and section 0 are replaced. Section 1 keeps its built-in description, so its
  // check at 2525 Hz below shows that the design keeps the centre frequency at the rate set here.
  tuning.sampleRate = 48000.0;
  tuning.sections[0] = {1000.0, 6.0, 0.7};
  const Blob blob = designBlob(tuning);
  // Column 400 is the identity: b0 = 1, b1 = a1, b2 = a2.
  for (int s = 0; s < kSections; ++s) {
    SCOPED_TRACE(s);
    // Exact comparisons, not EXPECT_NEAR: with numerator and denominator equal float for float,
    // they cancel and the section passes its input unchanged at any frequency.
    EXPECT_EQ(blob.at(kB0, s, 400), 1.0f);
    EXPECT_EQ(blob.at(kB1, s, 400), -blob.at(kNegA1, s, 400));
    EXPECT_EQ(blob.at(kB2, s, 400), -blob.at(kNegA2, s, 400));
  }
  // At the centre: the full gain in columns 0..20, half of it in column 210.
  EXPECT_NEAR(sectionResponseDb(blob, 0, 0, 1000.0, 48000.0), 6.0, 1e-4);
  EXPECT_NEAR(sectionResponseDb(blob, 0, 20, 1000.0, 48000.0), 6.0, 1e-4);
  // Column 210 is boost step 400 - 210 = 190. Full gain is reached at column 20, step 380, so this
  // is 190 / 380 = half of the 6 dB.
  EXPECT_NEAR(sectionResponseDb(blob, 0, 210, 1000.0, 48000.0), 3.0, 1e-4);
  EXPECT_NEAR(sectionResponseDb(blob, 1, 0, 2525.0, 48000.0), 19.0, 1e-4);
  // Checked away from the 1000 Hz centre, because column 400 must be flat everywhere and not just
  // at the centre.
  EXPECT_NEAR(sectionResponseDb(blob, 0, 400, 333.0, 48000.0), 0.0, 1e-6);
}

TEST(BlobCodec, EncodesTheLittleEndianLayout) {
  // The values sit at places that pin the layout: a 16-byte header, then five tables of 802 x 4 =
  // 3208 bytes. The tables therefore start at 16, 3224, 6432, 9640 and 12848, and the last ends at
  // 16056.
  Blob blob;
  blob.header = {-3.25f, 12.0f, 14, 300};
  blob.tables[kB0][0] = 1.0f;
  blob.tables[kB1][0] = -1.5f;
  blob.tables[kNegA2][kEntries - 1] = 0.5f;
  blob.at(kB2, 1, 0) = 2.0f;
  const std::vector<uint8_t> bytes = encode(blob);
  ASSERT_EQ(bytes.size(), kBlobSize);
  // Puts each word together from single bytes, so the expected values hold whatever the byte order
  // of the machine running the test.
  const auto u32 = [&bytes](std::size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 0xC0500000u);   // -3.25f
  EXPECT_EQ(u32(4), 0x41400000u);   // 12.0f
  EXPECT_EQ(u32(8), 14u);
  EXPECT_EQ(u32(12), 300u);
  EXPECT_EQ(u32(16), 0x3F800000u);  // b0[0] = 1.0
  EXPECT_EQ(u32(3224), 0xBFC00000u);  // b1[0] = -1.5
  // Section 1 column 0 is flat element 1 * 401 + 0 = 401, which shows that a table stores all of
  // section 0 before section 1.
  EXPECT_EQ(u32(6432 + 4 * 401), 0x40000000u);  // b2 section 1 column 0 = 2.0
  EXPECT_EQ(u32(12848 + 4 * 801), 0x3F000000u);  // -a2[801] = 0.5

  Blob back;
  ASSERT_TRUE(decode(bytes, back));
  // Encoding the decoded blob again compares every field and element by its bits, including those
  // not looked at one by one.
  EXPECT_EQ(encode(back), bytes);
  EXPECT_EQ(back.header.slopeSelect, 300);
  EXPECT_EQ(back.at(kB2, 1, 0), 2.0f);

  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode(shorter, back));
}

// A blob that passes every check, for the cases below to spoil one way each.
Blob goodBlob() {
  Tuning tuning = builtinTuning();
  // Gains of 0 dB replace the default pair, which is accepted only as a pair. Were it kept,
  // spoiling one gain would push the other, untouched word out of range as well, and the first
  // problem might name the wrong field.
  tuning.header = Header{0.0f, 0.0f, 14, 500};
  return designBlob(tuning);
}

TEST(BlobCheck, AcceptsTheBuiltinBlobAndPlainGains) {
  EXPECT_TRUE(check(builtinBlob()).ok());
  EXPECT_TRUE(check(encode(builtinBlob())).ok());
  Blob blob = goodBlob();
  // The range applies to the converted word, not to the dB value: 20.05 gives 200.5, cut to 200,
  // and -20.09 gives -200.9, cut to -200, so both pass. The output gain takes the opposite sign,
  // so both fields meet both limits.
  for (float db : {-20.0f, 20.0f, 20.05f, -20.09f}) {
    SCOPED_TRACE(db);
    blob.header.inputGainDb = db;
    blob.header.outputGainDb = -db;
    EXPECT_TRUE(check(blob).ok());
  }
}

TEST(BlobCheck, FlagsEachKindOfBadBlobAndNamesTheFirstOffender) {
  // This and kInf must stay constexpr: the lambdas below can then use them without a capture, and
  // only a lambda without captures converts to the plain function pointer in Case.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    void (*spoil)(Blob&);
    ProblemKind kind;
    int table, section, column;  // table -1: a header field
    const char* field;
  };
  // In the unstable cases the expected table tells which condition failed: -a2 when |a2| is 1 or
  // more, -a1 when |a2| is below 1 but |a1| is not below 1 + a2.
  const Case kCases[] = {
      {"NaN coefficient", [](Blob& b) { b.at(kB1, 0, 7) = kNaN; }, ProblemKind::kNotFinite,
       kB1, 0, 7, "b1"},
      {"infinite coefficient", [](Blob& b) { b.at(kNegA2, 1, 400) = kInf; },
       ProblemKind::kNotFinite, kNegA2, 1, 400, "-a2"},
      {"NaN gain", [](Blob& b) { b.header.outputGainDb = kNaN; }, ProblemKind::kNotFinite, -1,
       -1, -1, "outputGainDb"},
      {"infinite gain", [](Blob& b) { b.header.inputGainDb = -kInf; }, ProblemKind::kNotFinite,
       -1, -1, -1, "inputGainDb"},
      {"coefficient of exactly 8", [](Blob& b) { b.at(kB0, 1, 3) = 8.0f; },
       ProblemKind::kMagnitude, kB0, 1, 3, "b0"},
      {"coefficient below -8", [](Blob& b) { b.at(kB2, 0, 0) = -8.5f; }, ProblemKind::kMagnitude,
       kB2, 0, 0, "b2"},
      {"input gain above 20 dB", [](Blob& b) { b.header.inputGainDb = 20.1f; },
       ProblemKind::kGainRange, -1, -1, -1, "inputGainDb"},
      {"output gain below -20 dB", [](Blob& b) { b.header.outputGainDb = -25.0f; },
       ProblemKind::kGainRange, -1, -1, -1, "outputGainDb"},
      {"gain too large to convert", [](Blob& b) { b.header.inputGainDb = 1e30f; },
       ProblemKind::kGainRange, -1, -1, -1, "inputGainDb"},
      {"only one of the default words", [](Blob& b) { b.header.inputGainDb = 51.5f; },
       ProblemKind::kGainRange, -1, -1, -1, "inputGainDb"},
      {"section 0 pole radius 1", [](Blob& b) { b.at(kNegA2, 0, 12) = -1.0f; },
       ProblemKind::kUnstable, kNegA2, 0, 12, "-a2"},
      {"section 1 pole radius above 1", [](Blob& b) { b.at(kNegA2, 1, 250) = -1.25f; },
       ProblemKind::kUnstable, kNegA2, 1, 250, "-a2"},
      {"section 0 real pole outside", [](Blob& b) {
         // The denominator z^2 - 1.5z + 0.5 factors into (z - 1)(z - 0.5), so one pole lies
         // exactly on the unit circle and the strict comparison must reject it.
         b.at(kNegA1, 0, 0) = 1.5f;  // a1 = -1.5, a2 = 0.5: |a1| = 1 + a2
         b.at(kNegA2, 0, 0) = -0.5f;
       },
       ProblemKind::kUnstable, kNegA1, 0, 0, "-a1"},
      {"section 1 real pole outside", [](Blob& b) {
         // |a1| = 1.2 exceeds 1 + a2 = 1.1; the poles are real, at about -0.09 and -1.11.
         b.at(kNegA1, 1, 399) = -1.2f;  // a1 = 1.2, a2 = 0.1
         b.at(kNegA2, 1, 399) = -0.1f;
       },
       ProblemKind::kUnstable, kNegA1, 1, 399, "-a1"},
      {"first of two offenders", [](Blob& b) {
         b.at(kNegA2, 0, 5) = -1.1f;    // unstable: reported after all values
         b.at(kB0, 1, 200) = kNaN;
       },
       ProblemKind::kNotFinite, kB0, 1, 200, "b0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new blob for each case, so that one case's damage can't show up in the next.
    Blob blob = goodBlob();
    c.spoil(blob);
    const CheckResult result = check(blob);
    // Must stop the test here when nothing was found, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(result.ok());
    const Problem& first = result.problems.front();
    EXPECT_EQ(first.kind, c.kind);
    EXPECT_EQ(first.table, c.table);
    EXPECT_EQ(first.section, c.section);
    EXPECT_EQ(first.column, c.column);
    EXPECT_EQ(first.field, c.field);
    EXPECT_NE(first.message.find(c.field), std::string::npos) << first.message;
    // The bytes say the same as the decoded blob.
    EXPECT_EQ(check(encode(blob)).problems.front().message, first.message);
  }
}

TEST(BlobCheck, PolesOnTheUnitCircleAreUnstableOneStepInsideAreNot) {
  struct Case {
    float negA1, negA2;
    bool stable;
  };
  // The passing neighbours use the closest floats: 1 - 2^-24 is the largest float below 1, and 0.5
  // + 2^-24 is the next above 0.5. The latter lifts the limit 1 + a2 just past |a1| = 1.5, again
  // by 16 Q28 steps.
  constexpr Case kCases[] = {
      {0.0f, -1.0f, false},                 // |a2| = 1
      {0.0f, -(1.0f - 0x1p-24f), true},     // one float (16 Q28 steps) inside
      {0.0f, 1.0f, false},                  // a2 = -1
      {1.5f, -0.5f, false},                 // a1 = -1.5, a2 = 0.5: |a1| = 1 + a2
      {1.5f, -(0.5f + 0x1p-24f), true},
      {-1.5f, -0.5f, false},                // a1 = +1.5
      {1.999f, -0.9995f, true},             // complex poles of radius 0.99975
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.negA1 << ", " << c.negA2);
    Blob blob = goodBlob();
    blob.at(kNegA1, 1, 30) = c.negA1;
    blob.at(kNegA2, 1, 30) = c.negA2;
    const CheckResult result = check(blob);
    EXPECT_EQ(result.ok(), c.stable);
    if (!c.stable) {
      // One problem per column, even when both conditions fail: with a2 = -1 and a1 = 0, |a2| is
      // not below 1 and |a1| = 0 is not below 1 + a2 = 0.
      ASSERT_EQ(result.problems.size(), 1u);
      EXPECT_EQ(result.problems[0].kind, ProblemKind::kUnstable);
      EXPECT_EQ(result.problems[0].section, 1);
      EXPECT_EQ(result.problems[0].column, 30);
    }
  }
}

// Sets b0, b1 and b2 of `section` to `value` in every column.
void setNumerators(Blob& b, int section, float value) {
  // The -a1 and -a2 tables are left alone, so the poles, and with them the stability result of
  // check, don't change.
  for (int table : {kB0, kB1, kB2}) {
    for (int c = 0; c < kColumns; ++c) b.at(table, section, c) = value;
  }
}

// A section whose numerator is 0 gives 0 for any input, and the two run in
// cascade: a blob mutes the audio exactly when, at every boost step, one
// section's b0, b1 and b2 are 0 as the product runs them (Q28, where a value
// below half a step, 2^-29, rounds to 0). Such blobs pass every check.
TEST(BlobSilence, ABlobMutesWhenEveryStepHasASectionWithANumeratorOfZero) {
  struct Case {
    const char* name;
    void (*make)(Blob&);
    bool silent;
  };
  // With every coefficient 0 both poles lie at z = 0, so that blob counts as stable. The small
  // values straddle the rounding limit: 1e-9 x 2^28 is about 0.27 and becomes 0, while 1e-8 x 2^28
  // is about 2.7 and stays nonzero.
  const Case kCases[] = {
      {"the built-in blob", [](Blob&) {}, false},
      {"every coefficient 0", [](Blob& b) { b.tables = {}; }, true},
      {"numerators 0, poles kept", [](Blob& b) { setNumerators(b, 0, 0.0f); setNumerators(b, 1, 0.0f); }, true},
      {"section 0's numerators 0 only", [](Blob& b) { setNumerators(b, 0, 0.0f); }, true},
      {"section 1's numerators 0 only", [](Blob& b) { setNumerators(b, 1, 0.0f); }, true},
      {"numerators below half a Q28 step",
       [](Blob& b) { setNumerators(b, 0, 1e-9f); setNumerators(b, 1, -1e-9f); }, true},
      {"numerators of a few Q28 steps",
       [](Blob& b) { setNumerators(b, 0, 1e-8f); setNumerators(b, 1, 1e-8f); }, false},
      {"one step left sounding",
       [](Blob& b) {
         const Blob builtin = builtinBlob();
         setNumerators(b, 0, 0.0f);
         // Restoring section 0 at column 123, boost step 277, is enough to make the answer false,
         // because silence has to hold at every step. Section 1 was never cleared, so the cascade
         // passes sound there.
         for (int table : {kB0, kB1, kB2}) b.at(table, 0, 123) = builtin.at(table, 0, 123);
       },
       false},
      {"only b2 left in every column", [](Blob& b) {
         for (int s = 0; s < kSections; ++s) {
           // Clears b0 and b1 in both sections, so b2 alone must count as a nonzero numerator.
           for (int c = 0; c < kColumns; ++c) b.at(kB0, s, c) = b.at(kB1, s, c) = 0.0f;
         }
       }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Blob blob = builtinBlob();
    c.make(blob);
    EXPECT_TRUE(check(blob).ok());
    EXPECT_EQ(outputsSilence(blob), c.silent);
    EXPECT_EQ(outputsSilence(encode(blob)), c.silent);
  }
  // All bytes are 0, which at full size would be a silent blob, so the false here comes from the
  // length alone.
  EXPECT_FALSE(outputsSilence(std::vector<uint8_t>(kBlobSize - 1, 0)));
}

TEST(BlobCheck, FlagsAWrongSize) {
  const std::vector<uint8_t> good = encode(goodBlob());
  for (std::size_t size : {std::size_t{0}, kBlobSize - 1, kBlobSize + 1}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(good);
    // Growing by one byte appends a 0 and leaves the good content in front, so the size is the
    // only thing wrong.
    bytes.resize(size);
    const CheckResult result = check(bytes);
    // Exactly one problem: with a wrong size no element is judged, not even when the bytes present
    // are good.
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].kind, ProblemKind::kSize);
  }
}

TEST(BlobCompare, ReportsHeaderAndColumnsInOrder) {
  const Blob a = builtinBlob();
  EXPECT_TRUE(compare(a, a, 10).same());

  Blob b = a;
  b.header.outputGainDb = 0.0f;
  b.header.slopeSelect = 300;
  b.at(kB2, 1, 10) += 0.25f;
  // Both arguments are float on purpose. With a double as the second, nextafter would step by a
  // double's ulp, and storing the result as a float would round it back to the old value.
  b.at(kB0, 0, 20) = std::nextafter(b.at(kB0, 0, 20), 2.0f);  // one float ulp: same Q28 value?
  b.at(kNegA1, 0, 20) += 0.001f;
  const Difference d = compare(a, b, 2);
  EXPECT_FALSE(d.same());
  ASSERT_EQ(d.header.size(), 2u);
  EXPECT_NE(d.header[0].find("outputGainDb"), std::string::npos);
  // The line gives the first argument's value before the second's, here 500 from a and 300 from b.
  EXPECT_NE(d.header[1].find("slopeSelect: 500 vs 300"), std::string::npos);
  // The count covers all differing elements, although keep is 2: the b2 change in section 1 is
  // counted here but missing from d.first.
  EXPECT_EQ(d.elementsDiffering, 3);
  EXPECT_EQ(d.sections[0].columnsDiffering, 1);
  EXPECT_EQ(d.sections[1].columnsDiffering, 1);
  EXPECT_EQ(d.sections[1].columnsDifferingQ28, 1);
  EXPECT_EQ(d.sections[1].largestTable, kB2);
  EXPECT_EQ(d.sections[1].largestColumn, 10);
  ASSERT_EQ(d.first.size(), 2u);  // kept: section 0 column 20, b0 then -a1
  EXPECT_EQ(d.first[0].table, kB0);
  EXPECT_EQ(d.first[0].column, 20);
  EXPECT_EQ(d.first[1].table, kNegA1);
  // The 0.001 change to -a1 outweighs the single ulp on b0, although b0 comes first in the column.
  EXPECT_EQ(d.sections[0].largestTable, kNegA1);
}

TEST(BlobCompare, OneUlpOfAFloatNeedNotChangeTheProduct) {
  const Blob a = builtinBlob();
  Blob b = a;
  // Near 1.0 a float ulp is 2^-23 = 32 Q28 steps, so it does change; a tiny
  // value's ulp does not.
  b.at(kB0, 0, 0) = std::nextafter(b.at(kB0, 0, 0), 2.0f);
  EXPECT_EQ(compare(a, b, 1).sections[0].columnsDifferingQ28, 1);
  Blob c = a;
  // 2^-40 and 2^-41 differ as floats, but both lie far below half a Q28 step, 2^-29, so both run
  // as 0.
  c.at(kB1, 1, 5) = 0x1p-40f;
  Blob d = a;
  d.at(kB1, 1, 5) = 0x1p-41f;
  const Difference diff = compare(c, d, 1);
  EXPECT_EQ(diff.sections[1].columnsDiffering, 1);
  EXPECT_EQ(diff.sections[1].columnsDifferingQ28, 0);
}

}  // namespace
}  // namespace velcvx::tuning

namespace velcvx::tuning {
namespace {

TEST(BlobLaw, ModelCarriesTheStagesConstants) {
  struct Case {
    Header header;
    // The default header expects a gain of 1.0 despite its 51.5 dB, because word 515 is outside
    // -200..200. For -6 dB, 10^(-6/20) x 4096 is about 2052.9, and the fraction is dropped, giving
    // 2052 / 4096.
    double interceptDb, slope, inputGain;
    // The intercept limited to 20 dB, divided by 0.05 and cut to a whole step: 14.9404 / 0.05 =
    // 298.8 gives 298, 10.9404 / 0.05 = 218.8 gives 218, and 20.9404 is held at 20 dB, step 400.
    int stepAtZero;
  };
  // Intercept 20.9404 dB lowered by 20 - ceiling (ceilings above 20 use the
  // set's default 14); slope k by slopeSelect; steps from the stage's law.
  const Case kCases[] = {
      {productDefaultHeader(), 14.9404, 0.00032, 1.0, 298},
      {Header{0.0f, 0.0f, 20, 500}, 20.9404, 0.00032, 1.0, 400},
      {Header{-6.0f, 0.0f, 25, 300}, 14.9404, 0.00037, 2052.0 / 4096.0, 298},
      {Header{0.0f, 0.0f, 10, 99}, 10.9404, 0.00052, 1.0, 218},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header.boostCeiling);
    const LawModel law = lawModelOf(c.header);
    EXPECT_NEAR(law.interceptDb, c.interceptDb, 1e-9);
    EXPECT_NEAR(law.slopeDbPerUnit, c.slope, 1e-9);
    EXPECT_DOUBLE_EQ(law.inputGain, c.inputGain);
    EXPECT_EQ(lawStep(law, 0.0), c.stepAtZero);
    // A peak this large drives the law far below 0 dB, so the result must be held at step 0 and
    // not go negative.
    EXPECT_EQ(lawStep(law, 1e9), 0);
  }
  // 5 dB of boost at 14.9404 - 0.00032 a = 5: a = 31063.75.
  const LawModel law = lawModelOf(productDefaultHeader());
  // One sample unit decides the step: at 31063 the law gives 5.00024 dB, just over 100 steps, and
  // at 31064 it gives 4.99992 dB, which is cut to 99 and not rounded to 100.
  EXPECT_EQ(lawStep(law, 31063.0), 100);
  EXPECT_EQ(lawStep(law, 31064.0), 99);
}

}  // namespace
}  // namespace velcvx::tuning
