// Line charts as SVG, drawn with GNU libplot (plotutils): one or more panels
// of labelled axes with grid lines, curves and a legend, on one page.
//
// The figure's types are in plot_figure.h. The SVG carries each curve as a
// <polyline> whose points are in page units, so Panel::toPageX/toPageY and
// fromPageX/fromPageY convert between data values and what the file holds.
#pragma once

#include <string>
#include <vector>

#include "toolkit/plot_figure.h"

namespace velcvx::tools::plot {

// Renders the figure as an SVG document. False with `problem` set when
// libplot fails.
bool renderSvg(const Figure& figure, std::string& svg, std::string& problem);

// Tick positions for an axis: "nice" steps (1, 2 or 5 times a power of ten)
// on a linear axis, 1-2-5 per decade on a logarithmic one.
std::vector<double> ticksFor(const Axis& axis);

// A tick's label: "20", "1k", "2.5", "-10".
std::string tickLabel(double value, bool logarithmic);

}  // namespace velcvx::tools::plot
