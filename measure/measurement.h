// Measuring a device's response with an exponential sine sweep: the sweep
// and its inverse filter, deconvolution of a recording into an impulse
// response, the magnitude response with fractional-octave smoothing, the
// average over repeats, the signal-to-noise ratio per band from a
// noise-only capture, and the checks that say a recording cannot be used.
// Host-free: the recordings come from whoever plays and records
// (`cvx measure` through PipeWire, a test, a file).
//
// Levels: 0 dB is a recording equal to what was played (a digital loopback).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velcvx::measure {

// A response as measurement programs exchange it: frequency (Hz, strictly
// increasing), level (dB) and phase (degrees, -180..180; NaN where unknown).
struct ResponseCurve {
  std::vector<double> hz;
  std::vector<double> db;
  std::vector<double> phaseDeg;
  std::vector<std::string> comments;  // text of the file's comment lines, without the '*'

  std::size_t size() const { return hz.size(); }
};

// The level of `curve` at `hz`, interpolated linearly in dB against
// log-frequency; the end values outside the curve's range.
double levelAt(const ResponseCurve& curve, double hz);

struct SweepSpec {
  double rate = 48000.0;
  double startHz = 20.0;
  double endHz = 20000.0;
  double seconds = 3.0;
  double peak = 0.5;  // linear, of full scale
};

// x(t) = peak * sin(2 pi f1 L (e^(t/L) - 1)), L = T / ln(f2/f1), with short
// raised-cosine fades at both ends (so it starts and ends without a click).
std::vector<float> makeSweep(const SweepSpec& spec);

// The sweep's inverse filter, as a spectrum: conj(S) / (|S|^2 + e), with e
// one millionth of the largest |S|^2, for recordings of up to
// `recordingFrames` frames (the spectra are of a length that holds a
// recording and the sweep without wrapping around). Deconvolving a
// recording is multiplying its spectrum by this one.
class InverseFilter {
 public:
  InverseFilter(std::span<const float> sweep, double rate, std::size_t recordingFrames);

  std::size_t fftSize() const { return fftSize_; }
  double rate() const { return rate_; }

  // The impulse response that turns the sweep into `recording`: fftSize()
  // values, circular (the response to the direct sound lies at the
  // recording's latency; harmonics of a distorting device fall before it,
  // at the end of the buffer).
  std::vector<double> impulseResponse(std::span<const float> recording) const;

 private:
  std::size_t fftSize_;
  double rate_;
  std::vector<std::complex<double>> inverse_;
};

// Choices of the analysis.
struct AnalysisOptions {
  double smoothingFraction = 6.0;  // 1/N octave; 0: none
  double pointsPerOctave = 48.0;   // of the output, from startHz to endHz
  double preSeconds = 0.005;       // window before the impulse response's peak
  double windowSeconds = 0.5;      // window after it (its last fifth fades out)
  double minBandSnrDb = 10.0;      // bands in checkLowHz..checkHighHz below this fail
  double checkLowHz = 100.0;
  double checkHighHz = 10000.0;
};

// Signal-to-noise ratio of one band of the measurement (third octaves).
struct BandSnr {
  double centreHz = 0.0;   // 1000 * 2^(n/3)
  double nominalHz = 0.0;  // its preferred name: 20, 25, 31.5 .. 20000
  double snrDb = 0.0;
};

struct Measurement {
  ResponseCurve response;         // smoothed, averaged over the repeats
  std::vector<ResponseCurve> repeats;  // each repeat on its own, smoothed
  std::vector<BandSnr> bands;     // the averaged response over the noise, per third octave
  double latencySeconds = 0.0;    // of the first repeat
  double recordingPeakDbfs = 0.0; // the loudest repeat's peak
  double noiseFloorDbfs = 0.0;    // RMS of the noise-only capture
  double repeatSpreadDb = 0.0;    // largest |repeat - average| in checkLowHz..checkHighHz
};

// Analyses `recordings` (one per repeat, each the capture of one play of
// `sweep` from the start of playback) against `noise` (a capture of the
// same length with nothing played). Refuses, with `why` saying what to do:
// no recording, a recording that is silent or clips, a sweep that does not
// come back (nothing of it in the recording: a wrong device), and too much
// noise (naming the bands within checkLowHz..checkHighHz and their SNR).
std::optional<Measurement> analyse(const SweepSpec& spec, std::span<const float> sweep,
                                   std::span<const std::vector<float>> recordings,
                                   std::span<const float> noise, const AnalysisOptions& options,
                                   std::string& why);

// The magnitude response of a measured spectrum on a logarithmic grid from
// `lowHz` to `highHz`, `pointsPerOctave` points an octave, each the power
// average of the bins within 1/`fraction` octave around it (the nearest bin
// when none lies inside, or when `fraction` is 0). `bins` are of an FFT of
// `fftSize` at `rate`.
ResponseCurve smoothedResponse(std::span<const std::complex<double>> bins, std::size_t fftSize,
                               double rate, double lowHz, double highHz, double pointsPerOctave,
                               double fraction);

// ---- the level check before a sweep ----

struct LevelPlan {
  double sweepPeak = 0.0;         // linear, what to play
  double expectedPeakDbfs = 0.0;  // of the recording at that level
  bool heard = true;              // false: the probe did not rise above the noise
};

// From a short probe played at `probePeak` (linear) whose recording peaked
// at `probeRecordingPeak`: the sweep level at which the recording peaks
// near `targetDbfs`, never above `maxPeak` played. A probe that does not
// rise above the noise floor `noiseRms` (a quiet device, or a wrong one)
// gives `maxPeak`, not heard: the sweep's deconvolution then tells. Refuses
// a silent or clipping probe.
std::optional<LevelPlan> planLevel(double probePeak, double probeRecordingPeak, double noiseRms,
                                   double maxPeak, double targetDbfs, std::string& why);

// Peak of |x| and RMS of a capture.
double peakOf(std::span<const float> x);
double rmsOf(std::span<const float> x);

inline double toDb(double linear) { return 20.0 * std::log10(linear); }

}  // namespace velcvx::measure
