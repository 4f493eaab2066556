/*
 * Turns trace rows into a two-panel figure, gain above boost, in one pass that also finds the gain
 * axis range; renderSvg can then draw it.
 */
#include "tools/tuning/plot_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace velcvx::tools::plot {

Figure traceFigure(const std::vector<TraceRow>& rows) {
  Figure figure;
  figure.height = 640.0;
  // The floor of 1e-3 keeps the time axis from having zero width when the only row is at 0 s.
  const double end = rows.empty() ? 1.0 : std::max(rows.back().timeSeconds, 1e-3);
  Panel gain;
  const bool levelerRan = std::any_of(rows.begin(), rows.end(), [](const TraceRow& r) { return r.levelerOn; });
  gain.title = levelerRan ? "Automatic level control: gain per block"
                          : "Automatic level control: off (0 dB throughout)";
  gain.x = Axis{"Time (s)", 0.0, end, false};
  gain.bottom = 380.0;
  gain.top = 590.0;
  Panel boost;
  boost.title = "Equaliser: boost per block";
  boost.x = gain.x;
  boost.y = Axis{"Boost (dB)", 0.0, 21.0, false};
  boost.bottom = 70.0;
  boost.top = 280.0;
  Series g{"leveler gain", seriesColour(0), Dash::kSolid, 1.5, {}};
  Series b{"boost (0.05 dB per step)", seriesColour(1), Dash::kSolid, 1.5, {}};
  double lo = -1.0;
  double hi = 1.0;
  for (const TraceRow& r : rows) {
    const double db = r.levelerOn ? levelerGainDb(r.levelerGainQ28) : 0.0;
    g.points.emplace_back(r.timeSeconds, db);
    b.points.emplace_back(r.timeSeconds, r.boostStep * tuning::kDbPerStep);
    // An infinite gain keeps its point but must not reach the axis limits.
    if (std::isfinite(db)) {
      lo = std::min(lo, db);
      hi = std::max(hi, db);
    }
  }
  // Limits widen outwards to multiples of 3 dB: -7.2 gives -9, and the starting -1 and 1 give at
  // least -3 to 3.
  gain.y = Axis{"Gain (dB)", std::floor(lo / 3.0) * 3.0, std::ceil(hi / 3.0) * 3.0, false};
  gain.series.push_back(std::move(g));
  boost.series.push_back(std::move(b));
  figure.panels.push_back(std::move(gain));
  figure.panels.push_back(std::move(boost));
  return figure;
}

}  // namespace velcvx::tools::plot
