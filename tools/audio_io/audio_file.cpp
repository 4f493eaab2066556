#include "tools/audio_io/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velcvx::tools {

namespace {

// Owns an open libsndfile handle.
class SoundFile {
 public:
  explicit SoundFile(SNDFILE* file) : file_(file) {}
  ~SoundFile() {
    if (file_ != nullptr) sf_close(file_);
  }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SNDFILE* get() const { return file_; }
  SNDFILE* release() {
    SNDFILE* file = file_;
    file_ = nullptr;
    return file;
  }
  // Closes now and reports whether the close (which flushes) succeeded.
  bool close() {
    const int rc = sf_close(file_);
    file_ = nullptr;
    return rc == 0;
  }

 private:
  SNDFILE* file_;
};

constexpr sf_count_t kChunkFrames = 65536;

}  // namespace

StereoAudioReader::~StereoAudioReader() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

bool StereoAudioReader::open(const std::string& path, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    error = "cannot read '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  SoundFile owner(file);
  if (info.channels < 1 || info.channels > 2) {
    error = "'" + path + "' has " + std::to_string(info.channels) +
            " channels; only mono and stereo files can be processed";
    return false;
  }
  if (info.samplerate <= 0) {
    error = "'" + path + "' has no valid sample rate";
    return false;
  }
  file_ = owner.release();
  path_ = path;
  sampleRate_ = info.samplerate;
  sourceChannels_ = info.channels;
  framesHint_ = info.frames > 0 ? static_cast<int64_t>(info.frames) : 0;
  return true;
}

int64_t StereoAudioReader::read(float* stereo, int64_t maxFrames, std::string& error) {
  auto* file = static_cast<SNDFILE*>(file_);
  int64_t done = 0;
  while (done < maxFrames) {
    const sf_count_t want = static_cast<sf_count_t>(maxFrames - done);
    sf_count_t got = 0;
    if (sourceChannels_ == 2) {
      got = sf_readf_float(file, stereo + 2 * done, want);
    } else {
      if (mono_.size() < static_cast<size_t>(want)) mono_.resize(static_cast<size_t>(want));
      got = sf_readf_float(file, mono_.data(), want);
      for (sf_count_t f = 0; f < got; ++f) {
        stereo[2 * (done + f)] = mono_[static_cast<size_t>(f)];
        stereo[2 * (done + f) + 1] = mono_[static_cast<size_t>(f)];
      }
    }
    if (got <= 0) break;
    done += got;
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    error = "error while reading '" + path_ + "': " + sf_strerror(file);
    return -1;
  }
  return done;
}

AtomicStereoWavWriter::~AtomicStereoWavWriter() { abandon(); }

void AtomicStereoWavWriter::abandon() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  if (!tempName_.empty()) std::remove(tempName_.c_str());
  tempName_.clear();
}

bool AtomicStereoWavWriter::begin(const std::string& path, int32_t sampleRate, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string tempName = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tempName.data());
  if (fd < 0) {
    error = "cannot create a temporary file in '" + folder.string() + "': " + std::strerror(errno);
    return false;
  }
  path_ = path;
  tempName_ = tempName;
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) {
    error = "cannot write '" + path + "': " + sf_strerror(nullptr);
    abandon();
    return false;
  }
  // No PEAK chunk: it is optional metadata, and keeping it up to date costs
  // a pass over every sample written.
  sf_command(static_cast<SNDFILE*>(file_), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return true;
}

bool AtomicStereoWavWriter::write(const float* stereo, int64_t frames, std::string& error) {
  auto* file = static_cast<SNDFILE*>(file_);
  if (file == nullptr) {
    error = "cannot write '" + path_ + "': not open";
    return false;
  }
  if (sf_writef_float(file, stereo, static_cast<sf_count_t>(frames)) != frames) {
    error = "error while writing '" + path_ + "': " + sf_strerror(file);
    abandon();
    return false;
  }
  return true;
}

bool AtomicStereoWavWriter::commit(std::string& error) {
  namespace fs = std::filesystem;
  if (file_ == nullptr) {
    error = "cannot write '" + path_ + "': not open";
    return false;
  }
  const int rc = sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  if (rc != 0) {
    error = "error while finishing '" + path_ + "'";
    abandon();
    return false;
  }
  std::error_code ec;
  // mkstemp creates the file readable by its owner only; give it the usual
  // permissions of a new file.
  const mode_t mask = umask(0);
  umask(mask);
  fs::permissions(tempName_, static_cast<fs::perms>(0666 & ~mask), ec);
  fs::rename(tempName_, fs::path(path_), ec);
  if (ec) {
    error = "cannot move the output into place at '" + path_ + "': " + ec.message();
    abandon();
    return false;
  }
  tempName_.clear();
  return true;
}

bool readStereoAudio(const std::string& path, StereoAudio& audio, std::string& error) {
  StereoAudioReader reader;
  if (!reader.open(path, error)) return false;
  audio.sampleRate = reader.sampleRate();
  audio.sourceChannels = reader.sourceChannels();
  audio.samples.clear();
  if (reader.framesHint() > 0) audio.samples.reserve(2 * static_cast<size_t>(reader.framesHint()));
  std::vector<float> chunk(static_cast<size_t>(2 * kChunkFrames));
  for (;;) {
    const int64_t got = reader.read(chunk.data(), kChunkFrames, error);
    if (got < 0) return false;
    if (got == 0) break;
    audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.begin() + 2 * got);
  }
  return true;
}

bool writeStereoWavAtomically(const std::string& path, const StereoAudio& audio, std::string& error) {
  AtomicStereoWavWriter writer;
  return writer.begin(path, audio.sampleRate, error) &&
         writer.write(audio.samples.data(), static_cast<int64_t>(audio.samples.size() / 2), error) &&
         writer.commit(error);
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace velcvx::tools
