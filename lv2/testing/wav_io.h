// Test-only: interleaved stereo WAV files through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velcvx::lv2::testing {

struct StereoWav {
  int32_t sampleRate = 0;
  std::vector<float> samples;  // interleaved left, right
  int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

// Writes 32-bit float (pcm16 = false) or 16-bit PCM; false on failure.
bool writeStereoWav(const std::string& path, const StereoWav& wav, bool pcm16 = false);
// Reads a stereo file as float; false (with `problem`) on failure.
bool readStereoWav(const std::string& path, StereoWav& wav, std::string& problem);

}  // namespace velcvx::lv2::testing
