// What a response curve answers without any analysis: the part of the
// measurement that the Windows build, which has no FFTW, needs too.
#include <algorithm>
#include <cmath>

#include "measure/measurement.h"

namespace velcvx::measure {

double levelAt(const ResponseCurve& curve, double hz) {
  if (curve.hz.empty()) return 0.0;
  if (hz <= curve.hz.front()) return curve.db.front();
  if (hz >= curve.hz.back()) return curve.db.back();
  const auto upper = std::upper_bound(curve.hz.begin(), curve.hz.end(), hz);
  const std::size_t j = static_cast<std::size_t>(upper - curve.hz.begin());
  const double x0 = std::log(curve.hz[j - 1]);
  const double x1 = std::log(curve.hz[j]);
  const double t = (std::log(hz) - x0) / (x1 - x0);
  return curve.db[j - 1] + t * (curve.db[j] - curve.db[j - 1]);
}

}  // namespace velcvx::measure
