// `cvx measure`, the built executable, in a private headless PipeWire where
// a filter-chain's convolver plays a known impulse response (a simulated
// laptop speaker) between the sweep and the recording, with noise mixed in
// (measure/testing/pipewire_room.sh). The response measured must be
// the speaker's, evaluated from its formulas; what cannot be measured is
// refused with its reason and nothing written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "measure/response_file.h"
#include "measure/tune_design.h"
#include "measure/testing/simulated_speaker.h"

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;
namespace ms = velcvx::measure;
using ms::testing_support::Device;

std::string readText(const fs::path& p) {
  std::ostringstream text;
  text << std::ifstream(p, std::ios::binary).rdbuf();
  return text.str();
}

// A 32-bit float WAV at 48 kHz.
void writeWav(const fs::path& path, int channels, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(static_cast<uint16_t>(channels));
  u32(48000);
  u32(48000u * 4u * static_cast<uint32_t>(channels));
  u16(static_cast<uint16_t>(4 * channels));
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The recorded sweep peaks near -12 dBFS (the level cvx aims at), so near
// -15 dBFS RMS: the noise that stands `snrDb` below it.
double noiseRmsFor(double snrDb) { return std::pow(10.0, (-12.0 - 3.0 - snrDb) / 20.0); }

class MeasurePipewireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cvx-measure-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `cvx measure ARGS OUT` in the room; its exit status.
  int measure(const std::string& mode, double irGain, double noiseRms, const std::vector<std::string>& args) {
    std::vector<float> impulse(4096, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> ir = speaker_.play(impulse, impulse.size());
    for (float& v : ir) v = static_cast<float>(static_cast<double>(v) * irGain);
    writeWav(dir_ / "ir.wav", 1, ir);
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0.0, noiseRms);
    std::vector<float> noise(2 * 48000 * 30);
    for (float& v : noise) v = static_cast<float>(normal(random));
    writeWav(dir_ / "noise.wav", 2, noise);
    std::string command = "bash '" VELCVX_ROOM_SCRIPT "' '" + dir_.string() + "' " + mode + " '" +
                          (dir_ / "ir.wav").string() + "' '" + (dir_ / "noise.wav").string() +
                          "' -- '" VELCVX_CVX_PATH "' measure";
    for (const std::string& a : args) command += " " + a;
    command += " '" + out().string() + "' 2>'" + (dir_ / "room.txt").string() + "'";
    const int status = std::system(command.c_str());
    err_ = readText(dir_ / "err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path out() const { return dir_ / "measured.txt"; }
  std::string diagnostics() const { return err_ + readText(dir_ / "room.txt"); }

  fs::path dir_;
  std::string err_;
  Device speaker_ = ms::testing_support::laptop();
};

void expectResponse(const Device& speaker, const fs::path& file, double toleranceDb, bool repeatsAgree) {
  std::string why;
  const auto curve = ms::parseResponse(readText(file), why);
  ASSERT_TRUE(curve) << why;
  int checked = 0;
  for (std::size_t i = 0; i < curve->size(); ++i) {
    if (curve->hz[i] < 100 || curve->hz[i] > 10000) continue;
    SCOPED_TRACE(curve->hz[i]);
    // 0 dB is the loopback: the speaker's own level, gain and all.
    EXPECT_NEAR(curve->db[i], speaker.smoothedDb(curve->hz[i], 6), toleranceDb);
    ++checked;
  }
  EXPECT_GT(checked, 300);
  // Two repeats each this far from their average: this far apart twice over
  // (0.2 dB at 40 dB of signal-to-noise).
  bool found = false;
  for (const std::string& c : curve->comments) {
    const std::string key = "largest difference from their average ";
    if (const auto at = c.find(key); at != std::string::npos) {
      found = true;
      if (repeatsAgree) {
        EXPECT_LE(std::stod(c.substr(at + key.size())), 0.1) << c;
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(MeasurePipewireTest, FortyDbOfSignalToNoise) {
  ASSERT_EQ(measure("room", 1.0, noiseRmsFor(40), {"--seconds", "1", "--repeat", "2"}), 0) << diagnostics();
  expectResponse(speaker_, out(), 0.5, true);
  // From the microphone to a tuning: the design for what was measured
  // brings the speaker a third closer to flat, or more.
  std::string why;
  const auto measured = ms::parseResponse(readText(out()), why);
  ASSERT_TRUE(measured) << why;
  const auto tuned = ms::designForMeasured(*measured, *ms::parseTargetWord("flat"), 48000, why);
  ASSERT_TRUE(tuned) << why;
  EXPECT_LE(tuned->after.rmsDb, tuned->before.rmsDb * 2.0 / 3.0);
}

TEST_F(MeasurePipewireTest, TwentyDbOfSignalToNoise) {
  ASSERT_EQ(measure("room", 1.0, noiseRmsFor(20), {"--seconds", "2", "--repeat", "2"}), 0) << diagnostics();
  expectResponse(speaker_, out(), 1.5, false);
}

// Before any PipeWire: bad arguments, an output already there, no daemon.
TEST_F(MeasurePipewireTest, RefusesBeforeMeasuring) {
  const fs::path runtime = dir_ / "empty-runtime";
  fs::create_directory(runtime);
  std::ofstream(dir_ / "there.txt") << "kept\n";
  struct Case {
    std::string args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"--seconds 0.1 a.txt", 2, "--seconds needs"},
      {"--repeat 1.5 a.txt", 2, "--repeat needs"},
      {"--max-level 3 a.txt", 2, "--max-level needs"},
      {"a.txt b.txt", 2, "one OUT.txt"},
      {"'" + (dir_ / "there.txt").string() + "'", 1, "the file exists"},
      {"'" + (dir_ / "a.txt").string() + "'", 1, "cannot reach PipeWire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = "cd '" + dir_.string() + "' && XDG_RUNTIME_DIR='" + runtime.string() +
                                "' PIPEWIRE_RUNTIME_DIR='" + runtime.string() + "' PIPEWIRE_REMOTE= '" VELCVX_CVX_PATH
                                "' measure " + c.args + " 2>err.txt";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code);
    EXPECT_NE(readText(dir_ / "err.txt").find(c.says), std::string::npos) << readText(dir_ / "err.txt");
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  }
  EXPECT_EQ(readText(dir_ / "there.txt"), "kept\n");
}

struct Refusal {
  const char* name;
  const char* mode;
  double irGain;
  double noiseRms;
  const char* args;
  const char* says;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MeasureRefusalTest : public MeasurePipewireTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MeasureRefusalTest, SaysWhyAndWritesNothing) {
  const Refusal& r = GetParam();
  EXPECT_EQ(measure(r.mode, r.irGain, r.noiseRms, {r.args}), 1) << diagnostics();
  EXPECT_NE(err_.find(r.says), std::string::npos) << diagnostics();
  EXPECT_FALSE(fs::exists(out()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasureRefusalTest,
    ::testing::Values(Refusal{"NoMicrophone", "nomic", 1.0, 1e-4, "--seconds 1 --repeat 1 --wait 1", "no microphone"},
                      Refusal{"Silent", "silent", 1.0, 1e-4, "--seconds 1 --repeat 1", "silent"},
                      Refusal{"Clipped", "room", 40.0, 1e-4, "--seconds 1 --repeat 1", "clips"},
                      Refusal{"WrongDevice", "wrong", 1.0, 1e-3, "--seconds 1 --repeat 1", "did not come back"},
                      Refusal{"TooMuchNoise", "room", 1.0, noiseRmsFor(8), "--seconds 1 --repeat 1",
                              "too much noise"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velcvx::tools
