// The pictures of a measurement and of a design for it, as figures for
// plot_svg (`cvx plot measured`, `cvx tune --plot`) or the page: level (dB)
// against frequency on a logarithmic axis.
#pragma once

#include <string>
#include <vector>

#include "toolkit/plot_figure.h"
#include "measure/measurement.h"
#include "measure/tune_design.h"

namespace velcvx::measure {

using tools::plot::Figure;

// One curve per response, labelled with `labels` (the files' names).
Figure measuredFigure(const std::vector<ResponseCurve>& curves, const std::vector<std::string>& labels);

// Measured, target and predicted over the design's band, each shifted by
// its level offset so that they meet the target where it lies, and the
// tuning's correction at the quiet end below.
Figure tuneFigure(const TuneResult& result);

}  // namespace velcvx::measure
