// Line charts as SVG, drawn with GNU libplot (plotutils): one or more panels
// of labelled axes with grid lines, curves and a legend, on one page.
//
// Coordinates: a page is `width` x `height` units with y upward (libplot's
// user space); the SVG carries each curve as a <polyline> whose points are
// in these units, so Panel::toPageX/toPageY and fromPageX/fromPageY convert
// between data values and what the file holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velcvx::tools::plot {

struct Axis {
  std::string label;
  double min = 0.0;
  double max = 1.0;
  bool logarithmic = false;  // decades with 2 and 5 between them
};

enum class Dash { kSolid, kDashed, kDotted };

struct Series {
  std::string label;   // shown in the legend; empty: not listed
  std::string colour;  // "#rrggbb"
  Dash dash = Dash::kSolid;
  double width = 1.5;  // page units
  std::vector<std::pair<double, double>> points;  // data values; y is clamped to the axis
};

// One chart: axes, curves and where on the page it sits (its plot area).
struct Panel {
  std::string title;
  Axis x;
  Axis y;
  std::vector<Series> series;
  double left = 80.0;  // plot area on the page
  double bottom = 60.0;
  double right = 760.0;
  double top = 440.0;

  double toPageX(double value) const;
  double toPageY(double value) const;
  double fromPageX(double page) const;
  double fromPageY(double page) const;
};

struct Figure {
  double width = 800.0;
  double height = 500.0;
  std::vector<Panel> panels;
};

// Renders the figure as an SVG document. False with `problem` set when
// libplot fails.
bool renderSvg(const Figure& figure, std::string& svg, std::string& problem);

// Tick positions for an axis: "nice" steps (1, 2 or 5 times a power of ten)
// on a linear axis, 1-2-5 per decade on a logarithmic one.
std::vector<double> ticksFor(const Axis& axis);

// A tick's label: "20", "1k", "2.5", "-10".
std::string tickLabel(double value, bool logarithmic);

}  // namespace velcvx::tools::plot
