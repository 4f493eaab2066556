// The response text files: what measurement programs write (REW's and
// ARTA's plain text exports, as their documentation shows them), what is
// refused, and that what is written reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "measure/response_file.h"

namespace velcvx::measure {
namespace {

// Runs each text through the parser and checks the number of points and the last one, which is
// right only if the lines before it were split and skipped properly.
TEST(ResponseFile, ReadsTheExportsOfMeasurementPrograms) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t points;
    double lastHz, lastDb, lastPhase;  // NaN phase: none given
  };
  const double none = std::nan("");
  // Among the cases, the CRLF one has no third column and so expects a NaN phase, and the last one
  // has a fourth column, 99, that must not show up in the result.
  const Case cases[] = {
      {"REW text export", "* Measurement data measured by REW V5.20\n* Source: mic\n* Format: 1/6 smoothed\n"
                          "* Freq(Hz) SPL(dB) Phase(degrees)\n20.000000 70.125 -12.50\n20.290000 70.200 -12.10\n",
       2, 20.29, 70.2, -12.1},
      {"tabs, CRLF and no phase", "; made elsewhere\r\n100\t-3.5\r\n200\t-1\r\n400\t0\r\n", 3, 400, 0, none},
      {"commas and a heading", "Frequency,Magnitude,Phase\n50, 1.5, 10\n60, 2.5, 20\n", 2, 60, 2.5, 20},
      {"semicolons, exponents", "# x\n1e2;-1.0e0;0\n1.5e3;2;3\n", 2, 1500, 2, 3},
      {"blank lines and more columns", "\n10 1 2 99\n\n20 3 4 99\n", 2, 20, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto curve = parseResponse(c.text, why);
    ASSERT_TRUE(curve) << why;
    ASSERT_EQ(curve->size(), c.points);
    EXPECT_DOUBLE_EQ(curve->hz.back(), c.lastHz);
    EXPECT_DOUBLE_EQ(curve->db.back(), c.lastDb);
    // NaN compares unequal to everything, itself included, so a missing phase needs its own check.
    if (std::isnan(c.lastPhase)) {
      EXPECT_TRUE(std::isnan(curve->phaseDeg.back()));
    } else {
      EXPECT_DOUBLE_EQ(curve->phaseDeg.back(), c.lastPhase);
    }
  }
  std::string why;
  const auto rew = parseResponse(cases[0].text, why);
  ASSERT_TRUE(rew);
  // All four '*' lines count, the column heading among them, and the text is kept without its
  // marker and the space after it.
  ASSERT_EQ(rew->comments.size(), 4u);
  EXPECT_EQ(rew->comments[1], "Source: mic");
}

// Each text breaks one rule, and the message must contain the given fragment.
TEST(ResponseFile, RefusesWhatIsNotAResponseNamingTheLine) {
  struct Case {
    const char* text;
    const char* says;
  };
  // "100 1e999" is a well-formed number that overflows to infinity in strtod, so it is refused as
  // not finite rather than as not a number. An equal frequency is refused like a falling one.
  const Case cases[] = {
      {"", "no response"},
      {"* only comments\n", "no response"},
      {"100 1\n200 x\n", "line 2: not a line of numbers"},
      {"100\n", "line 1: a frequency and a level"},
      {"100 1\n100 2\n", "line 2: the frequency is not above"},
      {"200 1\n100 2\n", "line 2: the frequency is not above"},
      {"0 1\n", "line 1: the frequency is not above 0 Hz"},
      {"-5 1\n", "not above 0 Hz"},
      {"100 nan\n", "not a finite number"},
      {"100 inf\n", "not a finite number"},
      {"100 1e999\n", "not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(parseResponse(c.text, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

TEST(ResponseFile, WhatIsWrittenReadsBack) {
  ResponseCurve curve;
  curve.comments = {"Clarivox measurement", "Smoothing: 1/6 octave"};
  curve.hz = {20, 25.198421, 31.748021, 20000};
  curve.db = {-12.3456, 0, 3.5, -40.25};
  curve.phaseDeg = {170, -179.99, 0, 45.5};
  const std::string text = formatResponse(curve);
  // The first comment line has 22 characters; with its newline and the next line's '*' that makes
  // 24.
  EXPECT_EQ(text.substr(0, 24), "* Clarivox measurement\n*");
  // -12.3456 is rounded to three decimals, giving -12.346.
  EXPECT_NE(text.find("\n20.000000 -12.346 170.00\n"), std::string::npos) << text;
  std::string why;
  const auto back = parseResponse(text, why);
  ASSERT_TRUE(back) << why;
  ASSERT_EQ(back->size(), curve.size());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    // The tolerances follow the printed decimals: level and phase may be off by half a unit of
    // their last digit, 0.0005 dB and 0.005 degrees, and the frequency, with six decimals, by one
    // unit.
    EXPECT_NEAR(back->hz[i], curve.hz[i], 1e-6);
    EXPECT_NEAR(back->db[i], curve.db[i], 5e-4);
    EXPECT_NEAR(back->phaseDeg[i], curve.phaseDeg[i], 5e-3);
  }
  // Without phases, two columns.
  curve.phaseDeg.assign(curve.size(), std::nan(""));
  // The newline straight after the level shows that no third column was written.
  EXPECT_NE(formatResponse(curve).find("\n20000.000000 -40.250\n"), std::string::npos);
}

}  // namespace
}  // namespace velcvx::measure
