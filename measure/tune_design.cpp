#include "measure/tune_design.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "engine/filterbank/peaking_design.h"
#include "tuning/blob_model.h"
#include "tuning/tuning_limits.h"

namespace velcvx::measure {

namespace {

namespace tn = velcvx::tuning;

constexpr double kPointsPerOctave = 24.0;
// The header every design carries: 0 dB gains (the correction is a shape;
// gains would also move the loud end, where the sections do nothing), the
// lowest whole ceiling at which the quiet end runs the full boost (19 dB:
// the law allows 19.94 dB there, step 398, a full-gain column), and the
// gentlest slope (the product's default), which keeps the correction over
// the widest range of levels.
constexpr int32_t kCeilingDb = 19;
constexpr int32_t kSlopeSelect = 500;
// Coefficients stay clear of what Q28 holds (magnitude below 8).
constexpr double kCoefficientMargin = 7.9;
// A small cost on each boost, so that of two designs that fit alike the one
// that boosts less wins, and a section with nothing to do stays near 0 dB.
constexpr double kBoostCost = 1e-4;

struct Params {
  std::array<double, 6> v{};  // log2 centre, gain dB, log2 Q; twice
};

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The grid's points.
std::vector<double> grid() {
  std::vector<double> hz;
  const double octaves = std::log2(kTuneHighHz / kTuneLowHz);
  const auto n = static_cast<int>(std::floor(octaves * kPointsPerOctave + 1e-9));
  for (int i = 0; i <= n; ++i) hz.push_back(kTuneLowHz * std::pow(2.0, i / kPointsPerOctave));
  if (hz.back() < kTuneHighHz * (1.0 - 1e-9)) hz.push_back(kTuneHighHz);
  return hz;
}

// What the optimiser asks many times: the cascade of both sections at the
// quiet end's column in double precision (the engine's recipe before the
// float and Q28 roundings, which move it by far less than the fit).
class Model {
 public:
  Model(const std::vector<double>& hz, const std::vector<double>& aim, double rate, int column)
      : aim_(aim), rate_(rate), column_(column) {
    for (double f : hz) {
      const double w = 2.0 * std::numbers::pi * f / rate;
      z1_.push_back(std::polar(1.0, -w));
      z2_.push_back(std::polar(1.0, -2.0 * w));
    }
    const tn::Limit& centre = tn::limitOf(tn::Field::kCentreHz);
    lo_ = {std::log2(centre.min), tn::limitOf(tn::Field::kFullBoostDb).min, std::log2(tn::limitOf(tn::Field::kQ).min)};
    hi_ = {std::log2(std::min(centre.max, 0.45 * rate)), tn::limitOf(tn::Field::kFullBoostDb).max,
           std::log2(tn::limitOf(tn::Field::kQ).max)};
  }

  void clamp(Params& p) const {
    for (int s = 0; s < 2; ++s) {
      for (int j = 0; j < 3; ++j) p.v[3 * s + j] = clampTo(p.v[3 * s + j], lo_[j], hi_[j]);
    }
  }

  // Adds the section's response (dB) to `db`; false when its coefficients
  // at full gain leave what the engine holds.
  bool addSection(double log2Centre, double gainDb, double log2Q, std::vector<double>& db) const {
    const design::SectionParameters s{std::exp2(log2Centre), gainDb, std::exp2(log2Q)};
    const design::BiquadDesign full = design::designColumn(s, 0, rate_);
    for (double c : {full.b0, full.b1, full.b2, full.negA1, full.negA2}) {
      if (!(std::fabs(c) < kCoefficientMargin)) return false;
    }
    const design::BiquadDesign d = design::designColumn(s, column_, rate_);
    for (std::size_t i = 0; i < db.size(); ++i) {
      const std::complex<double> num = d.b0 + d.b1 * z1_[i] + d.b2 * z2_[i];
      const std::complex<double> den = 1.0 - d.negA1 * z1_[i] - d.negA2 * z2_[i];
      db[i] += 10.0 * std::log10(std::norm(num) / std::norm(den));
    }
    return true;
  }

  // Mean-square deviation from the aim (what the correction should add),
  // level offset removed, plus the boost cost.
  double cost(const Params& p) const {
    std::vector<double> db(aim_.size(), 0.0);
    for (int s = 0; s < 2; ++s) {
      if (!addSection(p.v[3 * s], p.v[3 * s + 1], p.v[3 * s + 2], db)) return std::numeric_limits<double>::infinity();
    }
    return meanSquare(db) + kBoostCost * (p.v[1] * p.v[1] + p.v[4] * p.v[4]);
  }

  double meanSquare(const std::vector<double>& db) const {
    double mean = 0.0;
    for (std::size_t i = 0; i < db.size(); ++i) mean += db[i] - aim_[i];
    mean /= static_cast<double>(db.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < db.size(); ++i) {
      const double e = db[i] - aim_[i] - mean;
      sum += e * e;
    }
    return sum / static_cast<double>(db.size());
  }

 private:
  std::vector<double> aim_;
  double rate_;
  int column_;
  std::vector<std::complex<double>> z1_, z2_;
  std::array<double, 3> lo_{}, hi_{};
};

// Coarse grid for one section (the other held), over centres a third of an
// octave apart across the band, boosts and cuts, and Qs from broad to narrow.
void bestSectionOnGrid(const Model& model, Params& p, int section) {
  double best = model.cost(p);
  Params trial = p;
  for (int n = -12; n <= 10; ++n) {  // 63 Hz .. 10 kHz
    for (double gain = -18.0; gain <= 21.0; gain += 3.0) {
      for (double q : {0.4, 0.7, 1.0, 1.5, 2.5, 4.0}) {
        trial.v[3 * section] = std::log2(1000.0) + n / 3.0;
        trial.v[3 * section + 1] = gain;
        trial.v[3 * section + 2] = std::log2(q);
        const double c = model.cost(trial);
        if (c < best) {
          best = c;
          p = trial;
        }
      }
    }
  }
}

// Local refinement of all six parameters: a pattern search whose steps
// halve when no move along any parameter helps.
void refine(const Model& model, Params& p) {
  std::array<double, 6> step = {1.0 / 6.0, 1.0, 0.25, 1.0 / 6.0, 1.0, 0.25};
  double best = model.cost(p);
  for (int round = 0; round < 4000; ++round) {
    bool moved = false;
    for (int j = 0; j < 6; ++j) {
      for (double sign : {1.0, -1.0}) {
        Params trial = p;
        trial.v[static_cast<std::size_t>(j)] += sign * step[static_cast<std::size_t>(j)];
        model.clamp(trial);
        const double c = model.cost(trial);
        if (c < best - 1e-12) {
          best = c;
          p = trial;
          moved = true;
        }
      }
    }
    if (!moved) {
      for (double& s : step) s *= 0.5;
      if (step[1] < 1e-3) break;
    }
  }
}

}  // namespace

std::optional<Target> parseTargetWord(std::string_view word) {
  Target t;
  t.name = std::string(word);
  if (word == "flat") return t;
  if (!word.starts_with("tilt:")) return std::nullopt;
  std::string number(word.substr(5));
  for (const char* unit : {"dB/oct", "db/oct", "dB/octave"}) {
    if (number.size() > std::string_view(unit).size() && number.ends_with(unit)) {
      number.resize(number.size() - std::string_view(unit).size());
      break;
    }
  }
  char* end = nullptr;
  const double v = std::strtod(number.c_str(), &end);
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(v) || std::fabs(v) > 12.0) {
    return std::nullopt;
  }
  t.kind = Target::Kind::kTilt;
  t.dbPerOctave = v;
  return t;
}

double targetAt(const Target& target, double hz) {
  switch (target.kind) {
    case Target::Kind::kFlat: return 0.0;
    case Target::Kind::kTilt: return target.dbPerOctave * std::log2(hz / 1000.0);
    case Target::Kind::kCurve: return levelAt(target.curve, hz);
  }
  return 0.0;
}

Deviation deviationOf(const std::vector<double>& levelsDb, const std::vector<double>& targetDb) {
  Deviation d;
  const std::size_t n = std::min(levelsDb.size(), targetDb.size());
  if (n == 0) return d;
  for (std::size_t i = 0; i < n; ++i) d.offsetDb += levelsDb[i] - targetDb[i];
  d.offsetDb /= static_cast<double>(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = levelsDb[i] - targetDb[i] - d.offsetDb;
    sum += e * e;
    d.peakDb = std::max(d.peakDb, std::fabs(e));
  }
  d.rmsDb = std::sqrt(sum / static_cast<double>(n));
  return d;
}

int quietEndStep(const tuning::Header& header) { return tn::lawStep(tn::lawModelOf(header), 0.0); }

bool quietEndResponseDb(const tuning::Tuning& tuning, const std::vector<double>& hz, std::vector<double>& db,
                        std::string& why) {
  tn::EngineTuning engineTuning;
  if (!tn::designEngineTuning(tuning, engineTuning, why)) return false;
  const tn::Blob blob = tn::designBlob(tuning);
  const tn::LawModel law = tn::lawModelOf(tuning.header);
  const int column = tn::columnForStep(quietEndStep(tuning.header));
  const double gainDb = 20.0 * std::log10(law.inputGain * law.outputGain);
  db.assign(hz.size(), gainDb);
  for (std::size_t i = 0; i < hz.size(); ++i) {
    for (int s = 0; s < tn::kSections; ++s) db[i] += tn::sectionResponseDb(blob, s, column, hz[i], tuning.sampleRate);
  }
  return true;
}

std::optional<TuneResult> designForMeasured(const ResponseCurve& measured, const Target& target, double rate,
                                            std::string& why) {
  if (measured.size() < 2 || measured.hz.front() > kTuneLowHz * 1.01 || measured.hz.back() < kTuneHighHz * 0.99) {
    char text[160];
    std::snprintf(text, sizeof text, "the measured response covers %g..%g Hz; a tuning needs %g Hz..%g kHz",
                  measured.hz.empty() ? 0.0 : measured.hz.front(), measured.hz.empty() ? 0.0 : measured.hz.back(),
                  kTuneLowHz, kTuneHighHz / 1000.0);
    why = text;
    return std::nullopt;
  }
  TuneResult r;
  r.hz = grid();
  std::vector<double> aim;
  for (double f : r.hz) {
    r.measured.push_back(levelAt(measured, f));
    r.target.push_back(targetAt(target, f));
    aim.push_back(r.target.back() - r.measured.back());
  }
  r.before = deviationOf(r.measured, r.target);

  r.tuning.sampleRate = rate;
  r.tuning.header = tn::Header{0.0f, 0.0f, kCeilingDb, kSlopeSelect};
  r.quietStep = quietEndStep(r.tuning.header);
  const Model model(r.hz, aim, rate, tn::columnForStep(r.quietStep));

  // Start from two sections that do nothing, place each on the grid in
  // turn, refine all six, then place each again with the other refined.
  Params p;
  p.v = {std::log2(300.0), 0.0, 0.0, std::log2(3000.0), 0.0, 0.0};
  bestSectionOnGrid(model, p, 0);
  bestSectionOnGrid(model, p, 1);
  refine(model, p);
  bestSectionOnGrid(model, p, 0);
  bestSectionOnGrid(model, p, 1);
  refine(model, p);

  for (int s = 0; s < tn::kSections; ++s) {
    tn::SectionDesign& d = r.tuning.sections[static_cast<std::size_t>(s)];
    // Rounded as a user would write them: 0.1 Hz, 0.01 dB, 0.001 of Q.
    d.centreHz = std::round(std::exp2(p.v[static_cast<std::size_t>(3 * s)]) * 10.0) / 10.0;
    d.fullGainDb = std::round(p.v[static_cast<std::size_t>(3 * s + 1)] * 100.0) / 100.0;
    d.q = std::round(std::exp2(p.v[static_cast<std::size_t>(3 * s + 2)]) * 1000.0) / 1000.0;
  }
  if (const std::vector<tn::OutOfRange> outside = tn::outsideLimits(r.tuning); !outside.empty()) {
    why = "the design left the tuning's limits: " + outside.front().message;
    return std::nullopt;
  }
  const tn::CheckResult checked = tn::check(tn::designBlob(r.tuning));
  if (!checked.ok()) {
    why = "the designed blob fails its checks: " + checked.problems.front().message;
    return std::nullopt;
  }
  if (!quietEndResponseDb(r.tuning, r.hz, r.correction, why)) return std::nullopt;
  for (std::size_t i = 0; i < r.hz.size(); ++i) r.predicted.push_back(r.measured[i] + r.correction[i]);
  r.after = deviationOf(r.predicted, r.target);
  return r;
}

}  // namespace velcvx::measure
