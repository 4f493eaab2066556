// The pictures of a tuning, as figures: the equaliser's magnitude responses
// and its boost law. `cvx plot` draws them as SVG (plot_svg); the tuning page
// sends their curves to the browser. No drawing library is needed here, so
// the Windows build has them too.
#pragma once

#include <vector>

#include "tuning/blob_model.h"
#include "toolkit/plot_figure.h"

namespace velcvx::tools::plot {

// Magnitude response in dB (20 Hz up to 20 kHz or just below half the
// rate) of section 0 (dotted), section 1 (dashed) and the cascade (solid)
// at each boost step in `steps` (0..400), from the Q28 coefficients the
// product runs, for a stream at `sampleRate`. Series order: for each step,
// section 0, section 1, cascade.
Figure responseFigure(const tuning::Blob& blob, const std::vector<int>& steps, double sampleRate);

// Frequencies the response curves are evaluated at.
std::vector<double> responseFrequencies(double sampleRate);

// The boost law: the steady boost (dB, 0.05 dB steps) against the input
// peak level (dBFS) of a sine at 1 kHz and at each section's full-boost
// peak frequency, with the blob's gains, ceiling and slope.
Figure lawFigure(const tuning::Blob& blob, double sampleRate);

// The boost step the law settles at for a sine of `levelDbfs` at
// `frequencyHz`: the detector sees it through the input gain and both
// sections at full boost.
int steadyStepForTone(const tuning::Blob& blob, const tuning::LawModel& law, double frequencyHz,
                      double levelDbfs, double sampleRate);

}  // namespace velcvx::tools::plot
