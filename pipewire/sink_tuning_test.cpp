// The sink's tuning controls of a tuning, against the shipped sink's own
// configuration and figures worked by hand.
#include "pipewire/sink_tuning.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tuning/blob_model.h"
#include "tuning/tuning.h"

namespace velcvx::tools::pipewire {
namespace {

namespace bm = velcvx::tuning;

// Lets the tests compare controls regardless of their order. A name given twice fails the test,
// where a plain map insert would hide it.
std::map<std::string, float> asMap(const Controls& c) {
  std::map<std::string, float> m;
  for (const auto& [name, value] : c) {
    EXPECT_TRUE(m.emplace(name, value).second) << name << " given twice";
  }
  return m;
}

// Comparing whole maps also catches a control that is missing or one too many, not just a wrong
// value.
TEST(SinkTuningTest, TheBuiltInTuningIsTheShippedSinksControls) {
  std::string problem;
  const std::optional<Controls> c = controlsOfTuning(bm::builtinTuning(), problem);
  ASSERT_TRUE(c) << problem;
  // lv2/clarivox-sink.conf's control block, the product's default gain
  // words as 0 dB.
  const std::map<std::string, float> shipped = {
      {"low_freq", 544},   {"low_boost", 12}, {"low_q", 1},       {"high_freq", 2525},
      {"high_boost", 19},  {"high_q", 1},     {"input_gain", 0},  {"output_gain", 0},
      {"boost_ceiling", 14}, {"slope_select", 500}};
  EXPECT_EQ(asMap(*c), shipped);
}

TEST(SinkTuningTest, ATuningAtAnotherRateKeepsEachCentresShare) {
  struct Case {
    double rate;
    double hz;
    float expected;  // hz * 44100 / rate, by hand
  };
  // The expected values are exact in a float, so EXPECT_EQ needs no tolerance: 1000 * 44100 /
  // 48000 is exactly 918.75.
  const Case cases[] = {{48000, 1000, 918.75f}, {44100, 700, 700.0f}, {88200, 3000, 1500.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rate);
    bm::Tuning t = bm::builtinTuning();
    t.sampleRate = k.rate;
    // Only the high section gets the case's centre. The low one keeps its built-in centre, which
    // is rescaled too and has to stay within the limits for the call to succeed.
    t.sections[1].centreHz = k.hz;
    // Gains that are not the product's defaults, so they must come through unchanged instead of
    // becoming 0 dB.
    t.header = bm::Header{-3.5f, 2.0f, 12, 300};
    std::string problem;
    const std::optional<Controls> c = controlsOfTuning(t, problem);
    ASSERT_TRUE(c) << problem;
    const std::map<std::string, float> m = asMap(*c);
    EXPECT_EQ(m.at("high_freq"), k.expected);
    EXPECT_EQ(m.at("input_gain"), -3.5f);
    EXPECT_EQ(m.at("output_gain"), 2.0f);
    EXPECT_EQ(m.at("boost_ceiling"), 12.0f);
    EXPECT_EQ(m.at("slope_select"), 300.0f);
  }
}

TEST(SinkTuningTest, ValuesTheControlsCannotHoldAreRefusedByName) {
  struct Case {
    const char* what;
    void (*change)(bm::Tuning&);
    const char* named;
  };
  // Each case spoils one value of the built-in tuning, which is accepted as it stands, so the
  // refusal comes from that value. The zero rate is stopped by the first check, the other two by
  // the limits.
  const Case cases[] = {
      {"a Q of 20", [](bm::Tuning& t) { t.sections[0].q = 20; }, "q"},
      {"a ceiling of 40 dB", [](bm::Tuning& t) { t.header.boostCeiling = 40; }, "boostCeilingDb"},
      {"a rate of 0", [](bm::Tuning& t) { t.sampleRate = 0; }, "rate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bm::Tuning t = bm::builtinTuning();
    k.change(t);
    // Fresh for each case, so a message left by an earlier one cannot satisfy the search below.
    std::string problem;
    EXPECT_FALSE(controlsOfTuning(t, problem));
    EXPECT_NE(problem.find(k.named), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace velcvx::tools::pipewire
