// Reading and writing audio files for the cvx tools, through libsndfile.
// The tools work on interleaved stereo float (full scale +/-1.0), the format
// the effect is given by the audio engine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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
  // The length the file's header promises: for a WAV file the size of its
  // data chunk, which libsndfile cuts to what the file holds (so a cut file
  // reads as shorter without a word); otherwise framesHint(). Comparing it
  // with the frames read tells a truncated file.
  int64_t framesPromised() const { return framesPromised_; }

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
  int64_t framesPromised_ = 0;
  std::vector<float> mono_;
};

// The format of an output file: container and sample encoding (libsndfile's
// SF_FORMAT_* words) and the number of channels written.
struct OutputFormat {
  int format = 0;    // container | encoding
  int channels = 2;  // 1: the left channel of the stereo given
  std::string describe() const;  // "32-bit float WAV, stereo"
};

// Sample encoding asked for on the command line: --bits 16|24|32 or --float.
struct SampleEncoding {
  int bits = 0;        // 0: the container's default
  bool floating = false;
};

// The format for `path` by its extension, as sox chooses it: .wav (also "-",
// and a device or FIFO named without one), .flac, .ogg/.oga (Vorbis), .opus,
// .aiff/.aif; any other extension, or none on a file, is refused. WAV
// defaults to 32-bit float, FLAC and AIFF to 24-bit integers; Vorbis and
// Opus take no --bits or --float. False with `problem` set for an unknown
// or missing extension or an encoding the container cannot hold.
bool outputFormatFor(const std::string& path, const SampleEncoding& encoding, int channels,
                     OutputFormat& out, std::string& problem);

// Writes an audio file a stretch at a time, given interleaved stereo float.
// The output is a files::OutputFile: a regular file is written to a
// temporary file beside it and renamed onto the path by commit(), so the
// path is either left as it was or fully written (a writer destroyed
// without a commit removes its temporary file); a device, a FIFO or
// standard output is written directly. WAV to a pipe (which cannot seek
// back to finish the header) gets a header that gives the length
// `expectedFrames` (or "unknown" when 0) up front. WAV (16, 24, 32 bits
// and float) and integer AIFF are encoded by the writer itself (integers
// rounded to the nearest step), and to a temporary file go to the disk
// through files::DirectFileWriter (direct I/O on a thread of its own) where
// the filesystem takes it, buffered otherwise: the same bytes either way,
// and for integers to a file the bytes libsndfile writes for the same
// samples. FLAC, Ogg and AIFF float are encoded by libsndfile.
class AudioFileWriter {
 public:
  AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;
  ~AudioFileWriter();

  // Each returns false with a message in `error`; after a failure only the
  // destructor is left to call.
  bool begin(const std::string& path, int32_t sampleRate, const OutputFormat& format,
             int64_t expectedFrames, std::string& error);
  bool write(const float* stereo, int64_t frames, std::string& error);
  // The bytes written go to the disk from a thread of the writer's own
  // (a format the writer encodes, to a temporary file that takes direct
  // I/O): write() only
  // copies them, so a thread of the caller's to write behind gains nothing.
  bool writesOnAThreadOfItsOwn() const;
  // Closes the encoder; the file is complete but not yet in place.
  bool finish(std::string& error);
  // Puts the finished file in place (finishing it first if needed).
  bool commit(std::string& error);

  // For tests: writers begun from now on leave every integer format to a
  // seekable output to libsndfile, as the reference for the writer's own.
  static void encodeWithLibsndfileForTesting(bool on);

 private:
  void abandon();
  bool append(std::span<const uint8_t> data, std::string& error);
  static bool& libsndfileOnlyForTesting();

  void* file_ = nullptr;  // SNDFILE*
  std::string path_;
  OutputFormat format_;
  bool finished_ = false;
  int integerBits_ = 0;  // 16, 24 or 32 for integer encodings
  std::vector<float> mono_;
  std::vector<int32_t> integers_;
  struct Output;
  std::unique_ptr<Output> out_;
};

// Reads any file libsndfile reads and converts it to interleaved stereo
// float: a mono file is duplicated into both channels, integer formats are
// scaled so that full scale is 1.0. A file with more than two channels is
// refused. Returns false with a message in `error`.
bool readStereoAudio(const std::string& path, StereoAudio& audio, std::string& error);

// Writes `audio` as a 32-bit float stereo WAV file at its sample rate,
// through AudioFileWriter (so `path` is either left as it was or fully
// written).
bool writeStereoWavAtomically(const std::string& path, const StereoAudio& audio, std::string& error);

// True when both paths name the same existing file (the same path, or two
// names of one file: files::identityOf); false when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace velcvx::tools
