// Reading and writing audio files for the cvx tools, through libsndfile.
// The tools work on interleaved stereo float (full scale +/-1.0), the format
// the effect is given by the audio engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velcvx::tools {

struct StereoAudio {
  int32_t sampleRate = 0;
  int32_t sourceChannels = 0;  // channels of the file it came from (1 or 2)
  std::vector<float> samples;  // interleaved stereo, left first

  int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

// Reads any file libsndfile reads and converts it to interleaved stereo
// float: a mono file is duplicated into both channels, integer formats are
// scaled so that full scale is 1.0. A file with more than two channels is
// refused. Returns false with a message in `error`.
bool readStereoAudio(const std::string& path, StereoAudio& audio, std::string& error);

// Writes `audio` as a 32-bit float stereo WAV file at its sample rate. The
// data goes to a temporary file in the destination's folder, which is then
// renamed onto `path`, so `path` is either left as it was or fully written.
bool writeStereoWavAtomically(const std::string& path, const StereoAudio& audio, std::string& error);

// True when both paths name the same file (the same path, or two names of
// one file); false when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace velcvx::tools
