// The pictures `cvx plot` draws, as figures for plot_svg: the equaliser's
// magnitude responses and its boost law (tuning_figures.h), and a processed
// file's trace.
#pragma once

#include <vector>

#include "tools/trace/trace.h"
#include "tools/tuning/plot_svg.h"
#include "toolkit/tuning_figures.h"

namespace velcvx::tools::plot {

// Leveler gain (dB) and equaliser boost (dB) over time, one panel each.
Figure traceFigure(const std::vector<TraceRow>& rows);

}  // namespace velcvx::tools::plot
