// The sweep measurement against simulated devices (testing/simulated_speaker.h)
// with noise of a chosen level: the expected responses are the devices'
// formulas evaluated directly, not the FFTs under test.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "measure/measurement.h"
#include "measure/testing/simulated_speaker.h"

namespace velcvx::measure {
namespace {

using namespace testing_support;

Device laptop() {
  Device d = testing_support::laptop();
  d.delay = 1234;
  return d;
}

struct Rig {
  SweepSpec spec;
  std::vector<float> sweep;
  std::size_t frames;
  std::mt19937 random{7};

  Rig() {
    spec.seconds = 1.0;
    sweep = makeSweep(spec);
    frames = sweep.size() + static_cast<std::size_t>(0.7 * kRate);
  }
  std::vector<float> noise(double rms) {
    std::normal_distribution<double> n(0.0, rms);
    std::vector<float> out(frames);
    for (float& v : out) v = static_cast<float>(n(random));
    return out;
  }
  // The device's recording with noise `snrDb` below the recorded sweep's RMS.
  std::vector<float> record(const Device& d, double snrDb, double* noiseRms = nullptr) {
    std::vector<float> rec = d.play(sweep, frames);
    const double rms = rmsOf(std::span<const float>(rec).subspan(d.delay, sweep.size())) / std::pow(10.0, snrDb / 20);
    const std::vector<float> n = noise(rms);
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] += n[i];
    if (noiseRms) *noiseRms = rms;
    return rec;
  }
};

void expectMatches(const Device& device, const ResponseCurve& curve, double toleranceDb, double fraction = 6) {
  // The device's gain is 0.5: -6 dB at its unity-gain frequencies.
  int checked = 0;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (curve.hz[i] < 100 || curve.hz[i] > 10000) continue;
    SCOPED_TRACE(curve.hz[i]);
    EXPECT_NEAR(curve.db[i], device.smoothedDb(curve.hz[i], fraction), toleranceDb);
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

TEST(Sweep, ExponentialWithItsFrequencyLaw) {
  SweepSpec spec;
  spec.seconds = 2.0;
  spec.peak = 0.25;
  const std::vector<float> x = makeSweep(spec);
  ASSERT_EQ(x.size(), 96000u);
  EXPECT_NEAR(peakOf(x), 0.25, 1e-3);
  EXPECT_EQ(x.front(), 0.0f);
  // Zero crossings a short way in and near the end: the instantaneous
  // frequency f1 e^(t/L) from the sweep's definition.
  const double l = spec.seconds / std::log(1000.0);
  for (double t : {0.5, 1.0, 1.5}) {
    SCOPED_TRACE(t);
    const auto at = static_cast<std::size_t>(t * kRate);
    int crossings = 0;
    const std::size_t span = 4800;
    for (std::size_t i = at; i < at + span; ++i) crossings += (x[i] < 0) != (x[i + 1] < 0);
    const double expected = 20.0 * std::exp((t + 0.05) / l) * 2 * 0.1;  // mean frequency over 0.1 s, two a period
    EXPECT_NEAR(crossings, expected, 0.03 * expected + 2);
  }
}

TEST(Deconvolution, RecoversTheDeviceWithItsDelay) {
  Rig rig;
  const Device device = laptop();
  std::vector<std::vector<float>> recs = {device.play(rig.sweep, rig.frames)};
  const std::vector<float> quiet = rig.noise(1e-6);
  AnalysisOptions options;
  std::string why;
  const auto m = analyse(rig.spec, rig.sweep, recs, quiet, options, why);
  ASSERT_TRUE(m) << why;
  EXPECT_NEAR(m->latencySeconds, 1234 / kRate, 1.5 / kRate);
  expectMatches(device, m->response, 0.1);
  // Unsmoothed: each point the nearest bin, against |H| at that frequency.
  options.smoothingFraction = 0;
  const auto raw = analyse(rig.spec, rig.sweep, recs, quiet, options, why);
  ASSERT_TRUE(raw) << why;
  for (std::size_t i = 0; i < raw->response.size(); ++i) {
    const double f = raw->response.hz[i];
    if (f < 100 || f > 10000) continue;
    SCOPED_TRACE(f);
    // The nearest bin of the 65536-point FFT.
    const double df = kRate / 65536;
    EXPECT_NEAR(raw->response.db[i], 10 * std::log10(device.powerAt(std::round(f / df) * df)), 0.02);
  }
  // 48 points an octave from 20 Hz.
  EXPECT_NEAR(m->response.hz[48], 40.0, 1e-9);
}

TEST(Deconvolution, NoiseAtFortyAndTwentyDbAndRepeats) {
  struct Case {
    double snrDb;
    double toleranceDb;
  };
  std::vector<std::vector<BandSnr>> bands;
  for (const Case c : {Case{40, 0.5}, Case{20, 1.5}}) {
    SCOPED_TRACE(c.snrDb);
    Rig rig;
    const Device device = laptop();
    double noiseRms = 0;
    std::vector<std::vector<float>> recs;
    for (int k = 0; k < 3; ++k) recs.push_back(rig.record(device, c.snrDb, &noiseRms));
    const std::vector<float> noise = rig.noise(noiseRms);
    std::string why;
    const auto m = analyse(rig.spec, rig.sweep, recs, noise, AnalysisOptions{}, why);
    ASSERT_TRUE(m) << why;
    expectMatches(device, m->response, c.toleranceDb);
    ASSERT_EQ(m->repeats.size(), 3u);
    EXPECT_NEAR(m->noiseFloorDbfs, toDb(noiseRms), 0.1);
    ASSERT_EQ(m->bands.size(), 31u);  // third octaves 20 Hz .. 20 kHz
    bands.push_back(m->bands);
    if (c.snrDb == 40) {
      EXPECT_LT(m->repeatSpreadDb, 0.2);
    }
  }
  // Noise 20 dB louder: each band's ratio 20 dB lower (within what one noise
  // capture's estimate of a band varies).
  for (std::size_t b = 0; b < bands[0].size(); ++b) {
    SCOPED_TRACE(bands[0][b].centreHz);
    if (bands[0][b].centreHz < 100 || bands[0][b].centreHz > 10100) continue;
    EXPECT_NEAR(bands[0][b].snrDb - bands[1][b].snrDb, 20.0, 2.0);
  }
}

TEST(Analysis, RefusesRecordingsThatCannotBeUsed) {
  Rig rig;
  const Device device = laptop();
  const std::vector<float> good = device.play(rig.sweep, rig.frames);
  std::vector<float> clipped = good;
  clipped[20000] = 1.0f;
  const std::vector<float> noise = rig.noise(1e-4);
  Device faint = device;
  faint.gain = 0.05;
  double buriedNoise = 0;
  const std::vector<float> buried = rig.record(faint, 0, &buriedNoise);
  struct Case {
    const char* name;
    std::vector<std::vector<float>> recordings;
    std::vector<float> noise;
    const char* says;
  };
  const Case cases[] = {
      {"no recording", {}, noise, "no microphone"},
      {"empty recording", {std::vector<float>()}, noise, "silent"},
      {"silent", {std::vector<float>(rig.frames, 0.0f)}, noise, "is the microphone connected"},
      {"one repeat clips", {good, clipped}, noise, "clips (1 samples at full scale)"},
      {"a wrong device: noise alone", {rig.noise(0.01)}, rig.noise(0.01), "the sweep did not come back"},
      {"too much noise", {buried}, rig.noise(buriedNoise), "too much noise"},
      {"no noise capture", {good}, {}, "no noise-only capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(analyse(rig.spec, rig.sweep, c.recordings, c.noise, AnalysisOptions{}, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  // Too much noise names the bands, with their ratio, inside 100 Hz..10 kHz.
  std::string why;
  AnalysisOptions strict;
  strict.minBandSnrDb = 60;
  double noiseRms = 0;
  const std::vector<float> rec = rig.record(device, 20, &noiseRms);
  EXPECT_FALSE(analyse(rig.spec, rig.sweep, {&rec, 1}, rig.noise(noiseRms), strict, why));
  EXPECT_NE(why.find("100 Hz"), std::string::npos) << why;
  EXPECT_NE(why.find("10 kHz"), std::string::npos) << why;
  EXPECT_EQ(why.find(" 80 Hz"), std::string::npos) << why;
  EXPECT_EQ(why.find("12.5 kHz"), std::string::npos) << why;
  EXPECT_NE(why.find("dB short"), std::string::npos) << why;
}

TEST(Smoothing, FlatBinsGiveZeroDbAndBandsAverageInPower) {
  std::vector<std::complex<double>> bins(32769, {1.0, 0.0});
  const ResponseCurve flat = smoothedResponse(bins, 65536, kRate, 20, 20000, 12, 6);
  ASSERT_EQ(flat.size(), 120u);  // ten octaves of 12, and both ends
  for (double db : flat.db) EXPECT_NEAR(db, 0.0, 1e-9);
  // Half the bins of a band at 2 (6 dB), half at 0: 10 log10((4 + 1) / 2).
  for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = k % 2 ? 2.0 : 0.0;
  const ResponseCurve mixed = smoothedResponse(bins, 65536, kRate, 1000, 1000, 1, 3);
  EXPECT_NEAR(mixed.db[0], 10 * std::log10(2.0), 0.02);
}

TEST(LevelCheck, ChoosesTheSweepLevelOrSaysWhy) {
  std::string why;
  // A probe at -30 dBFS recorded at -40 dBFS: the device loses 10 dB; a
  // recording at -12 dBFS needs -2 dBFS played, capped at -6 dBFS.
  const double probe = std::pow(10.0, -30 / 20.0);
  auto plan = planLevel(probe, std::pow(10.0, -40 / 20.0), 1e-5, 1.0, -12, why);
  ASSERT_TRUE(plan) << why;
  EXPECT_NEAR(toDb(plan->sweepPeak), -2.0, 1e-9);
  EXPECT_NEAR(plan->expectedPeakDbfs, -12.0, 1e-9);
  plan = planLevel(probe, std::pow(10.0, -40 / 20.0), 1e-5, 0.5, -12, why);
  ASSERT_TRUE(plan);
  EXPECT_NEAR(plan->sweepPeak, 0.5, 1e-12);
  EXPECT_NEAR(plan->expectedPeakDbfs, toDb(0.5) - 10, 1e-9);
  struct Case {
    double recorded;
    double noise;
    const char* says;
  };
  for (const Case c : {Case{0.0, 0.0, "silent"}, Case{1.0, 1e-5, "clips"}}) {
    SCOPED_TRACE(c.says);
    EXPECT_FALSE(planLevel(probe, c.recorded, c.noise, 1.0, -12, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  // A probe lost in the noise (under eight times its RMS): the loudest
  // sweep allowed, whose deconvolution then tells whether it came back.
  plan = planLevel(probe, 7e-3, 1e-3, 0.5, -12, why);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->heard);
  EXPECT_EQ(plan->sweepPeak, 0.5);
  EXPECT_TRUE(planLevel(probe, 9e-3, 1e-3, 0.5, -12, why)->heard);
}

TEST(ResponseCurve, LevelBetweenPointsIsLinearInLogFrequency) {
  ResponseCurve c;
  c.hz = {100, 1000, 10000};
  c.db = {0, 10, -10};
  EXPECT_DOUBLE_EQ(levelAt(c, 50), 0);
  EXPECT_NEAR(levelAt(c, std::sqrt(10.0) * 100), 5, 1e-12);
  EXPECT_NEAR(levelAt(c, 1000), 10, 1e-12);
  EXPECT_NEAR(levelAt(c, std::sqrt(10.0) * 1000), 0, 1e-12);
  EXPECT_DOUBLE_EQ(levelAt(c, 20000), -10);
}

}  // namespace
}  // namespace velcvx::measure
