// `cvx process`, the built executable run as a process on short generated
// files, against the engine run directly with the same configuration,
// sample for sample, with the engine's latency accounted for.
#include <fcntl.h>
#include <sched.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
  const int64_t latency = ProcessingEngine::latencyFramesWith(config);
  auto engine = std::make_unique<ProcessingEngine>();
  EXPECT_EQ(engine->prepare(&config), kStatusOk);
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
    engine->process(buffer.data(), raw.data() + 2 * c * period);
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

std::vector<float> readOutput(const fs::path& path, int expectedRate, int expectedChannels = 2) {
  StereoAudio audio;
  std::string error;
  EXPECT_TRUE(readStereoAudio(path.string(), audio, error)) << error;
  EXPECT_EQ(audio.sampleRate, expectedRate);
  EXPECT_EQ(audio.sourceChannels, expectedChannels);
  return audio.samples;
}

// With no store given, cvx uses its embedded default, the product's default
// configuration (effect on, leveler off, the built-in set as the blob): the
// output is bit for bit the engine's on the built-in set, aligned with the
// input, whatever the file format, period or buffer arrangement; a mono
// input gives a mono output.
// On one CPU cvx reads and writes on the stream's own thread, on more it
// pipelines (tools/audio_io/pipelined_io.h); a child started while this
// thread is held to one CPU inherits that. Restores the thread's CPUs.
class OnOneCpu {
 public:
  explicit OnOneCpu(bool wanted) {
    if (!wanted || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    held_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (held_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  bool held() const { return held_; }

 private:
  cpu_set_t saved_{};
  bool held_ = false;
};

TEST_F(CvxProcessTest, DefaultSettingsMatchTheEngineOnTheBuiltinSet) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    int format;
    std::vector<std::string> options;
    int period;
    bool oneCpu;
  };
  const Case cases[] = {
      {"48 kHz float WAV", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, 480, false},
      {"48 kHz float WAV, on one CPU", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, 480, true},
      {"44.1 kHz 16-bit FLAC, in place", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--in-place"}, 441, false},
      {"48 kHz mono 24-bit WAV, 300-frame periods", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
       {"--period-frames", "300"}, 300, false},
      {"48 kHz mono 24-bit WAV, 300-frame periods, on one CPU", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
       {"--period-frames", "300"}, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "in.audio";
    const fs::path out = dir_ / "out.wav";
    const std::vector<float> input = writeFile(in, testSignal(c.rate * 2, c.rate), c.rate, c.channels, c.format);
    std::vector<std::string> args = c.options;
    args.push_back(in.string());
    args.push_back(out.string());
    const OnOneCpu oneCpu(c.oneCpu);
    ASSERT_EQ(oneCpu.held(), c.oneCpu) << "could not hold the test to one CPU";
    const Run run = cvx(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("latency 1024 frames"), std::string::npos) << run.out;
    EXPECT_EQ(firstDifference(readOutput(out, c.rate, c.channels), engineDirect(input, c.rate, c.period, false)), -1);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the temporary store is removed";
  }
}

// The default store is built once, in the cache directory (the test's own
// here), and then only read: a second run finds it and changes no byte of
// it, runs started together all succeed and leave one store, and a store
// damaged since it was built is built again. The output is the defaults'
// every time.
TEST_F(CvxProcessTest, TheDefaultStoreIsBuiltOnceAndThenOnlyRead) {
  const fs::path cache = dir_ / "cache" / "velcvx";
  const fs::path in = dir_ / "in.wav";
  const std::vector<float> input = writeFile(in, testSignal(12000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::vector<float> expected = engineDirect(input, 48000, 480, kDefaultAutoVolume != 0);

  // Every file of the cache with its bytes; and the one store in it.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(cache, ec)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), cache).string()] = slurp(entry.path());
    }
    return files;
  };
  auto stores = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec)) names.push_back(entry.path().filename().string());
    return names;
  };

  // Runs started together, each with files of its own.
  auto runTogether = [&](int count) {
    std::vector<int> codes(static_cast<size_t>(count), -1);
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i) {
      runs.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        codes[static_cast<size_t>(i)] = testing_support::runChildProcess(
            {kCvx, "process", in.string(), (dir_ / ("out" + n + ".wav")).string()}, dir_ / ("stdout" + n),
            dir_ / ("stderr" + n), dir_ / "tmp");
      });
    }
    for (std::thread& run : runs) run.join();
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(codes[static_cast<size_t>(i)], 0) << slurp(dir_ / ("stderr" + n));
      EXPECT_EQ(firstDifference(readOutput(dir_ / ("out" + n + ".wav"), 48000), expected), -1) << "run " << n;
    }
  };

  runTogether(4);
  const std::vector<std::string> built = stores();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].rfind("default-store-", 0), 0u) << built[0];
  const auto first = snapshot();
  EXPECT_FALSE(first.empty());

  runTogether(1);
  EXPECT_EQ(stores(), built);
  EXPECT_TRUE(snapshot() == first) << "a run changed the default store";
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // Damaged: the settings key is gone. The next run builds it again.
  ASSERT_GT(fs::remove_all(cache / built[0] / "registry" / "HKEY_LOCAL_MACHINE"), 0u);
  runTogether(1);
  EXPECT_EQ(stores(), built);
  EXPECT_TRUE(snapshot() == first) << "the store built again differs";
}

// With a store given, the settings in it are the ones applied: here the
// automatic level control switched on, so the latency is one block and one
// leveler frame.
TEST_F(CvxProcessTest, TheUsersStoreIsTheOneApplied) {
  const fs::path storeDir = dir_ / "store";
  fs::create_directory(storeDir);
  ScopedRegistryStore store;
  std::string problem;
  ASSERT_TRUE(store.useExisting(storeDir.string(), problem)) << problem;
  ASSERT_EQ(writeDefaultSettings(1), ERROR_SUCCESS);
  const fs::path in = dir_ / "in.wav";
  const fs::path out = dir_ / "out.wav";
  const std::vector<float> input = writeFile(in, testSignal(44100, 44100), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  const Run run = cvx({"--settings", storeDir.string(), "--register", in.string(), out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("latency 1264 frames"), std::string::npos) << run.out;
  EXPECT_EQ(firstDifference(readOutput(out, 44100), engineDirect(input, 44100, 441, true)), -1);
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
  EXPECT_NE(offRun.err.find("passed the audio through: ClarivoxEnabled is 0"), std::string::npos) << offRun.err;
  EXPECT_EQ(firstDifference(readOutput(out, 44100), input), -1);
}

// Without --settings, cvx process runs with the settings of the store that
// `cvx settings` shows and changes (here the child's
// $XDG_DATA_HOME/velcvx/registry), judged as the product judges them, or
// with the built-in defaults where it holds none, and only reads it: no
// byte, name or time in it changes, and where there is no store none is
// made. So `cvx settings set enabled off` makes cvx process pass the audio
// through.
TEST_F(CvxProcessTest, WithoutSettingsTheUsersStoreIsUsedAndOnlyRead) {
  const fs::path userStore = dir_ / "data" / "velcvx" / "registry";
  const fs::path in = dir_ / "in.wav";
  const fs::path out = dir_ / "out.wav";
  const std::vector<float> input = writeFile(in, testSignal(24000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // Every entry of the store: its name, its bytes (files), its times.
  auto snapshot = [&] {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data", ec)) {
      struct stat status {};
      ::lstat(entry.path().c_str(), &status);
      entries[fs::relative(entry.path(), dir_).string()] =
          (entry.is_regular_file() ? slurp(entry.path()) : std::string("(folder)")) + " " +
          std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    }
    return entries;
  };
  struct Value {
    const WCHAR* name;
    DWORD word;
  };
  struct Case {
    const char* what;
    std::vector<Value> words;  // REG_DWORD values written into the user's store
    bool blob;                 // and the built-in ClarivoxData
    bool ran;
    bool leveler;
    const char* says;          // part of the report or the warning
  };
  const Case cases[] = {
      {"no store at all", {}, false, true, false,
       "settings: the built-in defaults ("},
      {"switched off, nothing else", {{WSTR("ClarivoxEnabled"), 0}}, false, false, false,
       "passed the audio through: ClarivoxEnabled is 0"},
      {"the level control on, nothing else", {{WSTR("AutoVolumeAdjustmentEnabled"), 1}}, false, false, false,
       "passed the audio through: ClarivoxEnabled is missing; ClarivoxData is missing"},
      {"a whole store with the level control on",
       {{WSTR("ClarivoxEnabled"), 1}, {WSTR("AutoVolumeAdjustmentEnabled"), 1}}, true, true, true,
       "data/velcvx/registry\nwrote"},
      {"a whole store switched off", {{WSTR("ClarivoxEnabled"), 0}, {WSTR("AutoVolumeAdjustmentEnabled"), 0}}, true,
       false, false, "passed the audio through: ClarivoxEnabled is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "data");
    if (!c.words.empty() || c.blob) {
      fs::create_directories(userStore);
      ScopedRegistryStore store;
      std::string problem;
      ASSERT_TRUE(store.useExisting(userStore.string(), problem)) << problem;
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      for (const Value& v : c.words) {
        ASSERT_EQ(RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.word), 4), ERROR_SUCCESS);
      }
      if (c.blob) {
        const std::vector<uint8_t> blob = builtinCoefficientBlob();
        ASSERT_EQ(RegSetValueExW(key, WSTR("ClarivoxData"), 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
                  ERROR_SUCCESS);
      }
      RegCloseKey(key);
    }
    const auto before = snapshot();
    const Run run = cvx({in.string(), out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    EXPECT_EQ(firstDifference(readOutput(out, 48000), c.ran ? engineDirect(input, 48000, 480, c.leveler) : input), -1);
    EXPECT_TRUE(snapshot() == before) << "the user's store was changed";
    if (c.words.empty() && !c.blob) {
      EXPECT_FALSE(fs::exists(dir_ / "data")) << "a store was made";
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a temporary store is removed";
  }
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

// Rates the effect does not process pass through in the periods a host
// would give (10 ms, at most 1024 frames); a rate no stream can have (its
// stereo float bytes per second beyond 32 bits) is refused with one message,
// never announced as passing through first, and leaves no output.
TEST_F(CvxProcessTest, HighRatesPassThroughInAHostsPeriodOrAreRefused) {
  struct Case {
    int rate;
    bool runs;
    const char* periods;  // the report's period, from the rule
  };
  const Case kCases[] = {{96000, true, "periods of 960 frames"},
                         {192000, true, "periods of 1024 frames"},
                         {536870911, true, "periods of 1024 frames"},
                         {536870912, false, ""},
                         {1000000000, false, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    const fs::path in = dir_ / "in.wav";
    const fs::path out = dir_ / "out.wav";
    fs::remove(out);
    const std::vector<float> input = writeFile(in, testSignal(4800, 48000), c.rate, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Run run = cvx({in.string(), out.string()});
    if (c.runs) {
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_NE(run.out.find(c.periods), std::string::npos) << run.out;
      EXPECT_EQ(firstDifference(readOutput(out, c.rate), input), -1);
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.err;
      EXPECT_EQ(run.err.find("passes the audio through"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("536870911 Hz"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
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
      {{in.string(), in.string()}, 2, "IN and OUT are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Run run = cvx(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The sample count sox reports for a file or stream ("Samples read: N").
long soxSamples(const std::string& said) {
  const size_t at = said.find("Samples read:");
  return at == std::string::npos ? -1 : std::strtol(said.c_str() + at + 13, nullptr, 10);
}

// The output format follows OUT's extension, read back through libsndfile:
// the container and encoding its header names, the channels and the length.
// The samples: float formats hold the float output exactly; integer formats
// hold it rounded to their width (an independent model: the engine's
// 16-bit sample s comes out of the module as s x 0x38000006, a hair above
// s / 32768, so 16 bits give s back exactly, and wider integers the float
// value rounded). sox, a reader of its own, opens every WAV written without
// a warning.
TEST_F(CvxProcessTest, OutputFormatsFollowTheExtensionAndRoundTrip) {
  const fs::path in = dir_ / "in.wav";
  writeFile(in, testSignal(48000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const fs::path reference = dir_ / "reference.wav";
  ASSERT_EQ(cvx({in.string(), reference.string()}).exitCode, 0);
  const std::vector<float> expected = readOutput(reference, 48000);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int format;  // as libsndfile reads the header back
    int bits;    // of the integers held; 0: float; -1: lossy
  };
  const Case cases[] = {
      {"out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
      {"out16.wav", {"--bits", "16"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
      {"out24.wav", {"--bits", "24"}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 24},
      {"out32.wav", {"--bits", "32"}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 32},
      {"out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
      {"out16.flac", {"--bits", "16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
      {"out.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
      {"outf.aif", {"--float"}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0},
      {"out.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
      {"out.opus", {}, SF_FORMAT_OGG | SF_FORMAT_OPUS, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {in.string(), out.string()});
    const Run run = cvx(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    SF_INFO info{};
    SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    if (c.bits >= 0) {
      EXPECT_EQ(info.frames, 48000);
    }
    if (c.bits == 0) {
      std::vector<float> got(expected.size());
      EXPECT_EQ(sf_readf_float(file, got.data(), 48000), 48000);
      EXPECT_EQ(firstDifference(got, expected), -1);
    } else if (c.bits > 0) {
      // sf_readf_int gives every width left-aligned in 32 bits.
      std::vector<int32_t> got(expected.size());
      EXPECT_EQ(sf_readf_int(file, got.data(), 48000), 48000);
      const double scale = std::ldexp(1.0, c.bits - 1);
      size_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const double v = std::clamp(std::nearbyint(static_cast<double>(expected[i]) * scale), -scale, scale - 1.0);
        wrong += got[i] != static_cast<int32_t>(v * std::ldexp(1.0, 32 - c.bits));
      }
      EXPECT_EQ(wrong, 0u);
    }
    sf_close(file);
    if (fs::path(c.name).extension() == ".wav") {
      const std::string command = "sox '" + out.string() + "' -n stat > '" + (dir_ / "sox.txt").string() + "' 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << slurp(dir_ / "sox.txt");
      const std::string said = slurp(dir_ / "sox.txt");
      EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
      EXPECT_EQ(soxSamples(said), 96000) << said;
    }
  }
}

// A mono input gives a mono output, the left channel of the effect's (both
// are equal); --channels 2 keeps both.
TEST_F(CvxProcessTest, MonoInputGivesMonoOutput) {
  const fs::path in = dir_ / "mono.wav";
  writeFile(in, testSignal(44100, 44100), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(cvx({in.string(), (dir_ / "mono-out.wav").string()}).exitCode, 0);
  ASSERT_EQ(cvx({"--channels", "2", in.string(), (dir_ / "stereo-out.wav").string()}).exitCode, 0);
  const std::vector<float> mono = readOutput(dir_ / "mono-out.wav", 44100, 1);
  const std::vector<float> stereo = readOutput(dir_ / "stereo-out.wav", 44100, 2);
  ASSERT_EQ(mono, stereo);  // read back as stereo: the mono file duplicated
  for (size_t i = 0; i < stereo.size(); i += 2) ASSERT_EQ(stereo[i], stereo[i + 1]) << "frame " << i / 2;
}

// '-' as OUT: the audio goes to standard output, here a pipe (which cannot
// seek back to a WAV header) that sox reads as it comes, and the report to
// standard error. The stream holds what a file written directly holds.
TEST_F(CvxProcessTest, DashWritesTheAudioToStandardOutput) {
  const fs::path in = dir_ / "in.wav";
  writeFile(in, testSignal(24000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  for (const char* encoding : {"--float", "--bits 16", "--bits 24"}) {
    SCOPED_TRACE(encoding);
    const fs::path file = dir_ / "direct.wav";
    const std::string cvxCommand = "TMPDIR='" + (dir_ / "tmp").string() + "' '" + kCvx + "' process " + encoding;
    ASSERT_EQ(std::system((cvxCommand + " '" + in.string() + "' '" + file.string() + "' >/dev/null").c_str()), 0);
    const std::string command = cvxCommand + " '" + in.string() + "' - 2>'" + (dir_ / "err.txt").string() +
                                "' | tee '" + (dir_ / "piped.wav").string() + "' | sox -t wav - -n stat 2>'" +
                                (dir_ / "sox.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(dir_ / "err.txt") << slurp(dir_ / "sox.txt");
    const std::string said = slurp(dir_ / "sox.txt");
    EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
    EXPECT_EQ(soxSamples(said), 48000) << said;
    EXPECT_NE(slurp(dir_ / "err.txt").find("wrote standard output"), std::string::npos);
    EXPECT_EQ(firstDifference(readOutput(dir_ / "piped.wav", 48000), readOutput(file, 48000)), -1);
  }
}

// A WAV file cut short (its header promises more frames than it holds) is
// processed as far as it goes, with a warning naming both counts.
TEST_F(CvxProcessTest, TruncatedInputIsProcessedWithAWarning) {
  const fs::path whole = dir_ / "whole.wav";
  writeFile(whole, testSignal(10000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string bytes = slurp(whole);
  const fs::path cut = dir_ / "cut.wav";
  // 44 header bytes and 6000 frames of 4 bytes.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 44 + 6000 * 4);
  const Run run = cvx({cut.string(), (dir_ / "out.wav").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("promises 10000 frames, it holds 6000"), std::string::npos) << run.err;
  EXPECT_EQ(readOutput(dir_ / "out.wav", 48000).size(), 2u * 6000u);
}

// The README's recipe for settings of one's own, from an empty store; and
// when the store lacks a value, process names it.
TEST_F(CvxProcessTest, SettingsOfYourOwnRecipeWorksAndAMissingValueIsNamed) {
  const fs::path store = dir_ / "mystore";
  fs::create_directory(store);
  const fs::path in = dir_ / "in.wav";
  writeFile(in, testSignal(48000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  auto cvxCommand = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kCvx);
    return testing_support::runChildProcess(args, dir_ / "o.txt", dir_ / "e.txt", dir_ / "tmp");
  };
  // Only the tuning in the store: the effect passes the audio through and
  // says which values are missing.
  ASSERT_EQ(cvxCommand({"blob", "make", "--store", store.string(), "--section0", "500,10,1", "--to-store"}), 0);
  Run run = cvx({"--settings", store.string(), "--register", in.string(), (dir_ / "out.wav").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("ClarivoxEnabled is missing; AutoVolumeAdjustmentEnabled is missing"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("passed through"), std::string::npos) << run.out;
  // The recipe: reset, then the tuning, then process.
  ASSERT_EQ(cvxCommand({"settings", "--store", store.string(), "reset"}), 0);
  ASSERT_EQ(cvxCommand({"blob", "make", "--store", store.string(), "--section0", "500,10,1", "--to-store"}), 0);
  run = cvx({"--settings", store.string(), in.string(), (dir_ / "out.wav").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("processed 48000 frames"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// Interrupted by SIGINT, SIGTERM or SIGHUP while it runs, cvx removes its
// temporary files (the output's; the default settings store lives in the
// cache, whole, and stays there for the next run) and exits 130, 143 or
// 129; the existing output stays as it was. The input is a FIFO the test
// holds open, so cvx is surely in the middle of its run.
TEST_F(CvxProcessTest, SignalsRemoveTheTemporariesAndKeepTheOutput) {
  const std::string header = [] {
    // A 16-bit stereo WAV header promising a long data chunk.
    std::string h = "RIFF";
    auto put32 = [&h](uint32_t v) {
      for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto put16 = [&h](uint16_t v) {
      for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
    };
    put32(36 + 48000u * 4u * 600u);
    h += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    put32(48000 * 4);
    put16(4);
    put16(16);
    h += "data";
    put32(48000u * 4u * 600u);
    return h;
  }();
  const fs::path out = dir_ / "out.wav";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::ofstream(out, std::ios::binary) << "the user's earlier result";
    const fs::path fifo = dir_ / "in.fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const pid_t pid = testing_support::startChildProcess({kCvx, "process", fifo.string(), out.string()},
                                                        dir_ / "o.txt", dir_ / "e.txt", dir_ / "tmp");
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The writing end, once cvx has opened the reading end.
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << "cvx never opened its input";
    const std::string audio(48000 * 4, '\x01');  // one second
    ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    for (size_t done = 0; done < audio.size() && std::chrono::steady_clock::now() < deadline;) {
      const ssize_t n = ::write(writer, audio.data() + done, audio.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // cvx is running once its temporary output exists.
    auto temporaries = [&] {
      int found = 0;
      for (const auto& e : fs::directory_iterator(dir_)) found += e.path().filename().string().rfind(".cvx-", 0) == 0;
      return found;
    };
    while (temporaries() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(temporaries(), 1) << "no temporary output appeared";
    // The default store: one, whole (no store being built is left).
    auto cachedStores = [&] {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ / "cache" / "velcvx", ec)) {
        names.push_back(e.path().filename().string());
      }
      return names;
    };
    const std::vector<std::string> stores = cachedStores();
    ASSERT_EQ(stores.size(), 1u) << "the default store is in the cache";
    EXPECT_EQ(stores[0].rfind("default-store-", 0), 0u) << stores[0];
    ::kill(pid, signal);
    int status = 0;
    const bool ended = testing_support::waitForChildProcess(pid, std::chrono::seconds(30), status);
    ::close(writer);
    ASSERT_TRUE(ended) << "cvx did not end on the signal";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << " instead of cleaning up";
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(temporaries(), 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "no temporary store";
    EXPECT_EQ(cachedStores(), stores) << "the default store stays for the next run";
    EXPECT_EQ(slurp(out), "the user's earlier result");
  }
}

// blob make warns about header values the product takes as others, and
// the product does take them so: the audio through the module is the same
// as with the value named in the warning (and not the same as with a
// neighbouring value, so the comparison can tell).
TEST_F(CvxProcessTest, ClampedHeaderValuesWarnAndActAsTheWarningSays) {
  const fs::path in = dir_ / "in.wav";
  writeFile(in, testSignal(48000, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  int stores = 0;
  // The output with a store whose blob is made with `option value`, and
  // what blob make said.
  auto processWith = [&](const std::string& option, const std::string& value, std::string& said) {
    const fs::path store = dir_ / ("store" + std::to_string(stores++));
    fs::create_directory(store);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), kCvx);
      return testing_support::runChildProcess(args, dir_ / "o.txt", dir_ / "e.txt", dir_ / "tmp");
    };
    EXPECT_EQ(run({"settings", "--store", store.string(), "reset"}), 0);
    EXPECT_EQ(run({"blob", "make", "--store", store.string(), "--to-store", option, value}), 0) << slurp(dir_ / "e.txt");
    said = slurp(dir_ / "e.txt");
    const fs::path out = dir_ / "out.wav";
    const Run processed = cvx({"--settings", store.string(), "--register", in.string(), out.string()});
    EXPECT_EQ(processed.exitCode, 0) << processed.err;
    return readOutput(out, 48000);
  };
  struct Case {
    const char* option;
    const char* given;
    const char* actsLike;
    const char* neighbour;  // a value that acts differently
  };
  const Case cases[] = {
      {"--ceiling", "1000", "14", "13"},
      {"--ceiling", "-30", "-1", "10"},
      {"--slope-select", "900", "500", "499"},
      {"--slope-select", "-5", "0", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.given);
    std::string warned;
    std::string quiet;
    std::string ignored;
    const std::vector<float> given = processWith(c.option, c.given, warned);
    const std::vector<float> same = processWith(c.option, c.actsLike, quiet);
    const std::vector<float> other = processWith(c.option, c.neighbour, ignored);
    EXPECT_NE(warned.find(std::string("warning: ") + c.option + " " + c.given), std::string::npos) << warned;
    EXPECT_NE(warned.find(std::string("acts like ") + c.actsLike), std::string::npos) << warned;
    EXPECT_EQ(quiet.find("warning"), std::string::npos) << quiet;
    EXPECT_EQ(firstDifference(given, same), -1);
    EXPECT_NE(firstDifference(given, other), -1);
  }
}

// The batch form: several inputs into a folder, each output the file the
// single-file run writes for it, byte for byte, whatever the number of runs
// at once; the options reach every run; an input that fails (not audio, a
// format the extension refuses) is named with its run's message, leaves no
// file and no temporary, and the others still complete.
TEST_F(CvxProcessTest, BatchFormWritesWhatEachSingleRunWrites) {
  const std::vector<std::string> names = {"a.wav", "b.wav", "c.flac", "d.wav"};
  std::vector<std::string> inputs;
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path in = dir_ / names[i];
    const int format = in.extension() == ".flac" ? SF_FORMAT_FLAC | SF_FORMAT_PCM_24 : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    writeFile(in, testSignal(static_cast<int64_t>(24000 + 7001 * i), 48000), 48000, i == 1 ? 1 : 2, format);
    inputs.push_back(in.string());
  }
  const fs::path notAudio = dir_ / "notes.wav";
  std::ofstream(notAudio) << "not a sound file";
  const fs::path single = dir_ / "single";
  fs::create_directory(single);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--bits", "16"}}) {
    for (const std::string jobs : {"1", "3"}) {
      SCOPED_TRACE("-j " + jobs + (options.empty() ? "" : " --bits 16"));
      const fs::path folder = dir_ / ("out-" + jobs + (options.empty() ? "" : "-16"));
      fs::create_directory(folder);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-j", jobs});
      args.insert(args.end(), inputs.begin(), inputs.begin() + 2);
      args.push_back(notAudio.string());
      args.insert(args.end(), inputs.begin() + 2, inputs.end());
      args.push_back(folder.string() + "/");
      const Run batch = cvx(args);
      EXPECT_EQ(batch.exitCode, 1) << batch.err;
      EXPECT_NE(batch.err.find("cvx process: " + notAudio.string() + ": cannot read"), std::string::npos) << batch.err;
      EXPECT_NE(batch.out.find("processed 4 of 5 files"), std::string::npos) << batch.out;
      EXPECT_FALSE(fs::exists(folder / "notes.wav"));
      for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> one = options;
        one.insert(one.end(), {(dir_ / name).string(), (single / name).string()});
        ASSERT_EQ(cvx(one).exitCode, 0);
        EXPECT_EQ(slurp(folder / name), slurp(single / name)) << "the batch's output differs from the single run's";
        EXPECT_FALSE(slurp(folder / name).empty());
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4)
          << "a temporary or a partial output is left";
    }
  }
}

// What the batch form refuses before it starts anything.
TEST_F(CvxProcessTest, BatchFormRefusesWhatCannotRun) {
  const fs::path a = dir_ / "a.wav";
  writeFile(a, testSignal(4800, 48000), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  fs::create_directory(dir_ / "sub");
  const fs::path b = dir_ / "sub" / "a.wav";
  fs::copy_file(a, b);
  const fs::path folder = dir_ / "out";
  fs::create_directory(folder);
  const std::string into = folder.string() + "/";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{a.string(), b.string(), into}, "two inputs are named 'a.wav'"},
      {{a.string(), "-", into}, "standard input cannot be one of several inputs"},
      {{a.string(), b.string(), (dir_ / "missing").string() + "/"}, "is not a folder"},
      {{"--trace", (dir_ / "t.csv").string(), a.string(), into}, "--trace takes one input"},
      {{"-j", "0", a.string(), into}, "-j needs a number of files at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Run run = cvx(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A signal to the batch reaches its runs: each removes its temporary
// output, the folder keeps what it held, and the batch ends with 128 + the
// signal's number. The inputs are FIFOs that promise ten minutes and give
// one second, so that the runs are still going when the signal comes.
TEST_F(CvxProcessTest, BatchFormPassesSignalsToItsRuns) {
  std::string header = "RIFF";
  auto put = [&header](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) header.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t dataBytes = 48000u * 4u * 600u;
  put(36 + dataBytes, 4);
  header += "WAVEfmt ";
  // PCM, stereo, 48000 Hz, 192000 bytes a second, 4 bytes a frame, 16 bits.
  const std::pair<uint32_t, int> fmt[] = {{16u, 4}, {1u, 2}, {2u, 2}, {48000u, 4}, {192000u, 4}, {4u, 2}, {16u, 2}};
  for (const auto& [value, size] : fmt) put(value, size);
  header += "data";
  put(dataBytes, 4);
  const fs::path folder = dir_ / "out";
  fs::create_directory(folder);
  const std::vector<std::string> names = {"a.wav", "b.wav"};
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> args = {kCvx, "process", "-j", "2"};
    for (const std::string& name : names) {
      std::ofstream(folder / name, std::ios::binary) << "the user's earlier " << name;
      const fs::path fifo = dir_ / name;
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
      args.push_back(fifo.string());
    }
    args.push_back(folder.string() + "/");
    const pid_t pid = testing_support::startChildProcess(args, dir_ / "o.txt", dir_ / "e.txt", dir_ / "tmp");
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int> writers;
    for (const std::string& name : names) {
      int writer = -1;
      while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
        writer = ::open((dir_ / name).c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GE(writer, 0) << "no run opened " << name;
      writers.push_back(writer);
      const std::string audio(48000 * 4, '\x01');
      ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
      for (size_t done = 0; done < audio.size() && std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::write(writer, audio.data() + done, audio.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    auto temporaries = [&] {
      int found = 0;
      for (const auto& e : fs::directory_iterator(folder)) found += e.path().filename().string().rfind(".cvx-", 0) == 0;
      return found;
    };
    while (temporaries() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(temporaries(), 2) << "the runs' temporary outputs did not appear";
    ::kill(pid, signal);
    int status = 0;
    const bool ended = testing_support::waitForChildProcess(pid, std::chrono::seconds(30), status);
    for (const int w : writers) ::close(w);
    ASSERT_TRUE(ended) << "the batch did not end on the signal";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(temporaries(), 0) << "a run left its temporary output";
    for (const std::string& name : names) EXPECT_EQ(slurp(folder / name), "the user's earlier " + name);
  }
}

}  // namespace
}  // namespace velcvx::tools
