// The signal every benchmark and peer is measured on: four seconds of
// interleaved stereo at 48 kHz, a few mixed tones under a slow swell from
// quiet to loud plus a little noise, peaks near -6 dBFS. The in-process
// benchmarks cycle through it; bench_signal_file writes it, cycled, to a long
// WAV file for the whole-process peers (sox, cvx process, a file copy).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace velcvx::bench {

inline constexpr int32_t kBenchSampleRate = 48000;
inline constexpr int32_t kBenchSignalFrames = kBenchSampleRate * 4;

// Generated once; the same values in every program that includes this.
inline const std::vector<float>& benchSignal() {
  static const std::vector<float> signal = [] {
    std::vector<float> s(2 * static_cast<size_t>(kBenchSignalFrames));
    std::mt19937 rng(12345);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (int32_t f = 0; f < kBenchSignalFrames; ++f) {
      const double t = f / double{kBenchSampleRate};
      const double swell = 0.05 + 0.45 * (0.5 - 0.5 * std::cos(kTwoPi * 0.5 * t));
      const double tones = 0.5 * std::sin(kTwoPi * 220.0 * t) + 0.3 * std::sin(kTwoPi * 554.0 * t) +
                           0.2 * std::sin(kTwoPi * 2500.0 * t);
      s[2 * f] = static_cast<float>(swell * tones) + noise(rng);
      s[2 * f + 1] = static_cast<float>(swell * std::sin(kTwoPi * 330.0 * t + 0.7)) + noise(rng);
    }
    return s;
  }();
  return signal;
}

}  // namespace velcvx::bench
