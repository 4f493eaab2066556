#include "tools/audio_io/demo_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace velcvx::tools {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A plucked note: a few harmonics with a fast attack and exponential decay.
double note(double frequency, double t) {
  if (t < 0.0) return 0.0;
  const double envelope = std::min(1.0, t / 0.005) * std::exp(-3.0 * t);
  double v = 0.0;
  for (int h = 1; h <= 4; ++h) v += std::sin(kTwoPi * frequency * h * t) / (h * h);
  return envelope * v;
}

}  // namespace

StereoAudio makeDemoSignal() {
  // Two bars of a I-vi-IV-V progression, each chord half a second, played
  // twice: once with peaks near -30 dBFS, then near -6 dBFS.
  static constexpr double kChords[4][3] = {
      {261.63, 329.63, 392.00},  // C
      {220.00, 261.63, 329.63},  // Am
      {174.61, 220.00, 261.63},  // F
      {196.00, 246.94, 293.66},  // G
  };
  static constexpr double kBass[4] = {65.41, 55.00, 87.31, 98.00};
  constexpr double kChordSeconds = 0.625;
  constexpr int32_t kFrames = kRate * 5;

  StereoAudio audio;
  audio.sampleRate = kRate;
  audio.sourceChannels = 2;
  audio.samples.resize(2 * static_cast<size_t>(kFrames));
  for (int32_t f = 0; f < kFrames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    const int chordIndex = static_cast<int>(t / kChordSeconds);
    const double start = chordIndex * kChordSeconds;
    const auto& chord = kChords[chordIndex % 4];
    const double local = t - start;
    // Notes of the chord strummed 20 ms apart, panned across the image.
    double left = 0.0, right = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double v = note(chord[i], local - 0.02 * i);
      const double pan = 0.25 + 0.25 * i;
      left += (1.0 - pan) * v;
      right += pan * v;
    }
    const double bass = 0.8 * note(kBass[chordIndex % 4], local);
    left += bass;
    right += bass;
    // A soft hi-hat-like tick on every eighth note.
    const double tick = std::fmod(t, kChordSeconds / 4);
    const double hat = 0.05 * std::exp(-200.0 * tick) * std::sin(kTwoPi * 7000.0 * t);
    left += hat;
    right += hat;
    const double level = t < 2.5 ? 0.0185 : 0.29;  // peaks near -30 dBFS, then -6 dBFS
    audio.samples[2 * static_cast<size_t>(f)] = static_cast<float>(level * left / 1.2);
    audio.samples[2 * static_cast<size_t>(f) + 1] = static_cast<float>(level * right / 1.2);
  }
  return audio;
}

}  // namespace velcvx::tools
