/*
 * Turns response curves and a tuning result into figure descriptions for others to draw. Both
 * builders set the axes, append series made by curveSeries() and then call fitLevels(), which
 * replaces the provisional level range, so it must follow the last series added to its panel.
 */
#include "measure/measure_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velcvx::measure {

using namespace tools::plot;

namespace {

// The y range holding every point, in whole multiples of 5 dB.
void fitLevels(Panel& panel) {
  double lo = 1e300;
  double hi = -1e300;
  for (const Series& s : panel.series) {
    for (const auto& [x, y] : s.points) {
      lo = std::min(lo, y);
      hi = std::max(hi, y);
    }
  }
  // Without points lo is still above hi; both become 0 and the axis runs from -5 to 5 dB.
  if (!(lo <= hi)) lo = hi = 0.0;
  // Rounds outwards and adds one more step, so that no curve touches the edge: levels from -12.3
  // to 3 dB give -20 to 10.
  panel.y.min = std::floor(lo / 5.0) * 5.0 - 5.0;
  panel.y.max = std::ceil(hi / 5.0) * 5.0 + 5.0;
}

Series curveSeries(const std::string& label, int colour, const std::vector<double>& hz, const std::vector<double>& db,
                   double shift, Dash dash = Dash::kSolid) {
  Series s;
  s.label = label;
  s.colour = seriesColour(colour);
  s.dash = dash;
  // Stops at the shorter list. The shift is subtracted: a point at -7 dB with a shift of 3 is
  // drawn at -10.
  for (std::size_t i = 0; i < hz.size() && i < db.size(); ++i) s.points.emplace_back(hz[i], db[i] - shift);
  return s;
}

std::string deviationText(const char* what, const measure::Deviation& d) {
  char text[96];
  std::snprintf(text, sizeof text, "%s, RMS %.1f dB", what, d.rmsDb);
  return text;
}

}  // namespace

Figure measuredFigure(const std::vector<ResponseCurve>& curves, const std::vector<std::string>& labels) {
  Figure figure;
  Panel panel;
  panel.title = "Measured response";
  panel.x = Axis{"Frequency (Hz)", 20.0, 20000.0, true};
  panel.y = Axis{"Level (dB)", -40.0, 10.0, false};
  double lowest = 20000.0;
  double highest = 20.0;
  for (std::size_t c = 0; c < curves.size(); ++c) {
    const ResponseCurve& curve = curves[c];
    panel.series.push_back(curveSeries(c < labels.size() ? labels[c] : "", static_cast<int>(c), curve.hz, curve.db, 0.0));
    if (!curve.hz.empty()) {
      // Takes the ends of the list as its extremes, so the frequencies must ascend.
      lowest = std::min(lowest, curve.hz.front());
      highest = std::max(highest, curve.hz.back());
    }
  }
  // Goes down to a power of ten, held within 1 to 20 Hz: curves from 25 Hz start the axis at 10,
  // curves from 120 Hz at 20 instead of 100.
  panel.x.min = std::clamp(std::pow(10.0, std::floor(std::log10(lowest))), 1.0, 20.0);
  panel.x.max = std::max(highest, 20000.0);
  fitLevels(panel);
  figure.panels.push_back(panel);
  return figure;
}

Figure tuneFigure(const TuneResult& result) {
  Figure figure;
  figure.height = 760.0;
  Panel top;
  top.title = "Measured, target and predicted (at the quiet end of the boost law)";
  top.x = Axis{"Frequency (Hz)", measure::kTuneLowHz, measure::kTuneHighHz, true};
  top.y = Axis{"Level (dB)", -30.0, 10.0, false};
  top.bottom = 330.0;
  top.top = 700.0;
  top.series.push_back(curveSeries("target", 2, result.hz, result.target, 0.0, Dash::kDashed));
  top.series.push_back(curveSeries(deviationText("measured", result.before), 0, result.hz, result.measured,
                                   result.before.offsetDb));
  top.series.push_back(curveSeries(deviationText("predicted", result.after), 1, result.hz, result.predicted,
                                   result.after.offsetDb));
  fitLevels(top);
  Panel bottom;
  bottom.title = "The tuning at the quiet end";
  bottom.x = top.x;
  bottom.y = Axis{"Boost (dB)", -10.0, 10.0, false};
  bottom.bottom = 60.0;
  bottom.top = 250.0;
  bottom.series.push_back(curveSeries("correction", 3, result.hz, result.correction, 0.0));
  fitLevels(bottom);
  figure.panels = {top, bottom};
  return figure;
}

}  // namespace velcvx::measure
