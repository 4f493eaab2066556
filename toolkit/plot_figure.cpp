/*
 * Converts between data values and page units through a fraction of the axis, 0 at min and 1 at
 * max, and picks curve colours from a fixed palette.
 */
#include "toolkit/plot_figure.h"

#include <cmath>

namespace velcvx::tools::plot {

namespace {

constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
constexpr int kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// Not clamped, so a value outside the axis gives a fraction below 0 or above 1. min and max must
// differ, and a logarithmic axis needs positive limits and values: 100 on 10 to 1000 gives (2 - 1)
// / (3 - 1) = 0.5.
double axisPosition(const Axis& axis, double value) {
  if (axis.logarithmic) {
    return (std::log10(value) - std::log10(axis.min)) / (std::log10(axis.max) - std::log10(axis.min));
  }
  return (value - axis.min) / (axis.max - axis.min);
}

// Inverse of axisPosition: 0.5 on a logarithmic 10 to 1000 gives 10^(1 + 0.5 * 2) = 100.
double axisValue(const Axis& axis, double position) {
  if (axis.logarithmic) {
    const double lo = std::log10(axis.min);
    return std::pow(10.0, lo + position * (std::log10(axis.max) - lo));
  }
  return axis.min + position * (axis.max - axis.min);
}

}  // namespace

double Panel::toPageX(double value) const { return left + axisPosition(x, value) * (right - left); }
double Panel::toPageY(double value) const { return bottom + axisPosition(y, value) * (top - bottom); }
double Panel::fromPageX(double page) const { return axisValue(x, (page - left) / (right - left)); }
double Panel::fromPageY(double page) const { return axisValue(y, (page - bottom) / (top - bottom)); }

// The index must not be negative; 12 gives entry 2.
const char* seriesColour(int index) { return kPalette[index % kPaletteSize]; }

}  // namespace velcvx::tools::plot
