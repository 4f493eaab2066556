// A simulated speaker for the measurement's tests: biquads written out from
// the Audio EQ Cookbook's formulas, a gain and a delay, run sample by
// sample in double precision, and their response evaluated directly (and
// power averaged over a fractional-octave band on a fine grid): the
// expected values, apart from the FFTs under test.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace velcvx::measure::testing_support {

inline constexpr double kRate = 48000.0;
inline constexpr double kPi = std::numbers::pi;

struct Biquad {
  double b0, b1, b2, a1, a2;  // a0 = 1, y = b.x - a1 y1 - a2 y2
};

inline Biquad highPass(double hz, double q) {
  const double w = 2 * kPi * hz / kRate, c = std::cos(w), alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}
inline Biquad peaking(double hz, double gainDb, double q) {
  const double a = std::pow(10.0, gainDb / 40), w = 2 * kPi * hz / kRate, c = std::cos(w);
  const double alpha = std::sin(w) / (2 * q), a0 = 1 + alpha / a;
  return {(1 + alpha * a) / a0, -2 * c / a0, (1 - alpha * a) / a0, -2 * c / a0, (1 - alpha / a) / a0};
}

struct Device {
  std::vector<Biquad> sections;
  double gain = 1.0;
  std::size_t delay = 0;

  double powerAt(double hz) const {
    const std::complex<double> z1 = std::polar(1.0, -2 * kPi * hz / kRate), z2 = z1 * z1;
    double p = gain * gain;
    for (const Biquad& s : sections) p *= std::norm((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
    return p;
  }
  // The 1/fraction-octave power average around `hz`, on a fine linear grid.
  double smoothedDb(double hz, double fraction) const {
    const double edge = std::pow(2.0, 1.0 / (2 * fraction));
    const int n = 400;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += powerAt(hz / edge + (hz * edge - hz / edge) * (i + 0.5) / n);
    return 10 * std::log10(sum / n);
  }
  std::vector<float> play(const std::vector<float>& signal, std::size_t frames) const {
    std::vector<double> x(frames, 0.0);
    for (std::size_t i = 0; i < signal.size() && i + delay < frames; ++i) x[i + delay] = signal[i];
    for (const Biquad& s : sections) {
      double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
      for (double& v : x) {
        const double y = s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
        x2 = x1, x1 = v, y2 = y1, y1 = y;
        v = y;
      }
    }
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(gain * x[i]);
    return out;
  }
};

// A small laptop speaker: a high-pass at 300 Hz and a 4 kHz peak, 6 dB down.
inline Device laptop() { return Device{{highPass(300, 0.707), peaking(4000, 8, 2)}, 0.5, 0}; }

}  // namespace velcvx::measure::testing_support
