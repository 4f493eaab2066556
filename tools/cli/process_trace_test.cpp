// `cvx process --trace`, the built executable: the trace is made by an
// engine beside the module, so it is only worth anything if that engine
// gives the module's output exactly. These runs check it against the output
// file, sample for sample, and the trace against the same engine run here.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/testing/child_process_for_tests.h"
#include "engine/filterbank/builtin_tables.h"
#include "tools/audio_io/audio_file.h"
#include "toolkit/cli_support.h"
#include "tools/testing/offline_processor.h"
#include "tools/trace/trace.h"
#include "tools/trace/traced_engine.h"


namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;

class ProcessTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cvx-trace-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the cvx executable; returns its exit code (stdout and stderr to files).
  int cvx(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VELCVX_CVX_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return testing_support::runChildProcess(all, dir_ / "out.txt", dir_ / "err.txt", dir_);
  }

  std::string text(const char* name) const {
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!cli::readInput((dir_ / name).string(), bytes, problem)) return {};
    return std::string(bytes.begin(), bytes.end());
  }

  // Writes a 32-bit float stereo WAV file.
  std::string writeWav(const char* name, const std::vector<float>& stereo, int rate) const {
    const fs::path path = dir_ / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      sf_writef_float(file, stereo.data(), static_cast<sf_count_t>(stereo.size() / 2));
      sf_close(file);
    }
    return path.string();
  }

  std::vector<float> readWav(const char* name) const {
    StereoAudio audio;
    std::string error;
    EXPECT_TRUE(readStereoAudio((dir_ / name).string(), audio, error)) << error;
    return audio.samples;
  }

  fs::path dir_;
};

// Loud and quiet passages and a stretch of digital silence (whole periods
// of it, which the host flags silent and the effect passes on without
// running its engine).
std::vector<float> signalWithSilence(int rate, int64_t frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    if (t > 0.6 && t < 0.9) continue;  // silence
    const double level = t < 0.3 ? 0.02 : 0.7;
    v[2 * i] = static_cast<float>(level * std::sin(2.0 * M_PI * 900.0 * t));
    v[2 * i + 1] = static_cast<float>(level * std::sin(2.0 * M_PI * 2500.0 * t));
  }
  return v;
}

TEST_F(ProcessTraceTest, TraceEngineFollowsTheModuleAndRecordsEveryBlock) {
  struct Case {
    int rate;
    int period;
    bool leveler;  // off: the default settings; on: a store with the leveler switched on
  };
  const Case kCases[] = {{48000, 480, true}, {44100, 441, false}, {48000, 1024, false}, {44100, 100, true}};
  const std::string store = (dir_ / "store").string();
  ASSERT_TRUE(fs::create_directory(store));
  ASSERT_EQ(cvx({"settings", "--store", store, "reset"}), 0);
  ASSERT_EQ(cvx({"settings", "--store", store, "set", "auto-volume", "on"}), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, periods of " << c.period << ", leveler " << c.leveler);
    const int64_t frames = 5 * c.rate / 4;
    const std::vector<float> input = signalWithSilence(c.rate, frames);
    const std::string in = writeWav("in.wav", input, c.rate);
    const std::string out = (dir_ / "out.wav").string();
    const std::string trace = (dir_ / "trace.csv").string();
    // --force: each case replaces the trace of the one before.
    std::vector<std::string> args = {"process", "--period-frames", std::to_string(c.period), "--force", "--trace",
                                     trace};
    if (c.leveler) args.insert(args.end(), {"--settings", store, "--register"});
    args.insert(args.end(), {in, out});
    ASSERT_EQ(cvx(args), 0) << text("err.txt");

    // The default settings (effect on, leveler off, the built-in set), or
    // those with the leveler on.
    EngineConfig config = defaultToolConfig(c.rate, c.period);
    config.section3Enabled = c.leveler ? 1 : 0;
    const TracedRun expected = runTraced(config, factorySet, input.data(), frames, c.period);
    ASSERT_TRUE(expected.processed);
    const std::vector<float> module = readWav("out.wav");
    ASSERT_EQ(module.size(), expected.output.size());
    for (size_t i = 0; i < module.size(); ++i) ASSERT_EQ(module[i], expected.output[i]) << "sample " << i;

    std::vector<TraceRow> rows;
    std::string problem;
    ASSERT_TRUE(parseTraceCsv(text("trace.csv"), rows, problem)) << problem;
    ASSERT_EQ(rows.size(), expected.rows.size());
    bool boosted = false;
    for (size_t b = 0; b < rows.size(); ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(rows[b].block, static_cast<int64_t>(b));
      EXPECT_EQ(rows[b].levelerOn, c.leveler);
      EXPECT_EQ(rows[b].levelerGainQ28, expected.rows[b].levelerGainQ28);
      EXPECT_EQ(rows[b].boostStep, expected.rows[b].boostStep);
      EXPECT_NEAR(rows[b].timeSeconds, expected.rows[b].timeSeconds, 1e-6);
      boosted = boosted || rows[b].boostStep > 0;
    }
    EXPECT_TRUE(boosted);
    // Fewer blocks than the input holds: the silent periods did not run.
    EXPECT_LT(static_cast<int64_t>(rows.size()), (frames + 1023) / 1024);
  }
}

TEST_F(ProcessTraceTest, EffectSwitchedOffGivesATraceWithoutBlocks) {
  const std::string store = (dir_ / "store").string();
  ASSERT_TRUE(fs::create_directory(store));
  ASSERT_EQ(cvx({"settings", "--store", store, "reset"}), 0);
  ASSERT_EQ(cvx({"settings", "--store", store, "set", "enabled", "off"}), 0);
  const std::string in = writeWav("in.wav", signalWithSilence(48000, 24000), 48000);
  const std::string trace = (dir_ / "trace.csv").string();
  ASSERT_EQ(cvx({"process", "--settings", store, "--register", "--trace", trace, in,
                 (dir_ / "out.wav").string()}),
            0)
      << text("err.txt");
  EXPECT_EQ(text("trace.csv"), std::string(kTraceHeader) + "\n");
}

TEST_F(ProcessTraceTest, TheStoresTuningIsTheOneTraced) {
  // A tuning of one's own with the leveler off: the trace engine must take
  // the store's blob and words as the module does, or the outputs differ
  // and cvx process refuses to write the trace.
  const std::string store = (dir_ / "store").string();
  ASSERT_TRUE(fs::create_directory(store));
  ASSERT_EQ(cvx({"settings", "--store", store, "reset"}), 0);
  ASSERT_EQ(cvx({"blob", "make", "--store", store, "--to-store", "--section1", "3000,15,0.8",
                 "--ceiling", "20", "--input-gain", "-6"}),
            0);
  const std::string in = writeWav("in.wav", signalWithSilence(48000, 48000), 48000);
  const std::string trace = (dir_ / "trace.csv").string();
  ASSERT_EQ(cvx({"process", "--settings", store, "--register", "--trace", trace, in,
                 (dir_ / "out.wav").string()}),
            0)
      << text("err.txt");
  std::vector<TraceRow> rows;
  std::string problem;
  ASSERT_TRUE(parseTraceCsv(text("trace.csv"), rows, problem)) << problem;
  ASSERT_GT(rows.size(), 8u);
  // Ceiling 20 dB: the quiet start climbs to step 400, past the default 298.
  EXPECT_EQ(rows[7].boostStep, 400);
  EXPECT_FALSE(rows[7].levelerOn);
}

}  // namespace
}  // namespace velcvx::tools
