#include "tools/audio_io/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace velcvx::tools
