/*
 * Decodes a whole mono or stereo file into memory as interleaved stereo float, writes such a
 * buffer back as a float WAV, and tells whether two paths reach one file. Reading pulls fixed-size
 * chunks from libsndfile until no more frames come, and only then asks the handle whether it
 * stopped on an error. Writing fills a hidden temporary file beside the destination and renames it
 * once libsndfile has closed it without error.
 */
#include "tools/audio_file.h"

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
  // Closes now and reports whether the close (which flushes) succeeded.
  bool close() {
    const int rc = sf_close(file_);
    // Cleared so that the destructor does not close the same handle a second time.
    file_ = nullptr;
    return rc == 0;
  }

 private:
  SNDFILE* file_;
};

constexpr sf_count_t kChunkFrames = 65536;

}  // namespace

bool readStereoAudio(const std::string& path, StereoAudio& audio, std::string& error) {
  SF_INFO info{};
  SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
  if (file.get() == nullptr) {
    error = "cannot read '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels < 1 || info.channels > 2) {
    error = "'" + path + "' has " + std::to_string(info.channels) +
            " channels; only mono and stereo files can be processed";
    return false;
  }
  if (info.samplerate <= 0) {
    error = "'" + path + "' has no valid sample rate";
    return false;
  }
  audio.sampleRate = info.samplerate;
  audio.sourceChannels = info.channels;
  audio.samples.clear();
  // The frame count only sizes the buffer (48000 frames reserve 96000 floats); the loop below ends
  // by what it actually reads.
  if (info.frames > 0) audio.samples.reserve(2 * static_cast<size_t>(info.frames));

  std::vector<float> chunk(static_cast<size_t>(kChunkFrames * info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      if (info.channels == 1) {
        audio.samples.push_back(chunk[f]);
        audio.samples.push_back(chunk[f]);
      } else {
        audio.samples.push_back(chunk[2 * f]);
        audio.samples.push_back(chunk[2 * f + 1]);
      }
    }
  }
  // A read that gives no frames means either the end of the file or a failure, and only the
  // handle's error state tells them apart. On failure `audio` keeps what was decoded so far.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    error = "error while reading '" + path + "': " + sf_strerror(file.get());
    return false;
  }
  return true;
}

bool writeStereoWavAtomically(const std::string& path, const StereoAudio& audio, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file must be in the destination's folder, because a rename replaces a file in
  // one step only within one filesystem. mkstemp overwrites the six X characters in place, so
  // tempName then holds the real name.
  std::string tempName = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tempName.data());
  if (fd < 0) {
    error = "cannot create a temporary file in '" + folder.string() + "': " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& message) {
    std::remove(tempName.c_str());
    error = message;
    return false;
  };

  SF_INFO info{};
  info.samplerate = audio.sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SoundFile file(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE));
  if (file.get() == nullptr) {
    return fail("cannot write '" + path + "': " + sf_strerror(nullptr));
  }
  const sf_count_t frames = static_cast<sf_count_t>(audio.samples.size() / 2);
  if (sf_writef_float(file.get(), audio.samples.data(), frames) != frames) {
    return fail("error while writing '" + path + "': " + sf_strerror(file.get()));
  }
  // Closed before the rename, since libsndfile may still have data and header sizes to write at
  // that point.
  if (!file.close()) return fail("error while finishing '" + path + "'");
  std::error_code ec;
  // mkstemp creates the file readable by its owner only; give it the usual
  // permissions of a new file.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old one is put back at once. With a mask of
  // 022 the file gets 0666 & ~022 = 0644.
  umask(mask);
  fs::permissions(tempName, static_cast<fs::perms>(0666 & ~mask), ec);
  fs::rename(tempName, target, ec);
  if (ec) return fail("cannot move the output into place at '" + path + "': " + ec.message());
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace velcvx::tools
