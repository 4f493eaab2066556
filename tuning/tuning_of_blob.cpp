#include "tuning/tuning_of_blob.h"

#include <array>
#include <cmath>
#include <numbers>


namespace velcvx::tuning {

namespace {

double roundTo(double value, double unit) { return std::round(value / unit) * unit; }

// A peaking EQ normalised by a0 = 1 + alpha / A has a0 + a2 = 2, b1 = a1 =
// -2 cos(w0) / a0, b0 = (1 + alpha A) / a0: from these come w0, alpha A and
// alpha / A, and so A, alpha and Q.
std::optional<SectionDesign> sectionOf(const Blob& b, int section, double rate) {
  const double b0 = static_cast<double>(b.at(kB0, section, 0));
  const double a1 = -static_cast<double>(b.at(kNegA1, section, 0));
  const double a2 = -static_cast<double>(b.at(kNegA2, section, 0));
  if (!std::isfinite(b0) || !std::isfinite(a1) || !std::isfinite(a2) || !(1.0 + a2 > 0.0)) {
    return std::nullopt;
  }
  const double a0 = 2.0 / (1.0 + a2);
  const double cosW0 = -a1 * a0 / 2.0;
  const double alphaOverA = a0 - 1.0;
  const double alphaTimesA = b0 * a0 - 1.0;
  if (!(std::fabs(cosW0) < 1.0) || !(alphaOverA > 0.0) || !(alphaTimesA > 0.0)) return std::nullopt;
  const double w0 = std::acos(cosW0);
  const double gain = std::sqrt(alphaTimesA / alphaOverA);
  const double alpha = std::sqrt(alphaTimesA * alphaOverA);
  SectionDesign d;
  d.centreHz = roundTo(w0 * rate / (2.0 * std::numbers::pi), 0.01);
  d.fullGainDb = roundTo(40.0 * std::log10(gain), 0.01);
  d.q = roundTo(std::sin(w0) / (2.0 * alpha), 0.001);
  if (!(d.centreHz > 0.0) || !(d.q > 0.0)) return std::nullopt;
  return d;
}

// Column 0 of a section designed from `d`, as the blob stores it.
std::array<float, kTables> fullColumn(const SectionDesign& d, double rate) {
  const design::BiquadDesign c = design::designColumn({d.centreHz, d.fullGainDb, d.q}, 0, rate);
  return {static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
          static_cast<float>(c.negA1), static_cast<float>(c.negA2)};
}

// Single precision keeps too little of a low centre frequency (cos w0 near 1)
// or of Q for the rounded estimate to be the one designed: the description
// among the rounded values near it that gives column 0 exactly, if any.
SectionDesign exactNear(const Blob& b, int section, const SectionDesign& estimate,
                            double rate) {
  std::array<float, kTables> stored{};
  for (int t = 0; t < kTables; ++t) stored[t] = b.at(t, section, 0);
  if (fullColumn(estimate, rate) == stored) return estimate;
  constexpr int kHzSteps = 40;
  constexpr int kDbSteps = 3;
  constexpr int kQSteps = 40;
  for (int dh = 0; dh <= kHzSteps; ++dh) {
    for (int hzSign : {1, -1}) {
      for (int dq = -kQSteps; dq <= kQSteps; ++dq) {
        for (int dg = -kDbSteps; dg <= kDbSteps; ++dg) {
          const SectionDesign d{roundTo(estimate.centreHz + hzSign * dh * 0.01, 0.01),
                                    roundTo(estimate.fullGainDb + dg * 0.01, 0.01),
                                    roundTo(estimate.q + dq * 0.001, 0.001)};
          if (d.centreHz > 0.0 && d.q > 0.0 && fullColumn(d, rate) == stored) return d;
        }
      }
      if (dh == 0) break;
    }
  }
  return estimate;
}

}  // namespace

std::optional<DescribedTuning> describeAt(const Blob& b, double sampleRate) {
  DescribedTuning out;
  out.tuning.sampleRate = sampleRate;
  out.tuning.header = b.header;
  for (int s = 0; s < kSections; ++s) {
    const std::optional<SectionDesign> d = sectionOf(b, s, sampleRate);
    if (!d) return std::nullopt;
    out.tuning.sections[s] = exactNear(b, s, *d, sampleRate);
  }
  const Blob again = designBlob(out.tuning);
  out.exact = compare(again, b, 0).elementsDiffering == 0;
  return out;
}

std::optional<DescribedTuning> describe(const Blob& b) {
  std::optional<DescribedTuning> first = describeAt(b, kDesignRate);
  if (first && first->exact) return first;
  if (std::optional<DescribedTuning> other = describeAt(b, 48000.0); other && other->exact) {
    return other;
  }
  return first;
}

}  // namespace velcvx::tuning
