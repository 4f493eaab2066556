// `cvx tune` and `cvx plot measured` on response files in a scratch folder,
// over a private store: what is written, what the product makes of it, and
// that a refused run writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/registry_test_support.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/testing/scratch_directory.h"
#include "tuning/blob_model.h"
#include "tuning/tuning.h"

// libplot keeps about 124 bytes per plotter (whatever is drawn) that its
// pl_deletepl_r does not free; they belong to the library, not to us.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its exact C name, and nothing here calls it, so the
  // used attribute keeps the compiler from dropping it. The pattern matches leaks with the library
  // in their allocation stack; other leaks are still reported.
  return "leak:libplot.so\n";
}

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;
namespace tn = velcvx::tuning;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// The strings in all own the characters argv points to, so both must stay in place until the
// command returns.
Result run(int (*command)(int, char**), const std::vector<std::string>& args) {
  std::vector<std::string> all = {"cmd"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = command(static_cast<int>(all.size()), argv.data());
  return Result{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Files live in the scratch folder dir_ and settings in store_, so a test can check each place
// separately for what a run left behind.
class TuneMeasuredTest : public testing_support::ScratchDirectoryTest {
 protected:
  // A speaker falling 12 dB an octave below 300 Hz (a second-order
  // Butterworth high-pass), as another program's text export would hold it.
  std::string writeLaptop(const char* name = "laptop.txt", double lowHz = 20, double highHz = 20000) {
    const fs::path path = dir_ / name;
    std::ofstream out(path);
    out << "* Measurement data measured elsewhere\n* Freq(Hz) SPL(dB) Phase(degrees)\n";
    // Steps by 1/48 octave; the factor 1.0001 keeps rounding from losing a last point that falls
    // on highHz. The points need not land there: from 200 Hz up to 5000 the last is 200 *
    // 2^(222/48) = 4935.07 Hz.
    for (double f = lowHz; f <= highHz * 1.0001; f *= std::pow(2.0, 1.0 / 48)) {
      // r4 is the fourth power of f/300. At 300 Hz it is 1, so the level is 75 - 3.01 = 71.99 dB;
      // at 150 Hz it is 1/16 and the level is about 62.7 dB.
      const double r4 = std::pow(f / 300, 4);
      out << f << " " << 75 + 10 * std::log10(r4 / (1 + r4)) << " 0\n";
    }
    return path.string();
  }
  platform::registry_test::TempRegistryRoot store_;
};

TEST_F(TuneMeasuredTest, WritesABlobThePlotAndTheReport) {
  const std::string measured = writeLaptop();
  const std::string blob = (dir_ / "t.blob").string();
  const std::string svg = (dir_ / "t.svg").string();
  const Result r = run(runTune, {"--measured", measured, "--rate", "44100", "--plot", svg, blob});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("before: RMS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("after:  RMS"), std::string::npos) << r.out;
  const std::string bytes = testing_support::readText(blob);
  // The blob is judged twice, by the tuning checks and by the reader that yields the engine's
  // values. No ceiling was asked for, and the value read back is 19.
  ASSERT_EQ(bytes.size(), tn::kBlobSize);
  const std::vector<uint8_t> raw(bytes.begin(), bytes.end());
  EXPECT_TRUE(tn::check(raw).ok());
  tn::EngineTuning engineTuning;
  std::string why;
  EXPECT_TRUE(tn::readEngineTuning(raw.data(), raw.size(), engineTuning, why)) << why;
  EXPECT_EQ(engineTuning.boostCeilingDb, 19);
  EXPECT_NE(testing_support::readText(svg).find("<svg"), std::string::npos);
  // Again without --force: the files stay as they are.
  EXPECT_EQ(run(runTune, {"--measured", measured, blob}).code, 1);
  EXPECT_EQ(testing_support::readText(blob), bytes);
}

TEST_F(TuneMeasuredTest, ToTheStore) {
  const Result r = run(runTune, {"--measured", writeLaptop(), "--target", "tilt:-1dB/oct", "--to-store"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("target:   tilt:-1dB/oct"), std::string::npos);
  const cli::StoredValue stored = cli::readSetting(WSTR("ClarivoxData"));
  ASSERT_TRUE(stored.present());
  EXPECT_TRUE(tn::check(stored.data).ok());
}

TEST_F(TuneMeasuredTest, RefusalsWriteNothing) {
  const std::string good = writeLaptop();
  // The requested top of 5000 Hz is not reached by the 1/48-octave steps, which is why the refusal
  // below quotes 4935.07 Hz.
  const std::string narrow = writeLaptop("narrow.txt", 200, 5000);
  const std::string bad = (dir_ / "bad.txt").string();
  std::ofstream(bad) << "100 1\n50 2\n";
  const std::string blob = (dir_ / "t.blob").string();
  const std::string svg = (dir_ / "t.svg").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Code 2 marks a command line that cannot be carried out as written; code 1 marks files that are
  // missing, malformed or too narrow. The file cases also ask for a plot, so a chart drawn before
  // the failure would be noticed.
  const Case cases[] = {
      {{blob}, 2, "--measured FILE is needed"},
      {{"--measured", good}, 2, "give OUT or --to-store"},
      {{"--measured", good, "--to-store", blob}, 2, "exclude each other"},
      {{"--measured", good, "--rate", "96000", blob}, 2, "--rate"},
      {{"--measured", good, "--target", "tilt:up", blob}, 2, "tilt:-1dB/oct"},
      {{"--measured", (dir_ / "missing.txt").string(), "--plot", svg, blob}, 1, "cannot read"},
      {{"--measured", bad, "--plot", svg, blob}, 1, "line 2: the frequency is not above"},
      {{"--measured", narrow, "--plot", svg, blob}, 1, "covers 200..4935.07 Hz"},
      {{"--measured", good, "--target", bad, "--plot", svg, blob}, 1, "the target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = run(runTune, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_FALSE(fs::exists(svg));
  }
  // Covers the store for the whole table, including the case that names both --to-store and a
  // file.
  EXPECT_FALSE(cli::readSetting(WSTR("ClarivoxData")).present());
}

TEST_F(TuneMeasuredTest, PlotMeasuredDrawsEachFile) {
  const std::string one = writeLaptop();
  const std::string svg = (dir_ / "m.svg").string();
  // The same file given twice must still give two curves. The count is a lower bound, since a
  // chart may hold other polylines.
  const Result r = run(runPlot, {"measured", one, one, svg});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = testing_support::readText(svg);
  std::size_t lines = 0;
  for (std::size_t at = text.find("<polyline"); at != std::string::npos; at = text.find("<polyline", at + 1)) ++lines;
  EXPECT_GE(lines, 2u);
  // A single path is taken as the output, leaving no measurement to draw, so this is a usage
  // error. A file without numbers is a failure with code 1 and must not leave a chart.
  EXPECT_EQ(run(runPlot, {"measured", svg}).code, 2);
  const std::string bad = (dir_ / "bad.txt").string();
  std::ofstream(bad) << "x y\n";
  EXPECT_EQ(run(runPlot, {"measured", bad, (dir_ / "n.svg").string()}).code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "n.svg"));
}

}  // namespace
}  // namespace velcvx::tools
