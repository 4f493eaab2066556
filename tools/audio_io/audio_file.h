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

// Reads a file libsndfile reads a stretch at a time, as interleaved stereo
// float (mono duplicated into both channels, integer formats scaled so that
// full scale is 1.0). Files with more than two channels are refused.
class StereoAudioReader {
 public:
  StereoAudioReader() = default;
  StereoAudioReader(const StereoAudioReader&) = delete;
  StereoAudioReader& operator=(const StereoAudioReader&) = delete;
  ~StereoAudioReader();

  // Opens `path`. Returns false with a message in `error`.
  bool open(const std::string& path, std::string& error);

  int32_t sampleRate() const { return sampleRate_; }
  int32_t sourceChannels() const { return sourceChannels_; }
  // The length the file's header gives (for progress; reading ends at the
  // real end of the audio).
  int64_t framesHint() const { return framesHint_; }

  // Up to `maxFrames` stereo frames into `stereo`, fewer only at the end of
  // the audio. Returns the frames read (0 at the end), or -1 with a message
  // in `error`.
  int64_t read(float* stereo, int64_t maxFrames, std::string& error);

 private:
  void* file_ = nullptr;  // SNDFILE*
  std::string path_;
  int32_t sampleRate_ = 0;
  int32_t sourceChannels_ = 0;
  int64_t framesHint_ = 0;
  std::vector<float> mono_;
};

// Writes a 32-bit float stereo WAV file a stretch at a time. The data goes
// to a temporary file in the destination's folder, renamed onto the path by
// commit(), so the path is either left as it was or fully written; a writer
// destroyed without a commit removes its temporary file.
class AtomicStereoWavWriter {
 public:
  AtomicStereoWavWriter() = default;
  AtomicStereoWavWriter(const AtomicStereoWavWriter&) = delete;
  AtomicStereoWavWriter& operator=(const AtomicStereoWavWriter&) = delete;
  ~AtomicStereoWavWriter();

  // Each returns false with a message in `error`; after a failure only the
  // destructor is left to call.
  bool begin(const std::string& path, int32_t sampleRate, std::string& error);
  bool write(const float* stereo, int64_t frames, std::string& error);
  bool commit(std::string& error);

 private:
  void abandon();

  void* file_ = nullptr;  // SNDFILE*
  std::string path_;
  std::string tempName_;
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
