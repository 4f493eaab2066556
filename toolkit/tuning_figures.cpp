/*
 * Turns a tuning blob into plot data, with no drawing done here. One figure samples each section's
 * gain over a logarithmic frequency grid for the requested boost steps. The other sweeps the level
 * of a steady sine and asks the law which step it settles at. Both rest on the same per-section
 * response in dB, and the functions keep no state between calls.
 */
#include "toolkit/tuning_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace velcvx::tools::plot {

namespace {

namespace bm = velcvx::tuning;

constexpr int kResponsePoints = 480;
constexpr double kFullScale = 32768.0;

// Sections run in series, so their linear gains multiply and their dB values add.
double cascadeDb(const bm::Blob& blob, int column, double hz, double rate) {
  return bm::sectionResponseDb(blob, 0, column, hz, rate) +
         bm::sectionResponseDb(blob, 1, column, hz, rate);
}

std::string formatHz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f Hz", hz);
  return text;
}

}  // namespace

std::vector<double> responseFrequencies(double sampleRate) {
  const double lo = 20.0;
  const double hi = std::min(20000.0, 0.499 * sampleRate);
  std::vector<double> f(kResponsePoints);
  for (int i = 0; i < kResponsePoints; ++i) {
    // Equal ratios give equal spacing on a log axis. At 48000 Hz the span is 20 to 20000, so each
    // point is about 1.45% above the last. Dividing by the count minus one puts the final point at
    // the upper limit.
    f[i] = lo * std::pow(hi / lo, static_cast<double>(i) / (kResponsePoints - 1));
  }
  return f;
}

Figure responseFigure(const bm::Blob& blob, const std::vector<int>& steps, double sampleRate) {
  Figure figure;
  Panel panel;
  char title[96];
  std::snprintf(title, sizeof title, "Equaliser magnitude response at %.0f Hz", sampleRate);
  panel.title = title;
  const std::vector<double> freqs = responseFrequencies(sampleRate);
  panel.x = Axis{"Frequency (Hz)", freqs.front(), freqs.back(), true};
  // Starting both extremes at zero keeps the 0 dB line in view, even when every curve lies on one
  // side of it.
  double lo = 0.0;
  double hi = 0.0;
  int colour = 0;
  for (int step : steps) {
    const int column = bm::columnForStep(step);
    // The colour advances once per step, so a step's three curves share it and differ by dash.
    const std::string c = seriesColour(colour++);
    Series s0{"", c, Dash::kDotted, 1.2, {}};
    Series s1{"", c, Dash::kDashed, 1.2, {}};
    char label[64];
    std::snprintf(label, sizeof label, "step %d", step);
    Series both{label, c, Dash::kSolid, 2.0, {}};
    for (double hz : freqs) {
      const double a = bm::sectionResponseDb(blob, 0, column, hz, sampleRate);
      const double b = bm::sectionResponseDb(blob, 1, column, hz, sampleRate);
      s0.points.emplace_back(hz, a);
      s1.points.emplace_back(hz, b);
      both.points.emplace_back(hz, a + b);
      lo = std::min({lo, a, b, a + b});
      hi = std::max({hi, a, b, a + b});
    }
    panel.series.push_back(std::move(s0));
    panel.series.push_back(std::move(s1));
    panel.series.push_back(std::move(both));
  }
  // These three have no points and only name the dash styles. They follow the curves, so the
  // curves of step i still start at index 3 * i.
  panel.series.push_back(Series{"cascade (solid)", "#333333", Dash::kSolid, 2.0, {}});
  panel.series.push_back(Series{"section 0 (dotted)", "#333333", Dash::kDotted, 1.2, {}});
  panel.series.push_back(Series{"section 1 (dashed)", "#333333", Dash::kDashed, 1.2, {}});
  // Limits snap outwards to multiples of 5, with at least 0.5 dB spare on top: extremes of -3.2
  // and 9.7 give -5 to 15. With no steps the axis is 0 to 5, never zero height.
  panel.y = Axis{"Gain (dB)", std::floor(lo / 5.0) * 5.0, std::ceil((hi + 0.5) / 5.0) * 5.0, false};
  figure.panels.push_back(std::move(panel));
  return figure;
}

int steadyStepForTone(const bm::Blob& blob, const bm::LawModel& law, double frequencyHz,
                      double levelDbfs, double sampleRate) {
  const double full = bm::columnForStep(400);
  const double detectorGainDb = cascadeDb(blob, static_cast<int>(full), frequencyHz, sampleRate);
  // Adding dB in the exponent multiplies the gains: -20 dBFS with +14 dB of detector gain is -6
  // dB, about 16423 before the input gain. The result is not clamped to full scale.
  const double peak = kFullScale * std::pow(10.0, (levelDbfs + detectorGainDb) / 20.0) * law.inputGain;
  return bm::lawStep(law, peak);
}

Figure lawFigure(const bm::Blob& blob, double sampleRate) {
  const bm::LawModel law = bm::lawModelOf(blob.header);
  Figure figure;
  Panel panel;
  char title[128];
  std::snprintf(title, sizeof title, "Boost law: ceiling %d dB, slopeSelect %d (steady sine input)",
                blob.header.boostCeiling, blob.header.slopeSelect);
  panel.title = title;
  panel.x = Axis{"Input peak level (dBFS)", -60.0, 0.0, false};
  panel.y = Axis{"Boost (dB)", 0.0, 21.0, false};
  std::vector<double> tones = {1000.0};
  for (int s = 0; s < bm::kSections; ++s) tones.push_back(bm::columnPeak(blob, s, 0, sampleRate).hz);
  int colour = 0;
  for (double hz : tones) {
    Series s{"sine at " + formatHz(hz), seriesColour(colour++), Dash::kSolid, 2.0, {}};
    for (int i = 0; i <= 600; ++i) {
      // Computed from the index, not accumulated, so rounding error does not build up over the 601
      // points.
      const double level = -60.0 + 0.1 * i;
      s.points.emplace_back(level, steadyStepForTone(blob, law, hz, level, sampleRate) * bm::kDbPerStep);
    }
    panel.series.push_back(std::move(s));
  }
  figure.panels.push_back(std::move(panel));
  return figure;
}

}  // namespace velcvx::tools::plot
