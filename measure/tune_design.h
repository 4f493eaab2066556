// Designing a tuning for measured speakers: the two sections (centre, full
// boost, Q) and the header (gains, boost ceiling, slope) that bring the
// device, at the quiet end of the boost law (where the equaliser boosts
// most), closest to a target over 100 Hz..10 kHz. Host-free: the measured
// response comes from `cvx measure` or a file another program exported.
//
// Deviations are taken after the best level offset (the mean difference)
// is removed: a measurement's level depends on the microphone and the
// volume, not on the speaker's shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/measurement.h"
#include "tuning/tuning.h"

namespace velcvx::measure {

inline constexpr double kTuneLowHz = 100.0;
inline constexpr double kTuneHighHz = 10000.0;

// flat, tilt:-1dB/oct (a straight line of that slope through 0 dB at
// 1 kHz) or a response curve.
struct Target {
  enum class Kind { kFlat, kTilt, kCurve };
  Kind kind = Kind::kFlat;
  double dbPerOctave = 0.0;
  ResponseCurve curve;
  std::string name;  // as given: "flat", "tilt:-1dB/oct" or the file's name
};

// "flat" or "tilt:XdB/oct" (X a number, "dB/oct" optional); nullopt for any
// other text (a file's name, read by the caller).
std::optional<Target> parseTargetWord(std::string_view word);

double targetAt(const Target& target, double hz);

struct Deviation {
  double rmsDb = 0.0;
  double peakDb = 0.0;
  double offsetDb = 0.0;  // the level offset removed
};

// Deviation of `levelsDb` from `targetDb`, point by point, after removing
// their mean difference.
Deviation deviationOf(const std::vector<double>& levelsDb, const std::vector<double>& targetDb);

// The boost step (0..400) the law settles at with no signal: the quiet end.
int quietEndStep(const tuning::Header& header);

// Response (dB) at `hz` of `tuning` at the quiet end of its boost law, from
// the Q28 coefficients the engine runs and the header's gains as the filter
// bank applies them. False with `why` for a tuning the engine would refuse.
bool quietEndResponseDb(const tuning::Tuning& tuning, const std::vector<double>& hz, std::vector<double>& db,
                        std::string& why);

struct TuneResult {
  tuning::Tuning tuning;
  int quietStep = 0;
  std::vector<double> hz;         // the grid, kTuneLowHz..kTuneHighHz
  std::vector<double> measured;   // dB, the measured response on the grid
  std::vector<double> target;     // dB
  std::vector<double> correction; // dB, the tuning at the quiet end
  std::vector<double> predicted;  // measured + correction
  Deviation before;
  Deviation after;
};

// Designs the tuning for a stream at `rate` (44100 or 48000). Refuses, with
// `why`, a measured response that does not cover kTuneLowHz..kTuneHighHz.
// The result lies within the tuning library's limits and passes the blob
// checks; a device already at its target keeps a tuning that changes
// next to nothing.
std::optional<TuneResult> designForMeasured(const ResponseCurve& measured, const Target& target, double rate,
                                            std::string& why);

}  // namespace velcvx::measure
