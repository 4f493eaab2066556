#include "tools/audio_io/audio_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/direct_writer.h"

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cvx_audio_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a 16-bit PCM WAV file of `channels` channels from int samples.
  std::string writePcm16(const std::string& name, int channels, int rate, const std::vector<int16_t>& samples) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

TEST_F(AudioFileTest, MonoIsDuplicatedAndScaledToFullScale) {
  const std::string path = writePcm16("mono.wav", 1, 44100, {16384, -32768, 0, 1});
  StereoAudio audio;
  std::string error;
  ASSERT_TRUE(readStereoAudio(path, audio, error)) << error;
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.sourceChannels, 1);
  const std::vector<float> expected = {0.5f, 0.5f, -1.0f, -1.0f, 0.0f, 0.0f, 1.0f / 32768, 1.0f / 32768};
  EXPECT_EQ(audio.samples, expected);
}

TEST_F(AudioFileTest, RefusesMoreThanTwoChannelsAndUnreadableFiles) {
  StereoAudio audio;
  std::string error;
  EXPECT_FALSE(readStereoAudio(writePcm16("three.wav", 3, 48000, {1, 2, 3, 4, 5, 6}), audio, error));
  EXPECT_NE(error.find("3 channels"), std::string::npos) << error;
  EXPECT_FALSE(readStereoAudio((dir_ / "missing.wav").string(), audio, error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
}

// An input that cannot be read is named, with why, in cvx's words: none of
// libsndfile's own messages ("Format not recognised.", "System error : No
// such file or directory.", "Error : ...") reaches the user.
TEST_F(AudioFileTest, InputsThatCannotBeReadAreNamedInOwnWords) {
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "text.wav") << "this is not audio, only some words\n";
  std::ofstream(dir_ / "empty.wav").close();
  std::ofstream(dir_ / "cut.wav", std::ios::binary) << std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"folder", "it is a directory"},
      {"missing.wav", "there is no such file"},
      {"empty.wav", "it is empty"},
      {"text.wav", "it is not audio in a format cvx reads"},
      {"cut.wav", "it is damaged or cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StereoAudioReader reader;
    std::string error;
    const std::string path = (dir_ / c.name).string();
    EXPECT_FALSE(reader.open(path, error));
    EXPECT_EQ(error.rfind("cannot read '" + path + "': ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    for (const char* leaked : {"Format not recognised", "System error", "Error :"}) {
      EXPECT_EQ(error.find(leaked), std::string::npos) << error;
    }
  }
}

// Opus holds 8, 12, 16, 24 and 48 kHz only: 44.1 kHz audio is refused before
// anything is written, naming the file and the rates it takes.
TEST_F(AudioFileTest, OpusAtARateItDoesNotHoldIsRefusedInOwnWords) {
  OutputFormat format;
  std::string problem;
  ASSERT_TRUE(outputFormatFor((dir_ / "out.opus").string(), SampleEncoding{}, 2, format, problem)) << problem;
  for (int rate : {44100, 22050, 96000}) {
    SCOPED_TRACE(rate);
    AudioFileWriter writer;
    std::string error;
    EXPECT_FALSE(writer.begin((dir_ / "out.opus").string(), rate, format, 0, error));
    EXPECT_NE(error.find("out.opus"), std::string::npos) << error;
    EXPECT_NE(error.find("8000, 12000, 16000, 24000 or 48000 Hz, not " + std::to_string(rate)), std::string::npos)
        << error;
    EXPECT_EQ(error.find("Error :"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir_ / "out.opus"));
  }
  AudioFileWriter writer;
  std::string error;
  EXPECT_TRUE(writer.begin((dir_ / "out.opus").string(), 48000, format, 0, error)) << error;
}

TEST_F(AudioFileTest, WritesFloatWavAtomicallyAndReadsItBack) {
  StereoAudio audio;
  audio.sampleRate = 48000;
  audio.sourceChannels = 2;
  audio.samples = {0.25f, -0.5f, 1.0000007f, -1.0000007f, 0.0f, 3e-5f};
  const std::string path = (dir_ / "out.wav").string();
  std::string error;
  ASSERT_TRUE(writeStereoWavAtomically(path, audio, error)) << error;
  // Nothing but the output is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  sf_close(f);

  StereoAudio back;
  ASSERT_TRUE(readStereoAudio(path, back, error)) << error;
  EXPECT_EQ(back.samples, audio.samples);
  EXPECT_TRUE(sameFile(path, path));
  EXPECT_TRUE(sameFile(path, (dir_ / "." / "out.wav").string()));
  EXPECT_FALSE(sameFile(path, (dir_ / "other.wav").string()));
}

TEST_F(AudioFileTest, FailedWriteLeavesNoFileBehind) {
  StereoAudio audio;
  audio.sampleRate = 48000;
  audio.samples = {0.0f, 0.0f};
  std::string error;
  EXPECT_FALSE(writeStereoWavAtomically((dir_ / "no" / "such" / "dir.wav").string(), audio, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

std::string fileBytes(const fs::path& p) {
  std::ostringstream text;
  text << std::ifstream(p, std::ios::binary).rdbuf();
  return text.str();
}

// A 32-bit float WAV file as the RIFF format lays it out: WAVE_FORMAT_IEEE_FLOAT
// (3) in an 18-byte fmt chunk (cbSize 0), the fact chunk non-PCM data needs
// (its frame count), then the data chunk; little-endian throughout.
std::string floatWavModel(int channels, int rate, const std::vector<float>& samples) {
  std::string b;
  auto put = [&b](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
  b += "RIFF";
  put(4 + (8 + 18) + (8 + 4) + 8 + dataBytes, 4);
  b += "WAVEfmt ";
  put(18, 4);
  put(3, 2);
  put(static_cast<uint32_t>(channels), 2);
  put(static_cast<uint32_t>(rate), 4);
  put(static_cast<uint32_t>(rate * channels * 4), 4);
  put(static_cast<uint32_t>(channels * 4), 2);
  put(32, 2);
  put(0, 2);
  b += "fact";
  put(4, 4);
  put(static_cast<uint32_t>(samples.size() / static_cast<size_t>(channels)), 4);
  b += "data";
  put(dataBytes, 4);
  for (const float f : samples) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put(bits, 4);
  }
  return b;
}

class AudioFileWriterTest : public AudioFileTest {
 protected:
  void TearDown() override {
    files::DirectFileWriter::refuseForTesting(files::DirectFileWriter::Refusal::none);
    AudioFileTest::TearDown();
  }
  // Whether the test's folder takes direct I/O at all.
  bool directIoHere() {
    const fs::path probe = dir_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    files::DirectFileWriter writer;
    const bool takes = fd >= 0 && writer.start(fd);
    int error = 0;
    if (takes) writer.finish(error);
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    return takes;
  }
};

// A float WAV file holds the same bytes, those of the format's own layout,
// whether it went to the disk through direct I/O, buffered because the
// filesystem refused direct I/O at the start, or buffered from the first
// write on: lengths around the writer's alignment steps and buffers, mono
// and stereo, a length expected up front that is right, unknown or wrong.
TEST_F(AudioFileWriterTest, FloatWavBytesAreTheFormatsWhicheverWayTheyReachTheDisk) {
  using Refusal = files::DirectFileWriter::Refusal;
  struct Case {
    int64_t frames;
    int channels;
    int64_t expected;  // frames promised at the start
  };
  const Case cases[] = {
      {0, 2, 0},            // the header alone
      {1, 2, 1},            // less than one alignment step
      {505, 2, 505},        // one alignment step and two bytes
      {1000, 1, 0},         // mono, length unknown up front
      {300000, 2, 300000},  // across the first buffer
      {700001, 2, 650000},  // several buffers, a length promised wrong
      {700001, 1, 800000},
  };
  const bool direct = directIoHere();
  for (const Refusal refusal : {Refusal::none, Refusal::atStart, Refusal::atFirstWrite}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " channels, refusal " +
                   std::to_string(static_cast<int>(refusal)));
      std::vector<float> stereo(static_cast<size_t>(2 * c.frames));
      for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(static_cast<int>(i % 4001) - 2000) / 2048.0f;
      std::vector<float> written = stereo;
      if (c.channels == 1) {
        written.clear();
        for (size_t i = 0; i < stereo.size(); i += 2) written.push_back(stereo[i]);
      }
      const fs::path path = dir_ / "out.wav";
      std::ofstream(path, std::ios::binary) << "the user's earlier file";
      files::DirectFileWriter::refuseForTesting(refusal);
      AudioFileWriter writer;
      std::string error;
      ASSERT_TRUE(writer.begin(path.string(), 44100, OutputFormat{SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels},
                               c.expected, error))
          << error;
      EXPECT_EQ(writer.writesOnAThreadOfItsOwn(), direct && refusal != Refusal::atStart);
      constexpr int64_t kPiece = 4099;
      for (int64_t done = 0; done < c.frames; done += kPiece) {
        ASSERT_TRUE(writer.write(stereo.data() + 2 * done, std::min(kPiece, c.frames - done), error)) << error;
      }
      EXPECT_EQ(fileBytes(path), "the user's earlier file") << "replaced before the commit";
      ASSERT_TRUE(writer.commit(error)) << error;
      EXPECT_TRUE(fileBytes(path) == floatWavModel(c.channels, 44100, written)) << "the bytes differ from the layout";
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary is left";
    }
  }
}

// The integer formats the writer encodes itself give the file libsndfile
// writes for the same samples, byte for byte: 16-bit WAV, 24- and 32-bit
// WAVE_FORMAT_EXTENSIBLE, AIFF at 16, 24 and 32 bits; mono and stereo; no
// frames, an odd number of 24-bit bytes (a pad byte), lengths across the
// direct writer's buffers; through direct I/O and buffered.
TEST_F(AudioFileWriterTest, IntegerFilesAreTheBytesLibsndfileWrites) {
  using Refusal = files::DirectFileWriter::Refusal;
  const struct {
    int format;
    const char* name;
  } formats[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav"},   {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "out.wav"},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, "out.wav"}, {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.aiff"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "out.aiff"}, {SF_FORMAT_AIFF | SF_FORMAT_PCM_32, "out.aiff"},
  };
  const int64_t lengths[] = {0, 3, 1001, 400001};
  const bool direct = directIoHere();
  for (const auto& f : formats) {
    for (const int channels : {1, 2}) {
      for (const int64_t frames : lengths) {
        // Steps of every width, between steps, full scale and beyond it.
        std::vector<float> stereo(static_cast<size_t>(2 * frames));
        for (size_t i = 0; i < stereo.size(); ++i) {
          stereo[i] = static_cast<float>(static_cast<int64_t>(i * 2654435761u % 4200001) - 2100000) / 2000000.0f;
        }
        const auto write = [&](bool reference, Refusal refusal, const fs::path& path) {
          AudioFileWriter::encodeWithLibsndfileForTesting(reference);
          files::DirectFileWriter::refuseForTesting(refusal);
          AudioFileWriter writer;
          std::string error;
          bool ok = writer.begin(path.string(), 44100, OutputFormat{f.format, channels}, frames, error);
          AudioFileWriter::encodeWithLibsndfileForTesting(false);
          EXPECT_TRUE(ok) << error;
          if (!reference) {
            EXPECT_EQ(writer.writesOnAThreadOfItsOwn(), direct && refusal != Refusal::atStart);
          }
          constexpr int64_t kPiece = 4099;
          for (int64_t done = 0; ok && done < frames; done += kPiece) {
            ok = writer.write(stereo.data() + 2 * done, std::min(kPiece, frames - done), error);
          }
          ok = ok && writer.commit(error);
          EXPECT_TRUE(ok) << error;
        };
        const fs::path reference = dir_ / ("reference-" + std::string(f.name));
        write(true, Refusal::none, reference);
        const std::string expected = fileBytes(reference);
        ASSERT_FALSE(expected.empty());
        fs::remove(reference);
        for (const Refusal refusal : {Refusal::none, Refusal::atStart, Refusal::atFirstWrite}) {
          SCOPED_TRACE(std::string(f.name) + " format " + std::to_string(f.format) + ", " +
                       std::to_string(channels) + " channels, " + std::to_string(frames) + " frames, refusal " +
                       std::to_string(static_cast<int>(refusal)));
          const fs::path path = dir_ / f.name;
          write(false, refusal, path);
          const std::string got = fileBytes(path);
          ASSERT_EQ(got.size(), expected.size());
          const auto differs = std::mismatch(got.begin(), got.end(), expected.begin());
          EXPECT_TRUE(differs.first == got.end()) << "first difference at byte " << (differs.first - got.begin());
          fs::remove(path);
          EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0) << "a temporary is left";
        }
      }
    }
  }
}

// Samples are rounded to the nearest 16-bit step, ties to even, and
// clamped; values from the definition of the encoding (full scale 1.0 is
// 32768 steps), read back as written.
TEST_F(AudioFileWriterTest, SixteenBitSamplesRoundToTheNearestStep) {
  constexpr float kStep = 1.0f / 32768.0f;
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},          {0.5f, 16384},         {-0.25f, -8192},        {-1.0f, -32768},
      {0.0f, 0},              {53.9f, 32767},        {-87.2f, -32768},       {-1074 * kStep, -1074},
      {0.5f * kStep, 0},      {1.5f * kStep, 2},     {-0.5f * kStep, 0},     {-1.5f * kStep, -2},
      {2.5f * kStep, 2},      {0.49f * kStep, 0},    {0.51f * kStep, 1},     {32766.5f * kStep, 32766},
      {-32767.5f * kStep, -32768}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const bool aiff : {false, true}) {
    SCOPED_TRACE(aiff ? "AIFF" : "WAV");
    std::vector<float> stereo;
    for (const auto& c : cases) stereo.insert(stereo.end(), {c.in, c.in});
    const fs::path path = dir_ / (aiff ? "out.aiff" : "out.wav");
    AudioFileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.begin(path.string(), 48000,
                             OutputFormat{(aiff ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | SF_FORMAT_PCM_16, 2},
                             0, error)) << error;
    ASSERT_TRUE(writer.write(stereo.data(), static_cast<int64_t>(stereo.size() / 2), error)) << error;
    ASSERT_TRUE(writer.commit(error)) << error;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> back(stereo.size());
    EXPECT_EQ(sf_read_short(f, back.data(), static_cast<sf_count_t>(back.size())),
              static_cast<sf_count_t>(back.size()));
    sf_close(f);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back[2 * i], cases[i].out);
      EXPECT_EQ(back[2 * i + 1], cases[i].out);
    }
  }
}

// The formats libsndfile encodes (FLAC, AIFF float) are written on the
// caller's thread as before.
TEST_F(AudioFileWriterTest, LibsndfilesFormatsWriteOnTheCallersThread) {
  for (const int format : {SF_FORMAT_AIFF | SF_FORMAT_FLOAT, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}) {
    SCOPED_TRACE(format);
    AudioFileWriter writer;
    std::string error;
    const std::string name = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "out.flac" : "out.aiff";
    ASSERT_TRUE(writer.begin((dir_ / name).string(), 48000, OutputFormat{format, 2}, 0, error)) << error;
    EXPECT_FALSE(writer.writesOnAThreadOfItsOwn());
  }
}

// A write that fails half way (the file-size limit, as a full disk) fails
// the output with the system's reason, through direct I/O and buffered
// alike; the earlier file stays and no temporary is left.
TEST_F(AudioFileWriterTest, AFailedWriteKeepsTheEarlierFile) {
  using Refusal = files::DirectFileWriter::Refusal;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<float> stereo(2 * 65536, 0.25f);
  for (const Refusal refusal : {Refusal::none, Refusal::atStart}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    const fs::path path = dir_ / "out.wav";
    std::ofstream(path, std::ios::binary) << "the user's earlier file";
    files::DirectFileWriter::refuseForTesting(refusal);
    const struct rlimit limited = {5 << 20, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    AudioFileWriter writer;
    std::string error;
    bool ok = writer.begin(path.string(), 48000, OutputFormat{SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2}, 0, error);
    for (int i = 0; ok && i < 32; ++i) ok = writer.write(stereo.data(), 65536, error);  // 16 MiB
    ok = ok && writer.commit(error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(ok) << "16 MiB written under a 5 MiB limit";
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(fileBytes(path), "the user's earlier file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary is left";
  }
  std::signal(SIGXFSZ, previousHandler);
}

}  // namespace
}  // namespace velcvx::tools
