// The design recipe of the filter bank's peaking sections, shared by the
// table generator and the tuning library (tuning/) that designs coefficient blobs, so that a blob
// designed from the built-in description reproduces the built-in tables bit
// for bit.
//
// Recipe: the peaking EQ of the Audio EQ Cookbook, evaluated in double
// precision and normalised by a0. Column c of 401 carries the gain
// Gmax * min(1, (400 - c) / 380) dB: columns 0 to 20 the full gain, column 400
// none (the identity). The caller stores each value as a float and converts
// it to Q28 with fixed::floatToQ28.
//
// Reproducing the tables exactly needs the same evaluation everywhere:
// compile the callers with floating-point contraction off (-ffp-contract=off)
// and strict double evaluation (FLT_EVAL_METHOD 0).
#pragma once

#include <cmath>
#include <numbers>

namespace velcvx::design {

inline constexpr int kDesignColumns = 401;      // boost steps 400 .. 0
inline constexpr int kFullGainColumns = 380;    // columns 0..20 carry the full gain

// The rate every tuning is designed at: the built-in tables', a plugin's
// controls' and the default of `cvx blob make --rate`. The engine runs the
// same tables at 48000 Hz, where every frequency lies 48000/44100 higher.
inline constexpr double kDesignRate = 44100.0;

// One section as a user describes it: centre, boost at full boost (columns
// 0..20) and quality.
struct SectionParameters {
  double centreHz;
  double fullGainDb;
  double q;
};

// The two sections of the built-in tables.
inline constexpr SectionParameters kBuiltinSections[2] = {{544.0, 12.0, 1.0}, {2525.0, 19.0, 1.0}};

// One designed section, normalised by a0, with the feedback terms negated as
// the coefficient tables store them.
struct BiquadDesign {
  double b0, b1, b2, negA1, negA2;
};

// The gain of column `column` (0..400) of a section whose full gain is
// `fullGainDb`.
inline double columnGainDb(double fullGainDb, int column) {
  const double share = std::fmin(1.0, (400.0 - column) / kFullGainColumns);
  return fullGainDb * share;
}

// Peaking EQ at `centreHz` with `gainDb` of boost (negative: cut) and quality
// `q`, for a stream at `sampleRate` Hz.
inline BiquadDesign peakingEq(double centreHz, double gainDb, double q, double sampleRate) {
  const double a = std::pow(10.0, gainDb / 40.0);
  const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double cosW0 = std::cos(w0);
  const double b0 = 1.0 + alpha * a;
  const double b1 = -2.0 * cosW0;
  const double b2 = 1.0 - alpha * a;
  const double a0 = 1.0 + alpha / a;
  const double a1 = -2.0 * cosW0;
  const double a2 = 1.0 - alpha / a;
  return BiquadDesign{b0 / a0, b1 / a0, b2 / a0, -a1 / a0, -a2 / a0};
}

// Column `column` (0..400) of the section `section` for a stream at
// `sampleRate`: the one step of the recipe that the table generator and the
// tuning library share.
inline BiquadDesign designColumn(const SectionParameters& section, int column, double sampleRate) {
  return peakingEq(section.centreHz, columnGainDb(section.fullGainDb, column), section.q, sampleRate);
}

}  // namespace velcvx::design
