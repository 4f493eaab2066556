/*
 * Runs designed, damaged and edited blobs through describe: it must recover sections, rate and
 * header, give nothing for coefficients that are no peaking EQ, and mark as inexact a blob its
 * description does not reproduce.
 */
#include "tuning/tuning_of_blob.h"

#include <gtest/gtest.h>

namespace velcvx::tuning {
namespace {

namespace bm = velcvx::tuning;

TEST(TuningOfBlob, TheBuiltInBlobReadsAsItsPublishedDescription) {
  // 544 Hz / 12 dB and 2525 Hz / 19 dB, Q 1, at 44100 Hz (blob_model.h).
  const std::optional<DescribedTuning> d = describe(bm::builtinBlob());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->exact);
  EXPECT_EQ(d->tuning.sampleRate, 44100.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[0].centreHz, 544.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[0].fullGainDb, 12.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[0].q, 1.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[1].centreHz, 2525.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[1].fullGainDb, 19.0);
  EXPECT_DOUBLE_EQ(d->tuning.sections[1].q, 1.0);
  EXPECT_TRUE(bm::hasProductDefaultGains(d->tuning.header));
}

TEST(TuningOfBlob, DesignedBlobsReadBackAsTheirDescription) {
  struct Case {
    double rate;
    bm::SectionDesign s0, s1;
  };
  // describe tries 44100 Hz first, so each 48000 Hz case needs a centre that leaves the 0.01 Hz
  // grid when scaled: 1001 Hz becomes 919.66875 Hz. 12000 Hz would land on it at 11025 Hz, but its
  // partner 60.25 Hz does not.
  const Case cases[] = {
      {44100.0, {100.0, 6.0, 0.7}, {8000.0, 3.5, 2.0}},
      {48000.0, {60.25, 18.0, 0.5}, {12000.0, 9.75, 4.0}},
      {48000.0, {1001.0, -6.0, 1.414}, {3001.0, 0.5, 0.25}},
      {44100.0, {250.0, 24.0, 8.0}, {19000.0, 12.0, 0.1}},
  };
  for (const Case& c : cases) {
    bm::Tuning t;
    t.sampleRate = c.rate;
    t.sections = {c.s0, c.s1};
    t.header = {3.0f, -2.5f, 12, 300};
    const std::optional<DescribedTuning> d = describe(bm::designBlob(t));
    SCOPED_TRACE(::testing::Message() << c.rate << " " << c.s0.centreHz << " " << c.s1.centreHz);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->exact);
    EXPECT_EQ(d->tuning.sampleRate, c.rate);
    for (int s = 0; s < 2; ++s) {
      // The grid steps are 0.01 and 0.001, so 1e-9 forgives the last bits left by rounding but not
      // a neighbouring step.
      EXPECT_NEAR(d->tuning.sections[s].centreHz, t.sections[s].centreHz, 1e-9);
      EXPECT_NEAR(d->tuning.sections[s].fullGainDb, t.sections[s].fullGainDb, 1e-9);
      EXPECT_NEAR(d->tuning.sections[s].q, t.sections[s].q, 1e-9);
    }
    EXPECT_EQ(d->tuning.header.boostCeiling, 12);
    EXPECT_EQ(d->tuning.header.slopeSelect, 300);
  }
}

TEST(TuningOfBlob, ABlobThatIsNoPeakingSectionHasNoDescription) {
  bm::Blob b = bm::builtinBlob();
  b.at(bm::kNegA1, 1, 0) = 3.0f;  // |cos w0| would exceed 1
  EXPECT_FALSE(describe(b).has_value());
  // With zero coefficients a0 is 2 and alpha A comes out as 0 * 2 - 1 = -1, which sectionOf
  // refuses.
  bm::Blob zero{};
  EXPECT_FALSE(describe(zero).has_value());
}

TEST(TuningOfBlob, AnEditedColumnIsDescribedButNotExactly) {
  bm::Blob b = bm::builtinBlob();
  // Sections are read from column 0 alone, so a change in column 200 leaves them intact and shows
  // only when the redesigned blob is compared.
  b.at(bm::kB0, 0, 200) += 1e-3f;
  const std::optional<DescribedTuning> d = describe(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->exact);
  EXPECT_DOUBLE_EQ(d->tuning.sections[0].centreHz, 544.0);
}

}  // namespace
}  // namespace velcvx::tuning
