// Test-only: the stereo signal the plugin's host tests feed: tones at the two
// built-in section frequencies and a third between them, with noise, under a
// level that steps between quiet and loud every quarter second, so the
// automatic level control and the equaliser's boost law both move. Never a
// single zero sample (the module's host skips all-zero periods).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velcvx::lv2::testing {

inline std::vector<float> makeTestSignal(int32_t sampleRate, int64_t frames, uint32_t seed = 1) {
  std::vector<float> samples(static_cast<size_t>(2 * frames));
  uint32_t noise = 0x9E3779B9u ^ seed;
  constexpr double kLevels[] = {0.05, 0.6, 0.01, 0.95, 0.2, 0.002};
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const double level = kLevels[static_cast<size_t>(i / (sampleRate / 4)) % std::size(kLevels)];
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double n = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.2;
    const double two = 2.0 * std::numbers::pi * t;
    const double left = 0.5 * std::sin(two * 544.0) + 0.3 * std::sin(two * 1200.0) + n;
    const double right = 0.5 * std::sin(two * 2525.0) + 0.2 * std::sin(two * 300.0) - n;
    // A floor of 1e-4 keeps every sample non-zero.
    samples[static_cast<size_t>(2 * i)] = static_cast<float>(level * left + (left >= 0 ? 1e-4 : -1e-4));
    samples[static_cast<size_t>(2 * i + 1)] = static_cast<float>(level * right + (right >= 0 ? 1e-4 : -1e-4));
  }
  return samples;
}

}  // namespace velcvx::lv2::testing
