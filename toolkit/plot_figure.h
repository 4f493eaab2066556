// The data of a line chart, whoever draws it: panels of labelled axes with
// curves, on one page. plot_svg renders it with GNU libplot; the tuning
// page sends the curves to the browser, which draws them itself.
//
// Coordinates: a page is `width` x `height` units with y upward (libplot's
// user space); Panel::toPageX/toPageY and fromPageX/fromPageY convert
// between data values and page units.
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

// The colour of the `index`th curve of a chart, cycling through ten.
const char* seriesColour(int index);

}  // namespace velcvx::tools::plot
