// Designing tunings for three synthetic speakers (a small laptop speaker, a
// bass-heavy one, a flat one), each judged by running the designed tuning
// through the engine itself at the quiet end of the boost law: a periodic
// multisine well below the level at which the law lowers the boost, whose
// output over input gives the engine's response bin by bin.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/processing_engine.h"
#include "measure/fft.h"
#include "measure/tune_design.h"
#include "tuning/blob_model.h"
#include "tuning/tuning_limits.h"

namespace velcvx::measure {
namespace {

namespace tn = velcvx::tuning;
constexpr double kPi = std::numbers::pi;

// Analog prototypes of the speakers' parts (|H(j f/f0)|^2), written from
// their textbook forms.
double peakPower(double f, double f0, double gainDb, double q) {
  const double a = std::pow(10.0, gainDb / 40);
  const std::complex<double> s(0.0, f / f0);
  return std::norm((s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0));
}
double highPass2Power(double f, double f0) {
  const double r4 = std::pow(f / f0, 4);
  return r4 / (1 + r4);
}
double lowPass1Power(double f, double f0) { return 1 / (1 + (f / f0) * (f / f0)); }

struct Speaker {
  const char* name;
  double (*powerAt)(double hz);
  bool needsCorrection;  // false: a flat speaker, to be left alone
};

const Speaker kSpeakers[] = {
    {"laptop: high-pass at 300 Hz, a 4 kHz peak",
     [](double f) { return highPass2Power(f, 300) * peakPower(f, 4000, 8, 2) * lowPass1Power(f, 16000); }, true},
    {"bass-heavy: a broad 80 Hz hump, dull treble",
     [](double f) { return peakPower(f, 80, 10, 0.5) * lowPass1Power(f, 6000); }, true},
    {"flat, with 0.3 dB of ripple",
     [](double f) { return std::pow(10.0, 0.03 * std::sin(2 * kPi * 1.5 * std::log2(f / 100))); }, false},
};

ResponseCurve measuredOf(const Speaker& speaker) {
  ResponseCurve c;
  for (int i = 0; i <= 480; ++i) {
    const double f = 20.0 * std::pow(2.0, i / 48.0);
    c.hz.push_back(f);
    c.db.push_back(10 * std::log10(speaker.powerAt(f)) - 3.0);  // any level: deviations ignore it
    c.phaseDeg.push_back(std::nan(""));
  }
  return c;
}

struct EngineRun {
  std::vector<double> hz;  // the tones: the FFT bin nearest each asked frequency
  std::vector<double> db;  // the engine's response at each
  int boostStep = -1;      // the equaliser's step at the end
};

// The engine's response to `tuning` at 48 kHz: a multisine of one tone at
// the bin nearest each of `hz` (32768-frame period, Schroeder phases, peaks
// near 60 of 32768), one period taken after three to settle, on both
// channels.
EngineRun runEngine(const tn::Tuning& tuning, const std::vector<double>& hz) {
  constexpr int kRate = 48000;
  constexpr std::size_t kPeriod = 32768;
  constexpr int kPeriods = 4;
  const double df = static_cast<double>(kRate) / kPeriod;
  EngineRun run;
  std::vector<std::size_t> bins;
  for (double f : hz) {
    const auto k = static_cast<std::size_t>(std::llround(f / df));
    if (bins.empty() || k > bins.back()) bins.push_back(k);
  }
  std::vector<std::complex<double>> tones(kPeriod / 2 + 1);
  const double m = static_cast<double>(bins.size());
  for (std::size_t j = 0; j < bins.size(); ++j) {
    tones[bins[j]] = std::polar(1.0, -kPi * static_cast<double>(j) * static_cast<double>(j + 1) / m);
  }
  RealFft fft(kPeriod);
  std::vector<double> period = fft.inverse(tones);
  double peak = 0;
  for (double v : period) peak = std::max(peak, std::fabs(v));
  // On the engine's 16-bit grid, so that its input conversion is exact.
  for (double& v : period) v = std::round(v / peak * 60.0) / 32768.0;

  tn::EngineTuning engineTuning;
  std::string why;
  EXPECT_TRUE(tn::designEngineTuning(tuning, engineTuning, why)) << why;
  auto engine = std::make_unique<ProcessingEngine>();
  EngineConfig config = defaultEngineConfig(kRate, 1024, false);
  config.equaliser().params[kWordBoostCeilingDb] = engineTuning.boostCeilingDb;
  config.equaliser().params[kWordInputGain] = engineTuning.inputGain;
  config.equaliser().params[kWordOutputGain] = engineTuning.outputGain;
  EXPECT_EQ(engine->prepare(&config), 0);
  EXPECT_EQ(engine->loadCoefficients(engineTuning.set), 0);
  const std::size_t frames = kPeriod * kPeriods;
  std::vector<float> in(2 * frames);
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) in[2 * i] = in[2 * i + 1] = static_cast<float>(period[i % kPeriod]);
  for (std::size_t f = 0; f < frames; f += 1024) EXPECT_EQ(engine->process(&in[2 * f], &out[2 * f]), 0);

  std::vector<double> x(kPeriod), y(kPeriod);
  for (std::size_t i = 0; i < kPeriod; ++i) {
    x[i] = in[2 * ((kPeriods - 1) * kPeriod + i)];
    y[i] = out[2 * ((kPeriods - 1) * kPeriod + i)];
  }
  const std::vector<std::complex<double>> bx = fft.forward(x);
  const std::vector<std::complex<double>> by = fft.forward(y);
  for (std::size_t k : bins) {
    run.hz.push_back(static_cast<double>(k) * df);
    run.db.push_back(20 * std::log10(std::abs(by[k]) / std::abs(bx[k])));
  }
  run.boostStep = engine->readings().boostStep;
  return run;
}

TEST(TuneDesign, EachSpeakerRunThroughTheEngineAtTheQuietEnd) {
  for (const Speaker& speaker : kSpeakers) {
    SCOPED_TRACE(speaker.name);
    const Target flat = *parseTargetWord("flat");
    std::string why;
    const auto result = designForMeasured(measuredOf(speaker), flat, 48000, why);
    ASSERT_TRUE(result) << why;
    // Every designed blob passes the product's checks and the store's reader.
    EXPECT_TRUE(tn::outsideLimits(result->tuning).empty());
    const std::vector<uint8_t> bytes = tn::encode(tn::designBlob(result->tuning));
    EXPECT_TRUE(tn::check(bytes).ok());
    tn::EngineTuning stored;
    EXPECT_TRUE(tn::readEngineTuning(bytes.data(), bytes.size(), stored, why)) << why;

    const EngineRun run = runEngine(result->tuning, result->hz);
    EXPECT_EQ(run.boostStep, result->quietStep);
    EXPECT_EQ(result->quietStep, 398);  // a ceiling of 19 dB: 19.94 dB allowed at silence
    std::vector<double> predicted;
    ASSERT_TRUE(quietEndResponseDb(result->tuning, run.hz, predicted, why)) << why;
    // The speaker itself at the tones, the engine after it, against flat.
    // The prediction is the engine's response, within what the 16-bit
    // output's rounding leaves of tones this quiet.
    std::vector<double> speakerDb, corrected;
    double squares = 0;
    for (std::size_t i = 0; i < run.hz.size(); ++i) {
      speakerDb.push_back(10 * std::log10(speaker.powerAt(run.hz[i])));
      corrected.push_back(speakerDb.back() + run.db[i]);
      EXPECT_NEAR(predicted[i], run.db[i], 0.3) << run.hz[i];
      squares += (predicted[i] - run.db[i]) * (predicted[i] - run.db[i]);
    }
    const double rmsError = std::sqrt(squares / static_cast<double>(run.hz.size()));
    EXPECT_LT(rmsError, 0.1);
    const std::vector<double> target(run.hz.size(), 0.0);
    const Deviation before = deviationOf(speakerDb, target);
    const Deviation after = deviationOf(corrected, target);
    std::printf("%s: RMS %.2f -> %.2f dB, peak %.2f -> %.2f dB (engine against prediction %.3f dB RMS); sections %.0f Hz %+.1f dB Q %.2f, %.0f Hz %+.1f dB Q %.2f\n",
                speaker.name, before.rmsDb, after.rmsDb, before.peakDb, after.peakDb, rmsError,
                result->tuning.sections[0].centreHz, result->tuning.sections[0].fullGainDb, result->tuning.sections[0].q,
                result->tuning.sections[1].centreHz, result->tuning.sections[1].fullGainDb, result->tuning.sections[1].q);
    if (speaker.needsCorrection) {
      EXPECT_LE(after.rmsDb, before.rmsDb * 2.0 / 3.0);
    } else {
      EXPECT_LE(after.peakDb, 1.0);
    }
    EXPECT_NEAR(result->after.rmsDb, after.rmsDb, 0.05);
  }
}

TEST(TuneDesign, ATiltedTargetAndTheTargetsGiven) {
  std::string why;
  const Target tilt = *parseTargetWord("tilt:-1dB/oct");
  const auto result = designForMeasured(measuredOf(kSpeakers[2]), tilt, 44100, why);
  ASSERT_TRUE(result) << why;
  // A flat speaker is 2 dB RMS from a -1 dB/oct line over 100 Hz..10 kHz
  // (the RMS of a line over 6.64 octaves: 6.64 / sqrt(12)).
  EXPECT_NEAR(result->before.rmsDb, std::log2(100.0) / std::sqrt(12.0), 0.1);
  EXPECT_LE(result->after.rmsDb, result->before.rmsDb * 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(targetAt(tilt, 1000), 0.0);
  EXPECT_DOUBLE_EQ(targetAt(tilt, 4000), -2.0);
  struct Word {
    const char* text;
    bool ok;
    double dbPerOctave;
  };
  for (const Word w : {Word{"flat", true, 0}, Word{"tilt:-1dB/oct", true, -1}, Word{"tilt:0.5", true, 0.5},
                       Word{"tilt:-1.5dB/oct", true, -1.5}, Word{"tilt:", false, 0}, Word{"tilt:x", false, 0},
                       Word{"tilt:20dB/oct", false, 0}, Word{"target.txt", false, 0}, Word{"Flat", false, 0}}) {
    SCOPED_TRACE(w.text);
    const auto t = parseTargetWord(w.text);
    ASSERT_EQ(t.has_value(), w.ok);
    if (t) {
      EXPECT_DOUBLE_EQ(t->dbPerOctave, w.dbPerOctave);
    }
  }
}

TEST(TuneDesign, DeviationIgnoresLevelAndTheBandMustBeCovered) {
  const Deviation d = deviationOf({1, 2, 3}, {0, 0, 0});
  EXPECT_DOUBLE_EQ(d.offsetDb, 2);
  EXPECT_NEAR(d.rmsDb, std::sqrt(2.0 / 3.0), 1e-12);
  EXPECT_DOUBLE_EQ(d.peakDb, 1);
  ResponseCurve narrow;
  narrow.hz = {200, 1000, 5000};
  narrow.db = {0, 0, 0};
  std::string why;
  EXPECT_FALSE(designForMeasured(narrow, *parseTargetWord("flat"), 48000, why));
  EXPECT_NE(why.find("covers 200..5000 Hz"), std::string::npos) << why;
}

}  // namespace
}  // namespace velcvx::measure
