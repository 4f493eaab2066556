// `cvx process`, the built executable run as a process on short generated
// files, against the engine run directly with the same configuration,
// sample for sample, with the engine's latency accounted for.
#include <fcntl.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testing/child_process_for_tests.h"
#include "engine/processing_engine.h"
#include "tools/audio_io/audio_file.h"
#include "tools/host/default_settings.h"
#include "tools/testing/offline_processor.h"


namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;

const std::string kCvx = VELCVX_CVX_PATH;

// A folder of its own for each test, removed afterwards.
class CvxProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cvx-process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
  };

  // Runs cvx with `args`, with TMPDIR pointing into the test's folder.
  Run cvx(const std::vector<std::string>& args) {
    Run run;
    const fs::path outFile = dir_ / "stdout.txt";
    const fs::path errFile = dir_ / "stderr.txt";
    std::vector<std::string> all = {kCvx, "process"};
    all.insert(all.end(), args.begin(), args.end());
    run.exitCode = testing_support::runChildProcess(all, outFile, errFile, dir_ / "tmp");
    run.out = slurp(outFile);
    run.err = slurp(errFile);
    return run;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

// Test audio: tones and noise with a rising and falling level; the channels
// differ; no period of digital silence.
std::vector<float> testSignal(int64_t frames, int rate) {
  std::vector<float> out(static_cast<size_t>(2 * frames));
  uint32_t noise = 0x2468ACE1u;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 0.05 + 0.7 * std::fabs(std::sin(M_PI * t / 1.3));
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.1;
    out[static_cast<size_t>(2 * i)] = static_cast<float>(level * (0.6 * std::sin(2 * M_PI * 700 * t) + n));
    out[static_cast<size_t>(2 * i + 1)] = static_cast<float>(level * (0.5 * std::sin(2 * M_PI * 2400 * t) - n));
  }
  return out;
}

// Writes `samples` (interleaved, `channels` per frame) in the given
// libsndfile format; returns the samples as they read back (quantised to the
// format), as interleaved stereo.
std::vector<float> writeFile(const fs::path& path, const std::vector<float>& stereo, int rate, int channels,
                             int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return {};
  std::vector<float> data;
  for (size_t i = 0; i < stereo.size(); i += 2) {
    data.push_back(stereo[i]);
    if (channels == 2) data.push_back(stereo[i + 1]);
  }
  sf_writef_float(file, data.data(), static_cast<sf_count_t>(data.size() / channels));
  sf_close(file);
  StereoAudio back;
  std::string error;
  EXPECT_TRUE(readStereoAudio(path.string(), back, error)) << error;
  return back.samples;
}

// The engine run directly: the effect's default configuration with the
// filter bank on the built-in set (coefficient source 2, factorySet) and the
// leveler as asked, fed `period` frames per call, input then silence; the
// output from frame `latency` on, as many frames as the input.
std::vector<float> engineDirect(const std::vector<float>& input, int rate, int period, bool leveler) {
  EngineConfig config = defaultToolConfig(rate, period);
  config.section2.params[kWordCoefficientSource] = 2;
  config.section3Enabled = leveler ? 1 : 0;
  const int64_t latency = kEngineLatencyFrames + (leveler ? kLevelerLatencyFrames : 0);
  auto engine = std::make_unique<ProcessingEngine>();
  EXPECT_EQ(engineInitialize(*engine, &config), kStatusOk);
  const int64_t frames = static_cast<int64_t>(input.size() / 2);
  const int64_t calls = (frames + latency + period - 1) / period;
  std::vector<float> raw(static_cast<size_t>(2 * calls * period));
  std::vector<float> buffer(static_cast<size_t>(2 * period));
  for (int64_t c = 0; c < calls; ++c) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    for (int64_t f = 0; f < period && c * period + f < frames; ++f) {
      buffer[static_cast<size_t>(2 * f)] = input[static_cast<size_t>(2 * (c * period + f))];
      buffer[static_cast<size_t>(2 * f + 1)] = input[static_cast<size_t>(2 * (c * period + f) + 1)];
    }
    engineProcess(*engine, buffer.data(), raw.data() + 2 * c * period);
  }
  return std::vector<float>(raw.begin() + 2 * latency, raw.begin() + 2 * (latency + frames));
}

int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

std::vector<float> readOutput(const fs::path& path, int expectedRate) {
  StereoAudio audio;
  std::string error;
  EXPECT_TRUE(readStereoAudio(path.string(), audio, error)) << error;
  EXPECT_EQ(audio.sampleRate, expectedRate);
  EXPECT_EQ(audio.sourceChannels, 2);
  return audio.samples;
}

// With no store given, cvx uses its embedded default (effect on, leveler on,
// the built-in set as the blob): the output is bit for bit the engine's on
// the built-in set, aligned with the input, whatever the file format,
// period or buffer arrangement.
TEST_F(CvxProcessTest, DefaultSettingsMatchTheEngineOnTheBuiltinSet) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    int format;
    std::vector<std::string> options;
    int period;
  };
  const Case cases[] = {
      {"48 kHz float WAV", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, 480},
      {"44.1 kHz 16-bit FLAC, in place", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--in-place"}, 441},
      {"48 kHz mono 24-bit WAV, 300-frame periods", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
       {"--period-frames", "300"}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "in.audio";
    const fs::path out = dir_ / "out.wav";
    const std::vector<float> input = writeFile(in, testSignal(c.rate * 2, c.rate), c.rate, c.channels, c.format);
    std::vector<std::string> args = c.options;
    args.push_back(in.string());
    args.push_back(out.string());
    const Run run = cvx(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("latency 1264 frames"), std::string::npos) << run.out;
    EXPECT_EQ(firstDifference(readOutput(out, c.rate), engineDirect(input, c.rate, c.period, true)), -1);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the temporary store is removed";
  }
}

// With a store given, the settings in it are the ones applied: here the
// automatic level control switched off, so the latency is one block.
TEST_F(CvxProcessTest, TheUsersStoreIsTheOneApplied) {
  const fs::path storeDir = dir_ / "store";
  fs::create_directory(storeDir);
  ScopedRegistryStore store;
  std::string problem;
  ASSERT_TRUE(store.useExisting(storeDir.string(), problem)) << problem;
  ASSERT_EQ(writeDefaultSettings(0), ERROR_SUCCESS);
  const fs::path in = dir_ / "in.wav";
  const fs::path out = dir_ / "out.wav";
  const std::vector<float> input = writeFile(in, testSignal(44100, 44100), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  const Run run = cvx({"--settings", storeDir.string(), "--register", in.string(), out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("latency 1024 frames"), std::string::npos) << run.out;
  EXPECT_EQ(firstDifference(readOutput(out, 44100), engineDirect(input, 44100, 441, false)), -1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                          WSTR("AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}"), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS)
      << "--register wrote the registration into the user's store";
  RegCloseKey(key);

  // Switched off in the store: the audio passes through, and cvx says so.
  const DWORD off = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, WSTR("ClarivoxEnabled"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const Run offRun = cvx({"--settings", storeDir.string(), in.string(), out.string()});
  ASSERT_EQ(offRun.exitCode, 0) << offRun.err;
  EXPECT_NE(offRun.err.find("passed the audio through"), std::string::npos) << offRun.err;
  EXPECT_EQ(firstDifference(readOutput(out, 44100), input), -1);
}

// Other rates pass through unchanged, and cvx says so.
TEST_F(CvxProcessTest, OtherRatesPassThrough) {
  const fs::path in = dir_ / "in.wav";
  const fs::path out = dir_ / "out.wav";
  const std::vector<float> input = writeFile(in, testSignal(96000, 96000), 96000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const Run run = cvx({in.string(), out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("96000 Hz is not a rate the effect processes"), std::string::npos) << run.err;
  EXPECT_EQ(firstDifference(readOutput(out, 96000), input), -1);
}

// Bad requests fail with a message and leave OUT alone.
TEST_F(CvxProcessTest, FailuresLeaveTheOutputAlone) {
  const fs::path in = dir_ / "in.wav";
  const fs::path out = dir_ / "out.wav";
  writeFile(in, testSignal(4800, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"--module", (dir_ / "missing.so").string(), in.string(), out.string()}, 1,
       "LoadLibraryW failed: 0x8007007E (ERROR_MOD_NOT_FOUND)"},
      {{"--settings", (dir_ / "no-store").string(), in.string(), out.string()}, 1, "no registry store"},
      {{"--period-frames", "1025", in.string(), out.string()}, 2, "from 1 to 1024"},
      {{in.string(), in.string()}, 2, "must not be the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Run run = cvx(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace velcvx::tools
