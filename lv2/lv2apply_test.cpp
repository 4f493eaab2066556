// The built bundle in a real host: Debian's lv2apply runs it over WAV files
// (one frame per run(), no features, the plugin's latency left in), and its
// output must equal what `cvx process` makes of the same input through the
// Windows module with the equivalent settings, sample for sample, once the
// latency the plugin reports is taken off.
//
// Every case runs lv2apply on the input followed by `latency` frames of
// zeros (so the whole answer comes out) and `cvx process` on the input alone
// (it aligns its output itself; a run of zeros would be skipped by its host
// as silence).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lv2/testing/test_signal.h"
#include "lv2/testing/wav_io.h"

namespace velcvx::lv2 {
namespace {

namespace fs = std::filesystem;
using testing::StereoWav;

const std::string kCvx = VELCVX_CVX_PATH;
const std::string kBundles = VELCVX_LV2_BUNDLES;
// What a host that loads the module needs in its environment (the sanitizer
// runtime in sanitizer builds).
const std::string kHostEnv = VELCVX_LV2_HOST_ENV;
constexpr const char* kUri = "urn:velmora:clarivox";

// A scratch folder of its own, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lv2apply-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Runs a command line (bounded in time and output size); true on exit 0.
bool run(const std::string& command, const std::string& log) {
  const std::string line = "ulimit -f 200000; timeout 120 " + command + " >>" + log + " 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string readLog(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

struct Case {
  const char* name;
  int32_t rate;
  std::vector<std::pair<const char*, const char*>> controls;  // lv2apply -c SYMBOL VALUE
  // How cvx gets the same settings: shell commands run with $CVX and $STORE
  // set (an empty list: cvx process's own default settings).
  std::vector<std::string> settings;
  int32_t latency;      // what the plugin must report
  double tolerance;     // 0: bit for bit
};

const std::string kReset = "$CVX settings --store $STORE reset >/dev/null";
const std::string kTuned =
    "$CVX blob make --store $STORE --to-store --section0 800,9,0.7 --section1 3100,15,1.4 "
    "--input-gain -3 --output-gain 2.5 --ceiling 12 --slope-select 200 >/dev/null";
const std::vector<std::pair<const char*, const char*>> kTunedControls = {
    {"low_freq", "800"},   {"low_boost", "9"},      {"low_q", "0.7"},          {"high_freq", "3100"},
    {"high_boost", "15"},  {"high_q", "1.4"},       {"input_gain", "-3"},      {"output_gain", "2.5"},
    {"boost_ceiling", "12"}, {"slope_select", "200"}};

const std::string kLevelControlOn = "$CVX settings --store $STORE set auto-volume on >/dev/null";

std::vector<Case> cases() {
  const std::pair<const char*, const char*> levelControl = {"auto_volume", "1"};
  std::vector<Case> list = {
      // cvx process without a store runs the product's default
      // configuration, as the plugin's default controls do.
      {"default controls, 44.1 kHz", 44100, {}, {}, 1024, 0.0},
      {"default controls, 48 kHz", 48000, {}, {}, 1024, 0.0},
      {"default controls from a reset store, 48 kHz", 48000, {}, {kReset}, 1024, 0.0},
      {"level control on, 48 kHz", 48000, {levelControl}, {kReset, kLevelControlOn}, 1264, 0.0},
      {"level control on, 44.1 kHz", 44100, {levelControl}, {kReset, kLevelControlOn}, 1264, 0.0},
      {"tuned, level control on, 44.1 kHz", 44100, kTunedControls, {kReset, kTuned, kLevelControlOn}, 1264, 0.0},
      {"tuned, 48 kHz", 48000, kTunedControls, {kReset, kTuned}, 1024, 0.0},
      // Switched off the module copies its input; the plugin keeps running
      // the engine with both stages out, a 1024-frame delay of the input
      // taken to 16 bits and back (within one 16-bit step).
      {"switched off, 48 kHz", 48000, {{"enabled", "0"}, levelControl},
       {kReset, "$CVX settings --store $STORE set enabled off >/dev/null"}, 1024, 1.0 / 32768.0},
  };
  list[5].controls.push_back(levelControl);
  return list;
}

TEST(Lv2applyTest, OutputEqualsCvxProcess) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string log = dir / "log.txt";
    std::remove(log.c_str());
    const int64_t frames = 3 * c.rate + 777;
    StereoWav input{c.rate, testing::makeTestSignal(c.rate, frames)};
    StereoWav padded = input;
    padded.samples.resize(padded.samples.size() + 2 * static_cast<size_t>(c.latency), 0.0f);
    ASSERT_TRUE(testing::writeStereoWav(dir / "in.wav", input));
    ASSERT_TRUE(testing::writeStereoWav(dir / "padded.wav", padded));

    const std::string store = dir / "store";
    fs::remove_all(store);
    fs::create_directories(store);
    const std::string env = "CVX=" + kCvx + " STORE=" + store + " ";
    for (const std::string& step : c.settings) {
      ASSERT_TRUE(run("env " + env + "sh -c '" + step + "'", log)) << readLog(log);
    }
    const std::string storeArgs = c.settings.empty() ? "" : "--settings " + store + " --register ";
    ASSERT_TRUE(run(kCvx + " process " + storeArgs + dir / "in.wav" + " " + dir / "cvx.wav", log))
        << readLog(log);

    std::string apply = "env " + kHostEnv + " LV2_PATH=" + kBundles + " lv2apply -i " + dir / "padded.wav" + " -o " +
                        dir / "lv2.wav";
    for (const auto& [symbol, value] : c.controls) apply += std::string(" -c ") + symbol + " " + value;
    apply += std::string(" ") + kUri;
    ASSERT_TRUE(run(apply, log)) << readLog(log);

    StereoWav expected;
    StereoWav got;
    std::string problem;
    ASSERT_TRUE(testing::readStereoWav(dir / "cvx.wav", expected, problem)) << problem;
    ASSERT_TRUE(testing::readStereoWav(dir / "lv2.wav", got, problem)) << problem;
    ASSERT_EQ(expected.frames(), frames);
    ASSERT_EQ(got.frames(), frames + c.latency);
    // The latency is silence first (the engine's queued block).
    for (int64_t i = 0; i < 2 * static_cast<int64_t>(c.latency); ++i) {
      ASSERT_EQ(got.samples[static_cast<size_t>(i)], 0.0f) << "sample " << i;
    }
    int64_t differing = 0;
    int64_t first = -1;
    double largest = 0.0;
    for (int64_t i = 0; i < 2 * frames; ++i) {
      const float a = expected.samples[static_cast<size_t>(i)];
      const float b = got.samples[static_cast<size_t>(i + 2 * c.latency)];
      const double d = std::fabs(static_cast<double>(a) - static_cast<double>(b));
      const bool same = c.tolerance == 0.0 ? std::memcmp(&a, &b, sizeof a) == 0 : d <= c.tolerance;
      if (!same) {
        if (first < 0) first = i;
        ++differing;
      }
      largest = std::max(largest, d);
    }
    EXPECT_EQ(differing, 0) << "first at sample " << first << ", largest difference " << largest;
    // The effect did something (or, switched off, nearly nothing).
    double change = 0.0;
    for (int64_t i = 0; i < 2 * frames; ++i) {
      change = std::max(change, std::fabs(static_cast<double>(expected.samples[static_cast<size_t>(i)]) -
                                          static_cast<double>(input.samples[static_cast<size_t>(i)])));
    }
    if (c.tolerance == 0.0) {
      EXPECT_GT(change, 0.01);
    } else {
      EXPECT_EQ(change, 0.0);
    }
  }
}

// Rates other than 44100 and 48000 Hz pass through untouched, with no
// latency, as the module passes them.
TEST(Lv2applyTest, OtherRatesPassThrough) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  const StereoWav input{96000, testing::makeTestSignal(96000, 20000)};
  ASSERT_TRUE(testing::writeStereoWav(dir / "in.wav", input));
  std::string log = dir / "log.txt";
  const std::string apply = "env " + kHostEnv + " LV2_PATH=" + kBundles + " lv2apply -i " + dir / "in.wav" +
                            " -o " + dir / "out.wav" + " " + kUri;
  ASSERT_TRUE(run(apply, log)) << readLog(log);
  StereoWav got;
  std::string problem;
  ASSERT_TRUE(testing::readStereoWav(dir / "out.wav", got, problem)) << problem;
  ASSERT_EQ(got.samples.size(), input.samples.size());
  EXPECT_EQ(std::memcmp(got.samples.data(), input.samples.data(), input.samples.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace velcvx::lv2
