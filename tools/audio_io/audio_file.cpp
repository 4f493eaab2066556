#include "tools/audio_io/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/core/cpu_features.h"
#include "platform/os_services.h"
#include "toolkit/direct_writer.h"
#include "toolkit/output_file.h"

#if VELCVX_X86_VECTOR
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Hands the handle to the caller, who must close it. StereoAudioReader::open() relies on this:
  // its early returns close the file through the owner, and only the successful path takes the
  // handle out.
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

// The frames a WAV file's data chunk says it holds (its size over the frame
// size), read from the file's chunk headers; 0 when that cannot be told
// (not a WAV file, standard input, an encoding without a fixed frame size).
int64_t wavDataChunkFrames(const std::string& path, const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (path == "-" || (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX)) return 0;
  int bytesPerSample = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: bytesPerSample = 1; break;
    case SF_FORMAT_PCM_16: bytesPerSample = 2; break;
    case SF_FORMAT_PCM_24: bytesPerSample = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: bytesPerSample = 4; break;
    case SF_FORMAT_DOUBLE: bytesPerSample = 8; break;
    default: return 0;
  }
  // Opened a second time by name, so that the walk through the chunks does not move the read
  // position of libsndfile's own handle.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  int64_t frames = 0;
  uint8_t riff[12];
  if (std::fread(riff, 1, 12, f) == 12 && std::memcmp(riff, "RIFF", 4) == 0 &&
      std::memcmp(riff + 8, "WAVE", 4) == 0) {
    uint8_t chunk[8];
    // At most a few dozen chunks before the data in any real file.
    for (int n = 0; n < 64 && std::fread(chunk, 1, 8, f) == 8; ++n) {
      // Chunk sizes are little-endian and are put together byte by byte: 00 77 01 00 gives
      // 0x00017700 = 96000.
      const uint32_t size = static_cast<uint32_t>(chunk[4]) | (static_cast<uint32_t>(chunk[5]) << 8) |
                            (static_cast<uint32_t>(chunk[6]) << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
      if (std::memcmp(chunk, "data", 4) == 0) {
        // 0xFFFFFFFF: a stream of unknown length.
        if (size != 0xFFFFFFFFu) frames = size / (bytesPerSample * info.channels);
        break;
      }
      // RIFF chunks start at even offsets, so an odd size is followed by a pad byte that the size
      // does not count: a chunk of 25 bytes is skipped with 26.
      if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
    }
  }
  std::fclose(f);
  return frames;
}

// What libsndfile's error `code` means for the file, in cvx's words (its
// own messages, "Format not recognised." or "System error : ...", name
// neither the file nor what to do). `systemError` is the errno of a failed
// system call, 0 when unknown.
std::string describeSoundFileError(int code, int systemError) {
  switch (code) {
    case SF_ERR_UNRECOGNISED_FORMAT:
      return "it is not audio in a format cvx reads (WAV, FLAC, Ogg Vorbis, Opus, AIFF and the other "
             "formats libsndfile reads)";
    case SF_ERR_MALFORMED_FILE: return "it is damaged or cut short: its header does not describe audio";
    case SF_ERR_UNSUPPORTED_ENCODING: return "its samples are in an encoding cvx cannot read";
    case SF_ERR_SYSTEM:
      return systemError != 0 ? std::string("the system refused: ") + std::strerror(systemError)
                              : std::string("the system refused to read or write it");
    default: break;
  }
  std::string detail = sf_error_number(code);
  while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
  // libsndfile's other codes name a fault inside a file of a known kind.
  return "it is damaged or cut short (in libsndfile's words: " + detail + ")";
}

// Why `path` cannot be an input, before libsndfile is asked: it is missing,
// a folder, or not readable. Empty when it may be opened.
std::string inputProblem(const std::string& path) {
  if (path == "-") return {};
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? "there is no such file" : std::string("cannot look at it: ") + std::strerror(errno);
  }
  if (S_ISDIR(status.st_mode)) return "it is a directory, not an audio file";
  if (S_ISREG(status.st_mode) && status.st_size == 0) return "it is empty";
  if (::access(path.c_str(), R_OK) != 0) return std::string("cannot open it: ") + std::strerror(errno);
  return {};
}

// Opus holds audio at these rates only.
bool opusTakesRate(int32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

StereoAudioReader::~StereoAudioReader() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

bool StereoAudioReader::open(const std::string& path, std::string& error) {
  if (const std::string problem = inputProblem(path); !problem.empty()) {
    error = "cannot read '" + path + "': " + problem;
    return false;
  }
  SF_INFO info{};
  errno = 0;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    const int systemError = errno;
    error = "cannot read '" + path + "': " + describeSoundFileError(sf_error(nullptr), systemError);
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
  framesPromised_ = std::max(framesHint_, wavDataChunkFrames(path, info));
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
    error = "error while reading '" + path_ + "': " + describeSoundFileError(sf_error(file), 0);
    return -1;
  }
  return done;
}

// Builds the wording for messages, such as "24-bit FLAC, stereo". Vorbis and Opus have no sample
// width, so their encoding stays empty and the text starts with the container.
std::string OutputFormat::describe() const {
  std::string encoding;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: encoding = "16-bit"; break;
    case SF_FORMAT_PCM_24: encoding = "24-bit"; break;
    case SF_FORMAT_PCM_32: encoding = "32-bit"; break;
    case SF_FORMAT_FLOAT: encoding = "32-bit float"; break;
    default: break;
  }
  std::string container;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: container = "WAV"; break;
    case SF_FORMAT_FLAC: container = "FLAC"; break;
    case SF_FORMAT_AIFF: container = "AIFF"; break;
    case SF_FORMAT_OGG: container = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "Opus" : "Ogg Vorbis"; break;
    default: container = "audio"; break;
  }
  return (encoding.empty() ? "" : encoding + " ") + container + (channels == 1 ? ", mono" : ", stereo");
}

bool outputFormatFor(const std::string& path, const SampleEncoding& encoding, int channels,
                     OutputFormat& out, std::string& problem) {
  std::string extension = path == "-" ? "" : std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool chosen = encoding.bits != 0 || encoding.floating;
  auto integer = [&](int bits) {
    switch (bits) {
      case 16: return SF_FORMAT_PCM_16;
      case 24: return SF_FORMAT_PCM_24;
      default: return SF_FORMAT_PCM_32;
    }
  };
  // A file named without an extension is refused, so that "out" does not
  // silently become WAV. A device or a FIFO has no name to choose a format
  // by: it gets WAV, as standard output does (and what cannot be an output
  // at all, a folder, is refused when it is opened).
  const files::OutputKind kind = files::outputKindOf(path);
  const bool file = kind == files::OutputKind::missing || kind == files::OutputKind::regular;
  if (extension.empty() && file) {
    problem = "cannot tell the format of '" + path +
              "': it has no extension; name it with .wav, .flac, .ogg, .opus or .aiff";
    return false;
  }
  int format = 0;
  if (extension.empty() || extension == ".wav") {
    // Integers wider than 16 bits as WAVE_FORMAT_EXTENSIBLE, as readers
    // expect them; float with the header AudioFileWriter writes.
    if (encoding.bits == 16) {
      format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    } else if (encoding.bits != 0) {
      format = SF_FORMAT_WAVEX | integer(encoding.bits);
    } else {
      format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    }
  } else if (extension == ".flac") {
    if (encoding.floating || encoding.bits == 32) {
      problem = "FLAC holds 16- or 24-bit integers (--bits 16 or 24), not " +
                std::string(encoding.floating ? "float" : "32 bits");
      return false;
    }
    format = SF_FORMAT_FLAC | integer(encoding.bits == 0 ? 24 : encoding.bits);
  } else if (extension == ".aiff" || extension == ".aif") {
    format = SF_FORMAT_AIFF | (encoding.floating ? SF_FORMAT_FLOAT : integer(encoding.bits == 0 ? 24 : encoding.bits));
  } else if (extension == ".ogg" || extension == ".oga" || extension == ".opus") {
    if (chosen) {
      problem = "--bits and --float do not apply to " + extension + " (a lossy format)";
      return false;
    }
    format = SF_FORMAT_OGG | (extension == ".opus" ? SF_FORMAT_OPUS : SF_FORMAT_VORBIS);
  } else {
    problem = "cannot tell the format of '" + path + "' by its extension (" + extension +
              "); use .wav, .flac, .ogg, .opus or .aiff";
    return false;
  }
  out.format = format;
  out.channels = channels;
  return true;
}

namespace {

static_assert(std::endian::native == std::endian::little,
              "float WAV samples are written as they lie in memory (little-endian)");

// Appends the lowest `size` bytes of the value, lowest first, and drops the higher ones: 18 in 4
// bytes becomes 12 00 00 00 in hex.
void putLe(std::vector<uint8_t>& bytes, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

// A WAV header written by this tool, for what libsndfile does not write as
// readers want it:
// - 32-bit float: WAVE_FORMAT_IEEE_FLOAT with the 18-byte fmt chunk (cbSize
//   0) and the fact chunk that non-PCM data needs. (libsndfile writes a
//   16-byte fmt chunk, for which sox warns "wave header missing extended
//   part of fmt chunk"; sox 14.4 warns the same for WAVE_FORMAT_EXTENSIBLE
//   float, so the extensible form is no way out.)
// - integers to a stream that cannot seek back (libsndfile refuses to
//   write WAV there): WAVE_FORMAT_EXTENSIBLE PCM.
// The sizes come from `frames`; 0xFFFFFFFF ("unknown", as streaming writers
// give it) when the length is not known or does not fit.
struct WavHeader {
  // The offsets let finish() overwrite the size fields in the file later. In the 58-byte float
  // header they are 4 for RIFF, 46 for fact and 54 for data.
  std::vector<uint8_t> bytes;
  std::size_t riffSizeAt = 4;
  std::size_t factAt = 0;  // 0: no fact chunk
  std::size_t dataSizeAt = 0;
};

uint32_t sizeField(uint64_t size, bool known) {
  // The largest size stored as such is 0xFFFFFFFE, because 0xFFFFFFFF is taken as the mark for an
  // unknown length.
  return known && size <= 0xFFFFFFFEu ? static_cast<uint32_t>(size) : kUnknownSize;
}

WavHeader makeWavHeader(int format, int channels, int32_t sampleRate, int64_t frames) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  const bool floating = subtype == SF_FORMAT_FLOAT;
  const int bytesPerSample = subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 4;
  const uint32_t blockAlign = static_cast<uint32_t>(channels * bytesPerSample);
  const uint64_t dataBytes = static_cast<uint64_t>(frames) * blockAlign;
  // Zero or fewer frames count as an unknown length, so the sizes computed from them never reach
  // the header. An output that turns out empty gets its real zeros only from finish().
  const bool known = frames > 0;
  WavHeader h;
  std::vector<uint8_t>& b = h.bytes;
  b.reserve(80);  // the longest header: RIFF, extensible fmt, data
  auto tag = [&b](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  tag("RIFF");
  putLe(b, 0, 4);  // below
  tag("WAVE");
  tag("fmt ");
  // The basic fields take 16 bytes and cbSize 2 more, which makes 18. The extensible form adds 22
  // bytes: 2 for the valid bits, 4 for the channel mask and 16 for the subtype GUID.
  putLe(b, floating ? 18 : 40, 4);
  putLe(b, floating ? 0x0003 : 0xFFFE, 2);  // WAVE_FORMAT_IEEE_FLOAT or _EXTENSIBLE
  putLe(b, static_cast<uint32_t>(channels), 2);
  putLe(b, static_cast<uint32_t>(sampleRate), 4);
  // Bytes per second: 48000 Hz stereo float has frames of 8 bytes, which gives 384000.
  putLe(b, static_cast<uint64_t>(sampleRate) * blockAlign, 4);
  putLe(b, blockAlign, 2);
  putLe(b, static_cast<uint32_t>(8 * bytesPerSample), 2);
  if (floating) {
    putLe(b, 0, 2);  // cbSize
    tag("fact");
    putLe(b, 4, 4);
    h.factAt = b.size();
    putLe(b, sizeField(static_cast<uint64_t>(frames), known), 4);
  } else {
    putLe(b, 22, 2);                                         // cbSize
    putLe(b, static_cast<uint32_t>(8 * bytesPerSample), 2);  // valid bits
    putLe(b, channels == 1 ? 0x4u : 0x3u, 4);                // centre, or front left and right
    // KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00AA00389B71.
    const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (const uint8_t byte : pcm) b.push_back(byte);
  }
  tag("data");
  h.dataSizeAt = b.size();
  putLe(b, sizeField(dataBytes, known), 4);
  const uint64_t riff = b.size() - 8 + dataBytes + (dataBytes & 1);
  const uint32_t riffField = sizeField(riff, known);
  // Filled in last, because the RIFF size covers everything after its own 8 bytes and the header's
  // length is known only now. A float header contributes 58 - 8 = 50 bytes.
  for (int i = 0; i < 4; ++i) b[h.riffSizeAt + i] = static_cast<uint8_t>(riffField >> (8 * i));
  return h;
}

bool writeLe32At(int fd, std::size_t at, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  // pwrite leaves the descriptor's file position alone. Fewer than four bytes written counts as a
  // failure.
  return ::pwrite(fd, bytes, 4, static_cast<off_t>(at)) == 4;
}

void putBe(std::vector<uint8_t>& bytes, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int bytesPerSampleOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    default: return 4;
  }
}

// The header libsndfile writes for integer WAV and AIFF (with the PEAK
// chunk switched off), sized for `frames`, so that a file encoded here is
// the file libsndfile would have written:
// - 16-bit WAV: WAVE_FORMAT_PCM, a 16-byte fmt chunk, the data chunk;
// - 24- and 32-bit WAV (SF_FORMAT_WAVEX): WAVE_FORMAT_EXTENSIBLE PCM (a
//   40-byte fmt chunk, the channel mask of front centre or front left and
//   right), a fact chunk with the frame count, the data chunk;
// - AIFF: a COMM chunk (the rate as an 80-bit extended float), an SSND
//   chunk with offset and block size 0 before the big-endian samples.
// Data of an odd length is followed by a zero pad byte, which libsndfile
// counts in the RIFF or FORM size and in the SSND chunk's (not in WAV's
// data chunk). The length of the header does not depend on `frames`.
std::vector<uint8_t> libsndfilePcmHeader(int format, int channels, int32_t sampleRate, int64_t frames) {
  const int bytesPerSample = bytesPerSampleOf(format);
  const uint32_t blockAlign = static_cast<uint32_t>(channels * bytesPerSample);
  const uint64_t dataBytes = static_cast<uint64_t>(std::max<int64_t>(frames, 0)) * blockAlign;
  const uint64_t pad = dataBytes & 1;
  std::vector<uint8_t> b;
  b.reserve(80);
  auto tag = [&b](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) {
    const uint64_t ssnd = 8 + dataBytes + pad;
    tag("FORM");
    putBe(b, sizeField(4 + (8 + 18) + 8 + ssnd, true), 4);
    tag("AIFF");
    tag("COMM");
    putBe(b, 18, 4);
    putBe(b, static_cast<uint32_t>(channels), 2);
    putBe(b, sizeField(static_cast<uint64_t>(std::max<int64_t>(frames, 0)), true), 4);
    putBe(b, static_cast<uint32_t>(8 * bytesPerSample), 2);
    // The rate as an IEEE 754 80-bit extended float: biased exponent, then
    // the 64-bit mantissa with its leading one explicit.
    const auto rate = static_cast<uint64_t>(sampleRate);
    const int top = rate == 0 ? 0 : static_cast<int>(std::bit_width(rate)) - 1;
    putBe(b, rate == 0 ? 0 : static_cast<uint64_t>(16383 + top), 2);
    putBe(b, rate << (63 - top), 8);
    tag("SSND");
    putBe(b, sizeField(ssnd, true), 4);
    putBe(b, 0, 4);  // offset
    putBe(b, 0, 4);  // block size
    return b;
  }
  const bool extensible = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX;
  const uint64_t chunks = (8 + (extensible ? 40 : 16)) + (extensible ? 12 : 0) + 8;
  tag("RIFF");
  putLe(b, sizeField(4 + chunks + dataBytes + pad, true), 4);
  tag("WAVE");
  tag("fmt ");
  putLe(b, extensible ? 40 : 16, 4);
  putLe(b, extensible ? 0xFFFE : 0x0001, 2);  // WAVE_FORMAT_EXTENSIBLE or _PCM
  putLe(b, static_cast<uint32_t>(channels), 2);
  putLe(b, static_cast<uint32_t>(sampleRate), 4);
  putLe(b, static_cast<uint64_t>(sampleRate) * blockAlign, 4);
  putLe(b, blockAlign, 2);
  putLe(b, static_cast<uint32_t>(8 * bytesPerSample), 2);
  if (extensible) {
    putLe(b, 22, 2);                                         // cbSize
    putLe(b, static_cast<uint32_t>(8 * bytesPerSample), 2);  // valid bits
    putLe(b, channels == 1 ? 0x4u : 0x3u, 4);
    // KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00AA00389B71.
    const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (const uint8_t byte : pcm) b.push_back(byte);
    tag("fact");
    putLe(b, 4, 4);
    putLe(b, sizeField(static_cast<uint64_t>(std::max<int64_t>(frames, 0)), true), 4);
  }
  tag("data");
  putLe(b, sizeField(dataBytes, true), 4);
  return b;
}

// Float samples rounded to the nearest step of a `bits`-bit integer (ties
// to even), clamped to its range; NaN gives 0. Full scale 1.0 is 2^(bits-1)
// steps, so the scaling is exact and so is the rounding: for 16 bits in
// float, by adding 1.5 * 2^23 (whose step is 1 from 2^23 to 2^24) and taking
// the bits below the exponent; for 24 and 32 bits the same in double, with
// 1.5 * 2^52. Written so that the compiler can vectorise the loops.
inline int32_t floatToInt16Step(float x) {
  float v = x * 32768.0f;
  v = v == v ? v : 0.0f;
  v = v < -32768.0f ? -32768.0f : v;
  v = v > 32767.0f ? 32767.0f : v;
  return std::bit_cast<int32_t>(v + 12582912.0f) - 0x4B400000;
}

inline int32_t floatToIntStep(float x, double scale) {
  double v = static_cast<double>(x) * scale;
  v = v == v ? v : 0.0;
  v = v < -scale ? -scale : v;
  v = v > scale - 1.0 ? scale - 1.0 : v;
  return static_cast<int32_t>(std::bit_cast<int64_t>(v + 6755399441055744.0) - 0x4338000000000000);
}

// `count` samples as `bits`-bit integers (right-aligned in 32 bits).
void floatToIntegers(const float* in, std::size_t count, int bits, int32_t* out) {
  if (bits == 16) {
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToInt16Step(in[i]);
    return;
  }
  const double scale = std::ldexp(1.0, bits - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToIntStep(in[i], scale);
}

#if VELCVX_X86_VECTOR
// The 16-bit encoding sixteen samples a step, where the CPU has AVX2: the
// SSE2 steps below at twice the width (packs works within each 128-bit
// half, so the quarters are put back in order). Returns the samples done,
// a multiple of 16.
__attribute__((target("avx2"))) inline __m256i int16StepsAvx2(const float* from) {
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(from), _mm256_set1_ps(32768.0f));
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvtps_epi32(v);
}

__attribute__((target("avx2"))) std::size_t encodeInt16Avx2(const float* in, std::size_t count, bool bigEndian,
                                                             uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(int16StepsAvx2(in + i), int16StepsAvx2(in + i + 8)),
                                              0xD8);
    if (bigEndian) packed = _mm256_or_si256(_mm256_slli_epi16(packed, 8), _mm256_srli_epi16(packed, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), packed);
  }
  return i;
}

const bool kEncodeWithAvx2 = cpu::hasAvx2();
#endif

// `count` samples encoded as `bytesPerSample`-byte integers, little- or
// big-endian, into `out` (count * bytesPerSample bytes).
void encodeIntegers(const float* in, std::size_t count, int bytesPerSample, bool bigEndian, uint8_t* out) {
  if (bytesPerSample == 2) {
    std::size_t i = 0;
#if VELCVX_X86_VECTOR
    if (kEncodeWithAvx2) i = encodeInt16Avx2(in, count, bigEndian, out);
#endif
#if defined(__SSE2__)
    // Eight samples at a time, as floatToInt16Step does it: the product is
    // exact, NaN is masked to 0, the clamp keeps cvtps2dq in range, and
    // cvtps2dq rounds to nearest, ties to even (the default rounding mode,
    // the one nearbyint and the addition above round in too).
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    auto steps = [&](const float* from) {
      __m128 v = _mm_mul_ps(_mm_loadu_ps(from), scale);
      v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
      return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, low), high));
    };
    for (; i + 8 <= count; i += 8) {
      __m128i packed = _mm_packs_epi32(steps(in + i), steps(in + i + 4));
      if (bigEndian) packed = _mm_or_si128(_mm_slli_epi16(packed, 8), _mm_srli_epi16(packed, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
    }
#endif
    for (; i < count; ++i) {
      auto u = static_cast<uint16_t>(floatToInt16Step(in[i]));
      if (bigEndian) u = static_cast<uint16_t>((u >> 8) | (u << 8));
      std::memcpy(out + 2 * i, &u, 2);
    }
    return;
  }
  const double scale = std::ldexp(1.0, 8 * bytesPerSample - 1);
  if (bytesPerSample == 4) {
    for (std::size_t i = 0; i < count; ++i) {
      auto u = static_cast<uint32_t>(floatToIntStep(in[i], scale));
      if (bigEndian) u = __builtin_bswap32(u);
      std::memcpy(out + 4 * i, &u, 4);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto u = static_cast<uint32_t>(floatToIntStep(in[i], scale));
    uint8_t* o = out + 3 * i;
    o[bigEndian ? 2 : 0] = static_cast<uint8_t>(u);
    o[1] = static_cast<uint8_t>(u >> 8);
    o[bigEndian ? 0 : 2] = static_cast<uint8_t>(u >> 16);
  }
}

}  // namespace

struct AudioFileWriter::Output {
  files::OutputFile file;
  // WAV and integer AIFF are encoded by the tool itself: header, then the
  // samples (finish() gives the header its sizes where it can seek). To a
  // temporary file, through direct I/O on a thread of its own where the
  // filesystem takes it. Float WAV and integers to a pipe get the header of
  // makeWavHeader; integers to a file that of libsndfilePcmHeader, the file
  // libsndfile would write.
  bool own = false;
  bool floating = false;
  bool bigEndian = false;      // AIFF
  bool libsndfileHeader = false;
  int bytesPerSample = 4;
  int32_t sampleRate = 0;
  files::DirectFileWriter direct;
  WavHeader header;
  uint64_t dataBytes = 0;
  int64_t frames = 0;
  std::vector<uint8_t> encoded;  // integer samples on their way out
};

// Output exists from construction on, so abandon() and the other methods use out_ without a null
// check.
AudioFileWriter::AudioFileWriter() : out_(std::make_unique<Output>()) {}

AudioFileWriter::~AudioFileWriter() { abandon(); }

// The libsndfile handle goes first, while its descriptor is still open; it was opened so as not to
// close that descriptor itself. The destructor calls this in every case, also after a commit or an
// earlier abandon, so each step must stand being repeated.
void AudioFileWriter::abandon() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  out_->direct.stop();  // before the descriptor it writes is closed
  out_->file.abandon();
}

void AudioFileWriter::encodeWithLibsndfileForTesting(bool on) { libsndfileOnlyForTesting() = on; }

bool& AudioFileWriter::libsndfileOnlyForTesting() {
  static bool on = false;
  return on;
}

bool AudioFileWriter::begin(const std::string& path, int32_t sampleRate, const OutputFormat& format,
                            int64_t expectedFrames, std::string& error) {
  path_ = path;
  format_ = format;
  finished_ = false;
  integerBits_ = 0;
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = format.channels;
  info.format = format.format;
  if (sf_format_check(&info) == 0) {
    error = "cannot write '" + path + "' as " + format.describe() + " at " + std::to_string(sampleRate) +
            " Hz: libsndfile does not write that";
    return false;
  }
  if ((format.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS && !opusTakesRate(sampleRate)) {
    error = "cannot write '" + path + "': Opus holds audio at 8000, 12000, 16000, 24000 or 48000 Hz, not " +
            std::to_string(sampleRate) + " Hz; write .flac, .wav, .ogg or .aiff instead";
    return false;
  }
  if (!out_->file.open(path, true, error)) {
    error = "cannot write '" + path + "': " + error;
    return false;
  }
  const int container = format.format & SF_FORMAT_TYPEMASK;
  const int subtype = format.format & SF_FORMAT_SUBMASK;
  const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
  const bool aiff = container == SF_FORMAT_AIFF;
  const bool floating = subtype == SF_FORMAT_FLOAT;
  const bool integer = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32;
  const bool seekable = out_->file.seekable();
  if (!seekable && aiff) {
    error = "cannot write AIFF to '" + path + "', which cannot seek (a pipe or FIFO); use .wav or .flac";
    abandon();
    return false;
  }
  Output& out = *out_;
  // AIFF float is left to libsndfile: it writes an AIFC header of its own
  // make there.
  out.own = (wav && (floating || integer)) || (aiff && integer);
  if (libsndfileOnlyForTesting() && integer && seekable) out.own = false;
  out.floating = floating;
  out.bigEndian = aiff;
  out.libsndfileHeader = integer && seekable;
  out.bytesPerSample = bytesPerSampleOf(format.format);
  out.sampleRate = sampleRate;
  out.dataBytes = 0;
  out.frames = 0;
  if (out.own) {
    if (out.libsndfileHeader) {
      out.header = WavHeader{};
      out.header.bytes = libsndfilePcmHeader(format.format, format.channels, sampleRate, 0);
    } else {
      out.header = makeWavHeader(format.format, format.channels, sampleRate, expectedFrames);
    }
    int failure = 0;
    bool wrote = false;
    if (!out.file.direct() && out.direct.start(out.file.fd())) {
      wrote = out.direct.append(out.header.bytes, failure);
    } else {
      wrote = platform::writeAll(out.file.fd(), out.header.bytes);
      failure = errno;
    }
    if (!wrote) {
      error = "error while writing '" + path + "': " + std::strerror(failure);
      abandon();
      return false;
    }
    if (expectedFrames > 0) {
      out.file.reserve(out.header.bytes.size() + static_cast<uint64_t>(expectedFrames) *
                                                     static_cast<uint64_t>(format.channels) *
                                                     static_cast<uint64_t>(out.bytesPerSample));
    }
    return true;
  }
  file_ = sf_open_fd(out.file.fd(), SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    error = "cannot write '" + path + "': " + describeSoundFileError(sf_error(nullptr), 0);
    abandon();
    return false;
  }
  auto* file = static_cast<SNDFILE*>(file_);
  // No PEAK chunk: it is optional metadata, and keeping it up to date costs
  // a pass over every sample written.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  switch (subtype) {
    case SF_FORMAT_PCM_16: integerBits_ = 16; break;
    case SF_FORMAT_PCM_24: integerBits_ = 24; break;
    case SF_FORMAT_PCM_32: integerBits_ = 32; break;
    default: integerBits_ = 0; break;
  }
  return true;
}

bool AudioFileWriter::write(const float* stereo, int64_t frames, std::string& error) {
  if (finished_ || (file_ == nullptr && !out_->own) || out_->file.fd() < 0) {
    error = "cannot write '" + path_ + "': not open";
    return false;
  }
  const float* samples = stereo;
  if (format_.channels == 1) {
    mono_.resize(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) mono_[static_cast<size_t>(f)] = stereo[2 * f];
    samples = mono_.data();
  }
  const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(format_.channels);
  if (out_->own) {
    Output& out = *out_;
    const auto width = static_cast<std::size_t>(out.bytesPerSample);
    const std::size_t bytes = count * width;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(samples);
    if (!out.floating && out.direct.active()) {
      // Encoded straight into the direct writer's buffers; a sample that
      // would straddle two of them goes through append.
      for (std::size_t done = 0; done < count;) {
        int failure = 0;
        const std::span<uint8_t> room = out.direct.room(failure);
        const std::size_t n = std::min(count - done, room.size() / width);
        bool ok = !room.empty();
        if (ok && n == 0) {
          uint8_t one[4];
          encodeIntegers(samples + done, 1, out.bytesPerSample, out.bigEndian, one);
          ok = out.direct.append(std::span<const uint8_t>(one, width), failure);
          done += 1;
        } else if (ok) {
          encodeIntegers(samples + done, n, out.bytesPerSample, out.bigEndian, room.data());
          ok = out.direct.appended(n * width, failure);
          done += n;
        }
        if (!ok) {
          error = "error while writing '" + path_ + "': " + std::strerror(failure);
          abandon();
          return false;
        }
      }
    } else {
      if (!out.floating) {
        if (out.encoded.size() < bytes) out.encoded.resize(bytes);
        encodeIntegers(samples, count, out.bytesPerSample, out.bigEndian, out.encoded.data());
        data = out.encoded.data();
      }
      if (!append(std::span<const uint8_t>(data, bytes), error)) return false;
    }
    out.dataBytes += bytes;
    out.frames += frames;
    return true;
  }
  auto* file = static_cast<SNDFILE*>(file_);
  if (integerBits_ > 0) {
    // Integers are rounded here, to the nearest step of their width, and
    // given to libsndfile left-aligned in 32 bits, which it only shifts:
    // its own float conversion rounds toward minus infinity for WAV and
    // AIFF (the 16-bit sample -1074 of the engine would come out -1075).
    integers_.resize(count);
    floatToIntegers(samples, count, integerBits_, integers_.data());
    const int shift = 32 - integerBits_;
    for (int32_t& v : integers_) v = static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
    if (sf_writef_int(file, integers_.data(), static_cast<sf_count_t>(frames)) != frames) {
      error = "error while writing '" + path_ + "': " + describeSoundFileError(sf_error(file), 0);
      abandon();
      return false;
    }
    out_->file.writeBehind();
    return true;
  }
  if (sf_writef_float(file, samples, static_cast<sf_count_t>(frames)) != frames) {
    error = "error while writing '" + path_ + "': " + describeSoundFileError(sf_error(file), 0);
    abandon();
    return false;
  }
  out_->file.writeBehind();
  return true;
}

bool AudioFileWriter::append(std::span<const uint8_t> data, std::string& error) {
  Output& out = *out_;
  int failure = 0;
  const bool direct = out.direct.active();
  if (direct ? !out.direct.append(data, failure) : !platform::writeAll(out.file.fd(), data)) {
    error = "error while writing '" + path_ + "': " + std::strerror(direct ? failure : errno);
    abandon();
    return false;
  }
  if (!direct) out.file.writeBehind();
  return true;
}

bool AudioFileWriter::writesOnAThreadOfItsOwn() const { return out_->direct.active(); }

bool AudioFileWriter::finish(std::string& error) {
  if (finished_) return true;
  if (out_->own) {
    Output& out = *out_;
    if (out.file.fd() < 0) {
      error = "cannot write '" + path_ + "': not open";
      return false;
    }
    if (out.libsndfileHeader && (out.dataBytes & 1) != 0) {
      const uint8_t pad = 0;
      if (!append(std::span<const uint8_t>(&pad, 1), error)) return false;
    }
    int failure = 0;
    if (out.direct.active() && !out.direct.finish(failure)) {
      error = "error while writing '" + path_ + "': " + std::strerror(failure);
      abandon();
      return false;
    }
    if (out.file.seekable()) {
      // The sizes as written (the header gave those expected, or none).
      const int fd = out.file.fd();
      const WavHeader& h = out.header;
      bool ok = true;
      if (out.libsndfileHeader) {
        const std::vector<uint8_t> sized =
            libsndfilePcmHeader(format_.format, format_.channels, out.sampleRate, out.frames);
        ok = ::pwrite(fd, sized.data(), sized.size(), 0) == static_cast<ssize_t>(sized.size());
      } else {
        const uint64_t riff = h.bytes.size() - 8 + out.dataBytes + (out.dataBytes & 1);
        ok = writeLe32At(fd, h.riffSizeAt, sizeField(riff, true)) &&
             (h.factAt == 0 || writeLe32At(fd, h.factAt, sizeField(static_cast<uint64_t>(out.frames), true))) &&
             writeLe32At(fd, h.dataSizeAt, sizeField(out.dataBytes, true));
      }
      if (!ok) {
        error = "error while finishing '" + path_ + "': " + std::strerror(errno);
        abandon();
        return false;
      }
    }
    finished_ = true;
    return true;
  }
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
  finished_ = true;
  return true;
}

// Puts the output in place only after finish() has succeeded, so sizes and pending samples are
// written first. If placing it fails, the output is abandoned.
bool AudioFileWriter::commit(std::string& error) {
  if (!finish(error)) return false;
  if (!out_->file.commit(error)) {
    error = "cannot put '" + path_ + "' in place: " + error;
    abandon();
    return false;
  }
  return true;
}

// Collects the reader's blocks until one comes back empty. A failure midway returns false with the
// frames read so far still in `audio`, so callers must go by the result.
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
  AudioFileWriter writer;
  const OutputFormat format{SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2};
  // Each step runs only if the one before it succeeded; otherwise the writer's destructor abandons
  // the output. Since the exact frame count is given to begin(), the header already has its final
  // sizes unless the audio is empty.
  return writer.begin(path, audio.sampleRate, format, audio.frames(), error) &&
         writer.write(audio.samples.data(), static_cast<int64_t>(audio.samples.size() / 2), error) &&
         writer.commit(error);
}

bool sameFile(const std::string& a, const std::string& b) {
  const files::FileIdentity first = files::identityOf(a, false);
  // Existence is tested first, so a missing first path is never reported as the same file.
  return first.exists && files::sameFile(first, files::identityOf(b, false));
}

}  // namespace velcvx::tools
