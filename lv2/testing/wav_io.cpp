/*
 * Moves a StereoWav to and from disk with libsndfile, counting in frames of two floats, and closes
 * the file on both good and failed paths.
 */
#include "lv2/testing/wav_io.h"

#include <sndfile.h>

namespace velcvx::lv2::testing {

bool writeStereoWav(const std::string& path, const StereoWav& wav, bool pcm16) {
  SF_INFO info{};
  info.samplerate = wav.sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // No clipping or scaling: the float data goes to the file as it is.
  const sf_count_t written = sf_writef_float(file, wav.samples.data(), wav.frames());
  // sf_close stands first so that it runs even after a short write; either failure makes the
  // result false.
  return sf_close(file) == 0 && written == wav.frames();
}

bool readStereoWav(const std::string& path, StereoWav& wav, std::string& problem) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    problem = "cannot open " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels != 2) {
    sf_close(file);
    problem = path + " has " + std::to_string(info.channels) + " channels, not 2";
    return false;
  }
  wav.sampleRate = info.samplerate;
  wav.samples.resize(static_cast<size_t>(2 * info.frames));
  const sf_count_t got = sf_readf_float(file, wav.samples.data(), info.frames);
  sf_close(file);
  // Drops the unread tail: if the header gives 1000 frames and 900 are read, 1800 floats stay.
  wav.samples.resize(static_cast<size_t>(2 * got));
  return true;
}

}  // namespace velcvx::lv2::testing
