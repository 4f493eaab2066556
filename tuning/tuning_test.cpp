#include "tuning/tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/status.h"
#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "tuning/coefficient_blob.h"
#include "tuning/tuning_limits.h"

namespace velcvx::tuning {
namespace {

Tuning tuningOf(SectionDesign s0, SectionDesign s1, Header header = Header{0.0f, 0.0f, 14, 500}) {
  Tuning t;
  t.sections = {s0, s1};
  t.header = header;
  return t;
}

// |H(e^jw)| in dB of a biquad given as b0, b1, b2 and a1, a2 (denominator
// 1 + a1 z^-1 + a2 z^-2).
double responseDb(double b0, double b1, double b2, double a1, double a2, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  return 20.0 * std::log10(std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
}

// The peaking section as the analogue prototype H(s) = (s^2 + s A/Q + 1) /
// (s^2 + s/(A Q) + 1) through the bilinear transform with the centre
// prewarped, written from the prototype (not the cookbook's closed form): its
// coefficients in long double, normalised so a0 = 1.
struct ModelBiquad {
  long double b0, b1, b2, a1, a2;
};
ModelBiquad modelPeaking(double centreHz, double gainDb, double q, double rate) {
  const long double a = std::pow(10.0L, static_cast<long double>(gainDb) / 40.0L);
  const long double k = std::tan(std::numbers::pi_v<long double> * centreHz / rate);  // s = (1 - z^-1)/(1 + z^-1) / k
  // Numerator n2 s^2 + n1 s + n0 with s = (1/k)(1 - z^-1)/(1 + z^-1),
  // multiplied through by k^2 (1 + z^-1)^2.
  const long double n1 = a / q, d1 = 1.0L / (a * q);
  const long double kk = k * k;
  const long double nb0 = 1.0L + n1 * k + kk, nb1 = 2.0L * (kk - 1.0L), nb2 = 1.0L - n1 * k + kk;
  const long double da0 = 1.0L + d1 * k + kk, da1 = 2.0L * (kk - 1.0L), da2 = 1.0L - d1 * k + kk;
  return {nb0 / da0, nb1 / da0, nb2 / da0, da1 / da0, da2 / da0};
}

// The designed columns against the model written apart: every coefficient of
// the full-boost column and of a partial column within a few float steps of
// the model's, and the response at the centre the boost asked for.
TEST(TuningDesign, ColumnsMatchAnIndependentModelOfThePeakingSection) {
  const SectionDesign kCases[] = {
      {544.0, 12.0, 1.0}, {2525.0, 19.0, 1.0}, {100.0, -9.5, 0.7}, {8000.0, 6.0, 4.0}, {20.0, 24.0, 0.1},
  };
  for (const SectionDesign& d : kCases) {
    SCOPED_TRACE(testing::Message() << d.centreHz << " Hz " << d.fullGainDb << " dB Q " << d.q);
    const Blob blob = designBlob(tuningOf(d, d));
    for (const int column : {0, 20, 210, 400}) {
      const double gainDb = d.fullGainDb * std::fmin(1.0, (400.0 - column) / 380.0);
      const ModelBiquad m = modelPeaking(d.centreHz, gainDb, d.q, kDesignRate);
      const long double model[kTables] = {m.b0, m.b1, m.b2, -m.a1, -m.a2};
      for (int t = 0; t < kTables; ++t) {
        const double got = blob.at(t, 0, column);
        EXPECT_NEAR(got, static_cast<double>(model[t]), 4e-7 * std::fmax(1.0, std::fabs(got)))
            << tableName(t) << " column " << column;
      }
      const double atCentre = responseDb(blob.at(kB0, 1, column), blob.at(kB1, 1, column), blob.at(kB2, 1, column),
                                         -blob.at(kNegA1, 1, column), -blob.at(kNegA2, 1, column), d.centreHz,
                                         kDesignRate);
      EXPECT_NEAR(atCentre, gainDb, 0.02) << "column " << column;
    }
  }
}

// The engine's view of the built-in tuning is the checked-in factory set.
TEST(TuningDesign, BuiltinSectionsDesignTheFactorySetForTheEngine) {
  auto out = std::make_unique<EngineTuning>();
  std::string why;
  ASSERT_TRUE(designEngineTuning(tuningOf(builtinSections()[0], builtinSections()[1]), *out, why)) << why;
  EXPECT_EQ(std::memcmp(out->set.b0, factorySet.b0, sizeof factorySet.b0), 0);
  EXPECT_EQ(std::memcmp(out->set.b1, factorySet.b1, sizeof factorySet.b1), 0);
  EXPECT_EQ(std::memcmp(out->set.b2, factorySet.b2, sizeof factorySet.b2), 0);
  EXPECT_EQ(std::memcmp(out->set.negA1, factorySet.negA1, sizeof factorySet.negA1), 0);
  EXPECT_EQ(std::memcmp(out->set.negA2, factorySet.negA2, sizeof factorySet.negA2), 0);
  EXPECT_EQ(out->set.slopeSelect, 500);
  EXPECT_EQ(out->set.defaultCeiling, 14);
  EXPECT_EQ(out->boostCeilingDb, 14);
  EXPECT_EQ(out->inputGain, 0);
  EXPECT_EQ(out->outputGain, 0);
  EXPECT_EQ(builtinSections()[0], (SectionDesign{544.0, 12.0, 1.0}));
  EXPECT_EQ(builtinSections()[1], (SectionDesign{2525.0, 19.0, 1.0}));
}

// A design and the blob it encodes to reach the engine as the same numbers.
TEST(TuningDesign, DesignAndItsEncodedBlobGiveTheSameEngineTuning) {
  const Tuning kCases[] = {
      tuningOf({700.0, 10.0, 2.0}, {3500.0, 8.0, 0.5}, Header{-4.0f, 0.0f, 10, 500}),
      tuningOf({800.0, 9.0, 0.7}, {3100.0, 15.0, 1.4}, Header{-3.0f, 2.5f, 12, 200}),
      builtinTuning(),
  };
  for (const Tuning& t : kCases) {
    auto designed = std::make_unique<EngineTuning>();
    auto read = std::make_unique<EngineTuning>();
    std::string why;
    ASSERT_TRUE(designEngineTuning(t, *designed, why)) << why;
    const std::vector<uint8_t> bytes = encode(designBlob(t));
    ASSERT_TRUE(readEngineTuning(bytes.data(), bytes.size(), *read, why)) << why;
    EXPECT_EQ(std::memcmp(&designed->set, &read->set, sizeof designed->set), 0);
    EXPECT_EQ(designed->boostCeilingDb, t.header.boostCeiling);
    EXPECT_EQ(designed->inputGain, read->inputGain);
    EXPECT_EQ(designed->outputGain, read->outputGain);
    EXPECT_EQ(designed->inputGain, static_cast<int32_t>(t.header.inputGainDb * 10.0f));
    Blob again;
    ASSERT_TRUE(decode(bytes, again));
    EXPECT_EQ(encode(again), bytes);
  }
}

TEST(TuningDesign, RefusesWhatTheEngineCannotRunWithAReason) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Tuning tuning;
    const char* says;
  };
  const Case kCases[] = {
      {"centre not finite", tuningOf({nan, 3.0, 1.0}, {1000.0, 3.0, 1.0}), "not a finite number"},
      {"centre at half the rate", tuningOf({1000.0, 3.0, 1.0}, {22050.0, 3.0, 1.0}), "section 1: 22050 Hz"},
      {"centre zero", tuningOf({0.0, 3.0, 1.0}, {1000.0, 3.0, 1.0}), "section 0: 0 Hz"},
      {"Q zero", tuningOf({1000.0, 3.0, 0.0}, {1000.0, 3.0, 1.0}), "cannot be designed"},
      {"beyond Q28", tuningOf({11000.0, 24.0, 0.1}, {1000.0, 3.0, 1.0}), "section 0 column 0: b0 is"},
      {"gain beyond 32 bits", tuningOf({1000.0, 3.0, 1.0}, {1000.0, 3.0, 1.0}, Header{3e9f, 0.0f, 14, 500}),
       "header gain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<EngineTuning>();
    std::string why;
    EXPECT_FALSE(designEngineTuning(c.tuning, *out, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  auto out = std::make_unique<EngineTuning>();
  std::string why;
  const std::vector<uint8_t> shortBlob(100);
  EXPECT_FALSE(readEngineTuning(shortBlob.data(), shortBlob.size(), *out, why));
  EXPECT_NE(why.find("100 bytes, not 16056"), std::string::npos) << why;
}

// The ceiling and slope rules, from the filter bank's documented behaviour:
// word 1 above 20 takes the set's default ceiling, below -1 acts as -1; the
// slope thresholds end at 0 and 500.
TEST(TuningHeader, CeilingAndSlopeActAsTheFilterBankTakesThem) {
  const int32_t kCeilings[][2] = {{20, 20}, {21, 14}, {1000, 14}, {0, 0}, {-1, -1}, {-30, -1}, {14, 14}};
  for (const auto& c : kCeilings) EXPECT_EQ(actingCeilingDb(c[0], 14), c[1]) << c[0];
  const int32_t kSlopes[][2] = {{500, 500}, {900, 500}, {-5, 0}, {0, 0}, {300, 300}};
  for (const auto& c : kSlopes) EXPECT_EQ(actingSlopeSelect(c[0]), c[1]) << c[0];
}

// The table: every field once and in order, a default inside each range and
// a reason for each; the header limits where the filter bank itself stops
// taking a value (its setup reports a fallback just outside).
TEST(TuningLimits, TableIsWholeAndItsHeaderEndsAreTheFilterBanksOwn) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < limits().size(); ++i) {
    const Limit& limit = limits()[i];
    SCOPED_TRACE(limit.name);
    EXPECT_EQ(static_cast<std::size_t>(limit.field), i);
    EXPECT_EQ(&limitOf(limit.field), &limit);
    EXPECT_TRUE(names.insert(limit.name).second);
    EXPECT_LT(limit.min, limit.max);
    EXPECT_GT(std::string(limit.reason).size(), 20u);
    for (int s = 0; s < 2; ++s) {
      EXPECT_GE(defaultOf(limit.field, s), limit.min);
      EXPECT_LE(defaultOf(limit.field, s), limit.max);
    }
  }
  EXPECT_EQ(limits().size(), 7u);
  EXPECT_LT(limitOf(Field::kCentreHz).max, kDesignRate / 2.0);

  auto stage = std::make_unique<FilterBankStage>();
  const EngineConfig config = defaultEngineConfig(48000, 1024, false);
  auto setupWith = [&](int32_t ceiling, int32_t gain) {
    StageConfig words{};
    words.params[kWordCoefficientSource] = kCoefficientSourceBuiltIn;
    words.params[kWordBoostCeilingDb] = ceiling;
    words.params[kWordInputGain] = gain;
    words.params[kWordOutputGain] = gain;
    return stage->setup(words, config);
  };
  const auto ceilingMax = static_cast<int32_t>(limitOf(Field::kBoostCeilingDb).max);
  const auto gainMax = static_cast<int32_t>(limitOf(Field::kInputGainDb).max * 10.0);
  const auto gainMin = static_cast<int32_t>(limitOf(Field::kOutputGainDb).min * 10.0);
  EXPECT_EQ(setupWith(ceilingMax, 0), kStatusOk);
  EXPECT_NE(setupWith(ceilingMax + 1, 0), kStatusOk);
  EXPECT_EQ(setupWith(14, gainMax), kStatusOk);
  EXPECT_NE(setupWith(14, gainMax + 1), kStatusOk);
  EXPECT_EQ(setupWith(14, gainMin), kStatusOk);
  EXPECT_NE(setupWith(14, gainMin - 1), kStatusOk);
}

TEST(TuningLimits, OutsideLimitsNamesEachFieldAndKeepsTheDefaultGainWords) {
  EXPECT_TRUE(outsideLimits(builtinTuning()).empty());
  Tuning t = tuningOf({10.0, 30.0, 20.0}, {1000.0, 3.0, 1.0}, Header{-25.0f, 0.0f, 40, 1000});
  const std::vector<OutOfRange> found = outsideLimits(t);
  ASSERT_EQ(found.size(), 6u);
  std::vector<std::string> said;
  for (const OutOfRange& o : found) said.push_back(o.message);
  EXPECT_EQ(found[0].field, Field::kCentreHz);
  EXPECT_EQ(found[0].section, 0);
  EXPECT_EQ(found[5].field, Field::kSlopeSelect);
  EXPECT_EQ(found[5].section, -1);
  EXPECT_EQ(said[0], "section 0: centreHz is 10 Hz, outside 20..20000 Hz");
  EXPECT_EQ(said[1], "section 0: fullBoostDb is 30 dB, outside -24..24 dB");
  EXPECT_EQ(said[2], "section 0: q is 20, outside 0.1..10");
  EXPECT_EQ(said[3], "inputGainDb is -25 dB, outside -20..20 dB");
  EXPECT_EQ(said[4], "boostCeilingDb is 40 dB, outside 0..20 dB");
  EXPECT_EQ(said[5], "slopeSelect is 1000, outside 0..500");
}

TEST(TuningLimits, JsonCarriesEveryFieldsRangeDefaultsAndReason) {
  const std::string json = limitsJson();
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  EXPECT_NE(json.find(R"({"name":"centreHz","unit":"Hz","min":20,"max":20000,"whole":false,"defaults":[544,2525],)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"name":"boostCeilingDb","unit":"dB","min":0,"max":20,"whole":true,"defaults":[14],)"),
            std::string::npos)
      << json;
  for (const Limit& limit : limits()) {
    EXPECT_NE(json.find(std::string("\"reason\":\"") + limit.reason + "\""), std::string::npos) << limit.name;
  }
}

}  // namespace
}  // namespace velcvx::tuning
