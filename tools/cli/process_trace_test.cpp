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
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "engine/processing_engine.h"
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


// Tones whose level rises and falls, never a period of digital silence.
std::vector<float> toneSignal(int rate, int64_t frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 0.03 + 0.7 * std::fabs(std::sin(M_PI * t / 1.1));
    v[2 * i] = static_cast<float>(level * std::sin(2.0 * M_PI * 700.0 * t));
    v[2 * i + 1] = static_cast<float>(level * std::sin(2.0 * M_PI * 2100.0 * t));
  }
  return v;
}

// The engine run directly as the module runs it over valid periods, its
// leveler switched on (applied) before period `at`; aligned by the latency
// it starts with.
std::vector<float> engineSwitchedAt(const std::vector<float>& input, int rate, int period, int64_t at) {
  EngineConfig config = defaultToolConfig(rate, period);
  config.section3Enabled = 0;
  EngineConfig on = config;
  on.section3Enabled = 1;
  auto engine = std::make_unique<ProcessingEngine>();
  engine->loadedCoefficients() = factorySet;
  EXPECT_EQ(engine->prepare(&config), kStatusOk);
  const int64_t latency = ProcessingEngine::latencyFramesWith(config);
  const int64_t frames = static_cast<int64_t>(input.size() / 2);
  const int64_t periods = (frames + period - 1) / period + (latency + period - 1) / period;
  std::vector<float> raw(static_cast<size_t>(2 * periods * period), 0.0f);
  std::vector<float> buffer(static_cast<size_t>(2 * period));
  for (int64_t p = 0; p < periods; ++p) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const int64_t n = std::clamp<int64_t>(frames - p * period, 0, period);
    std::copy(input.begin() + 2 * p * period, input.begin() + 2 * (p * period + n), buffer.begin());
    if (p == at) {
      EXPECT_EQ(engine->apply(&on), kStatusOk);
    }
    engine->process(buffer.data(), raw.data() + 2 * p * period);
  }
  return std::vector<float>(raw.begin() + 2 * latency, raw.begin() + 2 * (latency + frames));
}

// The store changes while the run streams: the input comes through a FIFO
// (as standard input),
// and between its two halves the automatic level control is switched on in
// the store (by cvx settings, another process). The module takes the change
// at some period; the trace takes it at the same one, so the run keeps its
// audio and writes a trace that matches it. The audio is the engine's run
// directly with the leveler switched on at one period (found here by trying
// each), after the first half began; the trace's leveler readings switch
// once, in the blocks around that period.
TEST_F(ProcessTraceTest, ASettingsChangeDuringTheRunIsFollowedByTheTrace) {
  ::signal(SIGPIPE, SIG_IGN);  // a cvx that ends early fails the writes below, not the test process
  constexpr int kRate = 48000;
  constexpr int kPeriod = 480;
  const int64_t frames = 3 * kRate;
  const std::string store = (dir_ / "store").string();
  ASSERT_TRUE(fs::create_directory(store));
  ASSERT_EQ(cvx({"settings", "--store", store, "reset"}), 0);
  const std::vector<float> input = toneSignal(kRate, frames);
  std::vector<uint8_t> bytes;
  std::string problem;
  ASSERT_TRUE(cli::readInput(writeWav("source.wav", input, kRate), bytes, problem)) << problem;
  const fs::path fifo = dir_ / "in.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  // cvx reads the FIFO as its standard input.
  const pid_t pid = testing_support::startChildProcess(
      {"/bin/sh", "-c", "f=\"$1\"; shift; exec \"$0\" \"$@\" < \"$f\"", VELCVX_CVX_PATH, fifo.string(), "process",
       "--settings", store, "--register", "--period-frames", std::to_string(kPeriod), "--trace",
       (dir_ / "trace.csv").string(), "-", (dir_ / "out.wav").string()},
      dir_ / "out.txt", dir_ / "err.txt", dir_);
  ASSERT_GT(pid, 0);
  // The FIFO opens once cvx opens it to read (a few seconds at most).
  int fd = -1;
  for (int tries = 0; tries < 2000 && fd < 0; ++tries) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto feed = [&](size_t from, size_t to) {
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, 0);
    for (size_t at = from; at < to;) {
      const ssize_t n = ::write(fd, bytes.data() + at, to - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  const size_t half = bytes.size() / 2;
  const bool firstFed = feed(0, half);
  // cvx processes what it has and waits for more; then the store changes and
  // the module's watcher takes the change before the rest arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int set = testing_support::runChildProcess(
      {VELCVX_CVX_PATH, "settings", "--store", store, "set", "auto-volume", "on"}, dir_ / "set-out.txt",
      dir_ / "set-err.txt", dir_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool restFed = feed(half, bytes.size());
  if (fd >= 0) ::close(fd);
  int status = 0;
  ASSERT_TRUE(testing_support::waitForChildProcess(pid, std::chrono::seconds(60), status)) << "cvx did not end";
  ASSERT_TRUE(firstFed && restFed) << text("err.txt");
  ASSERT_EQ(set, 0) << text("set-err.txt");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << text("err.txt");
  EXPECT_EQ(text("err.txt").find("no trace written"), std::string::npos) << text("err.txt");

  const std::vector<float> module = readWav("out.wav");
  ASSERT_EQ(module.size(), input.size()) << text("out.txt") << text("err.txt");
  const int64_t halfPeriods = frames / 2 / kPeriod;
  int64_t switchedAt = -1;
  for (int64_t at = 1; at <= halfPeriods + 300 && switchedAt < 0; ++at) {
    if (engineSwitchedAt(input, kRate, kPeriod, at) == module) switchedAt = at;
  }
  ASSERT_GT(switchedAt, 0) << "the output is not the engine's with the leveler switched on at any one period";

  std::vector<TraceRow> rows;
  ASSERT_TRUE(parseTraceCsv(text("trace.csv"), rows, problem)) << problem;
  ASSERT_EQ(static_cast<int64_t>(rows.size()), (frames + 1023) / 1024);
  int64_t firstOn = -1;
  for (size_t b = 0; b < rows.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(rows[b].block, static_cast<int64_t>(b));
    if (rows[b].levelerOn && firstOn < 0) firstOn = static_cast<int64_t>(b);
    EXPECT_EQ(rows[b].levelerOn, firstOn >= 0) << "the leveler switches once";
  }
  // The blocks completed before the switch's period ran without the leveler.
  ASSERT_GE(firstOn, 0);
  EXPECT_EQ(firstOn, switchedAt * kPeriod / 1024);
  bool moved = false;
  for (size_t b = static_cast<size_t>(firstOn); b < rows.size(); ++b) {
    moved = moved || rows[b].levelerGainQ28 != 268435456;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace velcvx::tools
