/*
 * Turns a Figure into SVG text by having libplot draw into a memory stream. renderSvg opens the
 * stream, creates a plotter on it, maps the page to figure units and hands the panels to
 * drawPanel, which draws grid and ticks, frame and labels, curves and then the legend, so later
 * parts lie on top. Pen colour, line mode and width are state of the plotter that lasts between
 * calls, so a drawing step has to set what it relies on. ticksFor and tickLabel work out the axis
 * marks without a plotter.
 */
#include "tools/tuning/plot_svg.h"

#include <plot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velcvx::tools::plot {

namespace {

constexpr double kPageUnitsPerCm = 40.0;  // 800 units = 20 cm
constexpr double kTickFontSize = 11.0;
constexpr double kLabelFontSize = 13.0;
constexpr double kTitleFontSize = 15.0;
constexpr const char* kFont = "Helvetica";
constexpr const char* kAxisColour = "#333333";
constexpr const char* kGridColour = "#dddddd";

const char* lineMode(Dash dash) {
  switch (dash) {
    case Dash::kSolid: return "solid";
    case Dash::kDashed: return "longdashed";
    case Dash::kDotted: return "dotted";
  }
  return "solid";
}

// Owns one libplot plotter writing SVG to a memory stream.
class Plotter {
 public:
  // libplot takes its parameters when the plotter is created, so they are set before pl_newpl_r. A
  // width of 800 asks for xsize=20cm. If creation fails, get() returns null.
  Plotter(const Figure& figure, std::FILE* out) {
    params_ = pl_newplparams();
    char size[96];
    std::snprintf(size, sizeof size, "a4,xsize=%gcm,ysize=%gcm", figure.width / kPageUnitsPerCm,
                  figure.height / kPageUnitsPerCm);
    pl_setplparam(params_, "PAGESIZE", size);
    // One <polyline> per curve, however many points it has.
    pl_setplparam(params_, "MAX_LINE_LENGTH", const_cast<char*>("1000000"));
    pl_setplparam(params_, "BG_COLOR", const_cast<char*>("white"));
    plotter_ = pl_newpl_r("svg", nullptr, out, stderr, params_);
  }
  ~Plotter() {
    if (plotter_ != nullptr) pl_deletepl_r(plotter_);
    pl_deleteplparams(params_);
  }
  Plotter(const Plotter&) = delete;
  Plotter& operator=(const Plotter&) = delete;

  plPlotter* get() const { return plotter_; }

 private:
  plPlotterParams* params_ = nullptr;
  plPlotter* plotter_ = nullptr;
};

// Ending the path keeps segments that meet from joining into one polyline; the tests recognise
// curves by their having more than two points.
void line(plPlotter* pl, double x0, double y0, double x1, double y1) {
  pl_fline_r(pl, x0, y0, x1, y1);
  pl_endpath_r(pl);
}

void text(plPlotter* pl, double x, double y, int horizontal, int vertical, const std::string& s,
          double size, double angle = 0.0) {
  pl_ffontsize_r(pl, size);
  pl_ftextangle_r(pl, angle);
  pl_fmove_r(pl, x, y);
  pl_alabel_r(pl, horizontal, vertical, s.c_str());
  // Without this reset the rotated y label would tilt the text drawn after it.
  pl_ftextangle_r(pl, 0.0);
}

void drawPanel(plPlotter* pl, const Panel& panel) {
  // Grid and ticks.
  pl_linemod_r(pl, "solid");
  pl_flinewidth_r(pl, 0.6);
  pl_fontname_r(pl, kFont);
  for (double t : ticksFor(panel.x)) {
    const double x = panel.toPageX(t);
    pl_pencolorname_r(pl, kGridColour);
    line(pl, x, panel.bottom, x, panel.top);
    pl_pencolorname_r(pl, kAxisColour);
    line(pl, x, panel.bottom, x, panel.bottom - 4.0);
    text(pl, x, panel.bottom - 7.0, 'c', 't', tickLabel(t, panel.x.logarithmic), kTickFontSize);
  }
  for (double t : ticksFor(panel.y)) {
    const double y = panel.toPageY(t);
    pl_pencolorname_r(pl, kGridColour);
    line(pl, panel.left, y, panel.right, y);
    pl_pencolorname_r(pl, kAxisColour);
    line(pl, panel.left - 4.0, y, panel.left, y);
    text(pl, panel.left - 7.0, y, 'r', 'c', tickLabel(t, panel.y.logarithmic), kTickFontSize);
  }
  // Frame, labels, title.
  pl_pencolorname_r(pl, kAxisColour);
  pl_flinewidth_r(pl, 1.0);
  pl_fbox_r(pl, panel.left, panel.bottom, panel.right, panel.top);
  pl_endpath_r(pl);
  text(pl, (panel.left + panel.right) / 2.0, panel.bottom - 24.0, 'c', 't', panel.x.label,
       kLabelFontSize);
  text(pl, panel.left - 48.0, (panel.bottom + panel.top) / 2.0, 'c', 'c', panel.y.label,
       kLabelFontSize, 90.0);
  if (!panel.title.empty()) {
    text(pl, (panel.left + panel.right) / 2.0, panel.top + 10.0, 'c', 'b', panel.title,
         kTitleFontSize);
  }

  // Curves, clamped to the y range; x outside the range is dropped.
  for (const Series& s : panel.series) {
    pl_pencolorname_r(pl, s.colour.c_str());
    pl_linemod_r(pl, lineMode(s.dash));
    pl_flinewidth_r(pl, s.width);
    bool first = true;
    for (const auto& [x, y] : s.points) {
      // A point skipped here or on the next line does not lift the pen, so the curve runs straight
      // on to the next kept point. Taking min and max allows an axis whose min is above its max.
      if (x < std::min(panel.x.min, panel.x.max) || x > std::max(panel.x.min, panel.x.max)) continue;
      if (!std::isfinite(y)) continue;
      // On a 0 to 21 axis a value of 25 is drawn at 21, so the curve follows the frame's edge.
      const double cy = std::clamp(y, std::min(panel.y.min, panel.y.max), std::max(panel.y.min, panel.y.max));
      if (first) {
        pl_fmove_r(pl, panel.toPageX(x), panel.toPageY(cy));
        first = false;
      } else {
        pl_fcont_r(pl, panel.toPageX(x), panel.toPageY(cy));
      }
    }
    pl_endpath_r(pl);
  }

  // Legend: top right inside the plot area, one row per labelled series.
  pl_linemod_r(pl, "solid");
  double rowY = panel.top - 16.0;
  const double x0 = panel.right - 190.0;
  for (const Series& s : panel.series) {
    // An unlabelled series takes up no row. A labelled one without points still gets its row.
    if (s.label.empty()) continue;
    pl_pencolorname_r(pl, s.colour.c_str());
    pl_linemod_r(pl, lineMode(s.dash));
    pl_flinewidth_r(pl, s.width);
    line(pl, x0, rowY, x0 + 28.0, rowY);
    pl_pencolorname_r(pl, kAxisColour);
    text(pl, x0 + 34.0, rowY, 'l', 'c', s.label, kTickFontSize);
    rowY -= 15.0;
  }
  pl_linemod_r(pl, "solid");
}

}  // namespace

std::vector<double> ticksFor(const Axis& axis) {
  std::vector<double> ticks;
  const double lo = std::min(axis.min, axis.max);
  const double hi = std::max(axis.min, axis.max);
  if (axis.logarithmic) {
    // The range must be positive, as its logarithm is taken. For a low end of 20 the first decade
    // is 10: 10 is rejected, 20 and 50 are kept. The tolerance saves end ticks that rounding puts
    // just outside.
    for (double decade = std::pow(10.0, std::floor(std::log10(lo))); decade <= hi; decade *= 10.0) {
      for (double m : {1.0, 2.0, 5.0}) {
        const double t = m * decade;
        if (t >= lo * (1 - 1e-9) && t <= hi * (1 + 1e-9)) ticks.push_back(t);
      }
    }
    return ticks;
  }
  // About 5 to 10 ticks.
  const double span = hi - lo;
  if (!(span > 0.0)) return {lo};
  // For 0 to 25, raw is 3.125 and power is 1, so 1 and 2 are too small and the step is 5. A span
  // of 60 gives raw 7.5, which needs the 10.
  const double raw = span / 8.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= raw) break;
  }
  for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + step * 1e-9; t += step) {
    // Repeated adding can miss zero by a hair and ceil can yield negative zero; either would spoil
    // the "0" label.
    ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  }
  return ticks;
}

std::string tickLabel(double value, bool logarithmic) {
  char buffer[32];
  if (logarithmic && value >= 1000.0) {
    std::snprintf(buffer, sizeof buffer, "%gk", value / 1000.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", value);
  }
  return buffer;
}

bool renderSvg(const Figure& figure, std::string& svg, std::string& problem) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  if (out == nullptr) {
    problem = "cannot open a memory stream";
    return false;
  }
  bool ok = false;
  {
    // The inner scope destroys the plotter while its stream is still open.
    Plotter plotter(figure, out);
    plPlotter* pl = plotter.get();
    if (pl != nullptr && pl_openpl_r(pl) >= 0) {
      pl_fspace_r(pl, 0.0, 0.0, figure.width, figure.height);
      pl_erase_r(pl);
      for (const Panel& panel : figure.panels) drawPanel(pl, panel);
      ok = pl_closepl_r(pl) >= 0;
    }
  }
  // Closing the stream settles data and size, so the copy comes after it. The buffer must be freed
  // whether or not drawing worked; on failure svg keeps its old content.
  std::fclose(out);
  if (ok) svg.assign(data, size);
  std::free(data);
  if (!ok) problem = "libplot could not draw the figure";
  return ok;
}

}  // namespace velcvx::tools::plot
