/*
 * Builds the exponential sweep, turns captures of it into an impulse response and judges whether
 * the result can be trusted as a measurement. A caller first picks a level with planLevel, plays
 * the output of makeSweep, and hands that same sweep with its captures to analyse. There an
 * InverseFilter deconvolves the recordings and the noise-only capture alike, so that signal and
 * noise go through the same window and spectrum before they are compared. Failures are returned as
 * nullopt with a message in `why`; nothing is shared between calls.
 */
#include "measure/measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "measure/fft.h"

namespace velcvx::measure {

namespace {

constexpr double kPi = std::numbers::pi;
// A sample this close to full scale counts as clipped: converters and
// streams stop at the largest code, a float path at 1.0.
constexpr double kClipLevel = 0.999;
// Below this the capture holds nothing (-120 dBFS).
constexpr double kSilentPeak = 1e-6;
// The impulse response's peak over the noise-only capture's response in the
// same window: a sweep that comes back stands tens of dB above (about 30 dB
// even at 3 dB of signal-to-noise); noise deconvolved alone peaks about
// 14 dB over its own RMS.
constexpr double kCameBackDb = 20.0;
// The median over the bands of the tuning's range of the signal-to-noise
// ratio of a sweep that came back.
constexpr double kCameBackBandDb = 6.0;

std::string formatDb(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

// The preferred names of the third-octave bands from 20 Hz to 20 kHz (their
// centres are 1000 * 2^(n/3) Hz, n = -17..13).
constexpr double kThirdOctaveNames[] = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,   160,   200,
                                        250,  315,  400,  500,  630,  800,   1000,  1250,  1600,  2000,  2500,
                                        3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// Half of a third octave, about 1.122. Multiplying and dividing a centre by it gives the band's
// edges, and the upper edge of one band is the lower edge of the next.
const double kThirdOctaveEdge = std::pow(2.0, 1.0 / 6.0);

// %g drops trailing zeros, so 12500 reads "12.5 kHz" and 31.5 reads "31.5 Hz".
std::string formatHz(double hz) {
  char text[32];
  if (hz >= 1000.0) {
    std::snprintf(text, sizeof text, "%g kHz", hz / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%g Hz", hz);
  }
  return text;
}

// The window of an impulse response: `pre` frames before the peak at 1,
// `post` frames from it, the last fifth a half-cosine fade to zero.
std::vector<double> windowed(const std::vector<double>& ir, std::size_t peak, std::size_t pre, std::size_t post) {
  const std::size_t n = ir.size();
  const std::size_t length = pre + post;
  const std::size_t fade = std::max<std::size_t>(post / 5, 1);
  std::vector<double> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The response is circular, so a window may begin before index 0. With the peak at 100 and
    // `pre` 240, it starts at n - 140; adding n first keeps the unsigned sum from going below
    // zero.
    const std::size_t index = (peak + n - pre + i) % n;
    double weight = 1.0;
    // Counts down to 1 at the last frame. At `fade` the weight is exactly 1, so the fade joins the
    // flat part without a step.
    const std::size_t fromEnd = length - i;
    if (fromEnd <= fade) weight = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(fromEnd) / static_cast<double>(fade));
    out[i] = ir[index] * weight;
  }
  return out;
}

// Index of the largest magnitude among the first `limit` frames. A negative peak counts as much as
// a positive one, the earliest wins a tie, and an empty input gives 0.
std::size_t peakIndex(const std::vector<double>& ir, std::size_t limit) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < std::min(limit, ir.size()); ++i) {
    if (std::fabs(ir[i]) > std::fabs(ir[best])) best = i;
  }
  return best;
}

// Spectrum of a windowed response whose time origin is `origin` frames in.
std::vector<std::complex<double>> spectrumOf(const std::vector<double>& window, std::size_t fftSize,
                                             std::size_t origin) {
  RealFft fft(fftSize);
  std::vector<std::complex<double>> bins = fft.forward(window);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    // Advancing by `origin` frames puts the peak at time zero. Without it the phase would carry
    // the extra slope of the `pre` frames; the magnitudes are the same either way.
    const double turn = 2.0 * kPi * static_cast<double>(k) * static_cast<double>(origin) / static_cast<double>(fftSize);
    bins[k] *= std::polar(1.0, turn);
  }
  return bins;
}

// Sums the power of the bins between the two edges, without dividing by their number. That suits a
// ratio of two spectra over the same band, where the count cancels. A band that holds no bin gives
// 0.
double bandPower(std::span<const std::complex<double>> bins, double df, double lowHz, double highHz) {
  const auto first = static_cast<std::size_t>(std::ceil(lowHz / df));
  const auto last = std::min(static_cast<std::size_t>(std::floor(highHz / df)), bins.size() - 1);
  double sum = 0.0;
  for (std::size_t k = first; k <= last; ++k) sum += std::norm(bins[k]);
  return sum;
}

}  // namespace

std::vector<float> makeSweep(const SweepSpec& spec) {
  const auto frames = static_cast<std::size_t>(std::llround(spec.seconds * spec.rate));
  // The time in which the frequency grows by a factor of e, so that it reaches endHz at t =
  // seconds. For 20 Hz to 20 kHz in 3 s it is 3 / ln(1000), about 0.434 s. The end must lie above
  // the start, and both above zero.
  const double l = spec.seconds / std::log(spec.endHz / spec.startHz);
  // Fades: a few periods of the start frequency, a few milliseconds at the top.
  const auto fadeIn = static_cast<std::size_t>(std::min(0.05, spec.seconds / 10.0) * spec.rate);
  const auto fadeOut = static_cast<std::size_t>(std::min(0.005, spec.seconds / 10.0) * spec.rate);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / spec.rate;
    double v = std::sin(2.0 * kPi * spec.startHz * l * (std::exp(t / l) - 1.0));
    if (i < fadeIn) v *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / static_cast<double>(fadeIn));
    // Zero at the last frame, which makes the fade end on exact silence.
    const std::size_t fromEnd = frames - 1 - i;
    if (fromEnd < fadeOut) v *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(fromEnd) / static_cast<double>(fadeOut));
    out[i] = static_cast<float>(spec.peak * v);
  }
  return out;
}

InverseFilter::InverseFilter(std::span<const float> sweep, double rate, std::size_t recordingFrames)
    : fftSize_(fftSizeFor(recordingFrames + sweep.size())), rate_(rate) {
  RealFft fft(fftSize_);
  std::vector<double> x(sweep.begin(), sweep.end());
  std::vector<std::complex<double>> s = fft.forward(x);
  double largest = 0.0;
  for (const auto& v : s) largest = std::max(largest, std::norm(v));
  // The floor lies 60 dB below the strongest bin. Where the sweep has little energy, outside its
  // frequency range, a plain 1/S would blow up the noise; with the floor the inverse falls towards
  // zero instead. A bin whose power equals the floor gets half of 1/S.
  const double e = largest * 1e-6;
  inverse_.resize(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) inverse_[k] = std::conj(s[k]) / (std::norm(s[k]) + e);
}

std::vector<double> InverseFilter::impulseResponse(std::span<const float> recording) const {
  RealFft fft(fftSize_);
  // Frames beyond the FFT length are dropped, so the filter has to be built for the longest
  // capture it will be given.
  std::vector<double> x(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(std::min(recording.size(), fftSize_)));
  std::vector<std::complex<double>> r = fft.forward(x);
  for (std::size_t k = 0; k < r.size(); ++k) r[k] *= inverse_[k];
  return fft.inverse(r);
}

ResponseCurve smoothedResponse(std::span<const std::complex<double>> bins, std::size_t fftSize, double rate,
                               double lowHz, double highHz, double pointsPerOctave, double fraction) {
  ResponseCurve curve;
  const double df = rate / static_cast<double>(fftSize);
  // Half the smoothing width as a frequency ratio. For 1/6 octave it is 2^(1/12), about 1.059, so
  // the point at 1000 Hz averages from about 944 to 1059 Hz.
  const double halfBand = fraction > 0.0 ? std::pow(2.0, 1.0 / (2.0 * fraction)) : 1.0;
  const double octaves = std::log2(highHz / lowHz);
  // The small addend keeps a whole number of steps from being rounded down by floating-point
  // error, and the 1 counts the starting point. Ten exact octaves at 12 points give 121.
  const auto points = static_cast<std::size_t>(std::floor(octaves * pointsPerOctave + 1e-9)) + 1;
  for (std::size_t i = 0; i < points; ++i) {
    const double f = lowHz * std::pow(2.0, static_cast<double>(i) / pointsPerOctave);
    std::size_t first = static_cast<std::size_t>(std::ceil(f / halfBand / df));
    std::size_t last = std::min(static_cast<std::size_t>(std::floor(f * halfBand / df)), bins.size() - 1);
    // At low frequencies the band can be narrower than the bin spacing and fall between two bins;
    // the nearest bin then stands in, which also avoids dividing by zero below.
    if (fraction <= 0.0 || first > last) {
      first = last = std::min(static_cast<std::size_t>(std::llround(f / df)), bins.size() - 1);
    }
    double power = 0.0;
    std::complex<double> sum{};
    for (std::size_t k = first; k <= last; ++k) {
      power += std::norm(bins[k]);
      sum += bins[k];
    }
    power /= static_cast<double>(last - first + 1);
    curve.hz.push_back(f);
    // The floor of 1e-30 turns an empty band into -300 dB instead of minus infinity.
    curve.db.push_back(10.0 * std::log10(std::max(power, 1e-30)));
    // The phase is that of the complex sum, while the level comes from the power, so bins of
    // opposing phase cancel here without lowering the level. A zero sum has no angle and is given
    // 0.
    curve.phaseDeg.push_back(std::abs(sum) > 0.0 ? std::arg(sum) * 180.0 / kPi : 0.0);
  }
  return curve;
}

double peakOf(std::span<const float> x) {
  double peak = 0.0;
  for (float v : x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  return peak;
}

// An empty capture gives 0 instead of dividing by zero.
double rmsOf(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Checks the raw captures first, then each repeat's impulse response, then the bands of the
// average. Each stage relies on the one before: the first failure returns at once, and `why` is
// written only then.
std::optional<Measurement> analyse(const SweepSpec& spec, std::span<const float> sweep,
                                   std::span<const std::vector<float>> recordings, std::span<const float> noise,
                                   const AnalysisOptions& options, std::string& why) {
  if (recordings.empty() || sweep.empty()) {
    why = "nothing was recorded: no microphone or capture device";
    return std::nullopt;
  }
  if (noise.empty()) {
    why = "no noise-only capture to judge the recording against";
    return std::nullopt;
  }
  Measurement m;
  double loudest = 0.0;
  // Starts from the noise capture because it goes through the same inverse filter, whose size must
  // cover it as well.
  std::size_t longest = noise.size();
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    const std::vector<float>& rec = recordings[r];
    const double peak = peakOf(rec);
    loudest = std::max(loudest, peak);
    if (rec.empty() || peak < kSilentPeak) {
      why = "the recording is silent (" + (rec.empty() ? std::string("no samples") : "peak " + formatDb(toDb(peak)) + " dBFS") +
            "): is the microphone connected, chosen (--input) and not muted?";
      return std::nullopt;
    }
    const auto clipped = std::count_if(rec.begin(), rec.end(), [](float v) { return std::fabs(static_cast<double>(v)) >= kClipLevel; });
    if (clipped > 0) {
      why = "the recording clips (" + std::to_string(clipped) +
            " samples at full scale): lower the microphone's gain or the playback volume";
      return std::nullopt;
    }
    longest = std::max(longest, rec.size());
  }
  m.recordingPeakDbfs = toDb(loudest);
  const double noiseRms = rmsOf(noise);
  // A noise capture of pure zeros has no finite level in dB, so -200 stands for it.
  m.noiseFloorDbfs = noiseRms > 0.0 ? toDb(noiseRms) : -200.0;

  const InverseFilter inverse(sweep, spec.rate, longest);
  const auto pre = static_cast<std::size_t>(std::llround(options.preSeconds * spec.rate));
  const auto post = static_cast<std::size_t>(std::llround(options.windowSeconds * spec.rate));
  // At least 65536 points keep the bins close together, about 0.73 Hz at 48 kHz, so that even the
  // 20 Hz third octave contains several.
  const std::size_t fftSize = std::max<std::size_t>(65536, fftSizeFor(pre + post));
  const std::vector<double> noiseIr = inverse.impulseResponse(noise);

  std::vector<double> average(pre + post, 0.0);
  std::size_t firstPeak = 0;
  const double k = static_cast<double>(recordings.size());
  std::vector<std::vector<std::complex<double>>> repeatBins;
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    const std::vector<double> ir = inverse.impulseResponse(recordings[r]);
    // The direct sound arrives within the recording (not in the wrapped end,
    // where a distorting device's harmonics fall).
    const std::size_t peak = peakIndex(ir, recordings[r].size());
    if (r == 0) firstPeak = peak;
    const std::vector<double> w = windowed(ir, peak, pre, post);
    // The noise is cut at the same place and with the same fade as the sweep's response, so the
    // two levels compare like with like.
    const std::vector<double> wn = windowed(noiseIr, peak, pre, post);
    double noiseSum = 0.0;
    for (double v : wn) noiseSum += v * v;
    const double noiseLevel = std::sqrt(noiseSum / static_cast<double>(wn.size()));
    const double peakToNoise = noiseLevel > 0.0 ? toDb(std::fabs(ir[peak]) / noiseLevel) : 200.0;
    // Written as a negation so that a NaN ratio is refused too.
    if (!(peakToNoise >= kCameBackDb)) {
      why = "the sweep did not come back: nothing of it is in the recording (its response stands " +
            formatDb(peakToNoise) + " dB over the noise, " + formatDb(kCameBackDb) +
            " dB needed); are the playback and capture devices (--output, --input) the right ones?";
      return std::nullopt;
    }
    // Each repeat was cut around its own peak, so the repeats line up here even when their
    // latencies differ; otherwise the high frequencies would partly cancel in the average.
    for (std::size_t i = 0; i < w.size(); ++i) average[i] += w[i] / k;
    repeatBins.push_back(spectrumOf(w, fftSize, pre));
  }
  m.latencySeconds = static_cast<double>(firstPeak) / spec.rate;

  const std::vector<std::complex<double>> bins = spectrumOf(average, fftSize, pre);
  const double low = std::max(spec.startHz, 1.0);
  const double high = std::min(spec.endHz, spec.rate / 2.0);
  m.response = smoothedResponse(bins, fftSize, spec.rate, low, high, options.pointsPerOctave,
                                options.smoothingFraction);
  for (const auto& b : repeatBins) {
    m.repeats.push_back(smoothedResponse(b, fftSize, spec.rate, low, high, options.pointsPerOctave,
                                         options.smoothingFraction));
    const ResponseCurve& one = m.repeats.back();
    for (std::size_t i = 0; i < one.size(); ++i) {
      if (one.hz[i] < options.checkLowHz || one.hz[i] > options.checkHighHz) continue;
      // The same grid was used for both curves, so index i is the same frequency in each.
      m.repeatSpreadDb = std::max(m.repeatSpreadDb, std::fabs(one.db[i] - m.response.db[i]));
    }
  }

  // The noise as it passes the same deconvolution and window, lowered by the
  // average over the repeats (noise adds in power, the sweep in amplitude).
  const std::vector<double> noiseWindow = windowed(noiseIr, firstPeak, pre, post);
  const std::vector<std::complex<double>> noiseBins = spectrumOf(noiseWindow, fftSize, pre);
  const double df = spec.rate / static_cast<double>(fftSize);
  std::string noisy;
  double worstShortfall = 0.0;
  for (int n = -17; n <= 13; ++n) {
    const double centre = 1000.0 * std::pow(2.0, n / 3.0);
    const std::string name = formatHz(kThirdOctaveNames[n + 17]);
    // Skips only bands wholly outside the sweep; one that straddles its start or end is kept.
    if (centre * kThirdOctaveEdge <= low || centre / kThirdOctaveEdge >= high) continue;
    const double edge = kThirdOctaveEdge;
    const double signal = bandPower(bins, df, centre / edge, centre * edge);
    // Dividing by the number of repeats lowers the noise by 3 dB for two and 6 dB for four.
    const double noisePower = bandPower(noiseBins, df, centre / edge, centre * edge) / k;
    const double snr = noisePower > 0.0 ? 10.0 * std::log10(signal / noisePower) : 200.0;
    m.bands.push_back(BandSnr{centre, kThirdOctaveNames[n + 17], std::min(snr, 200.0)});
    // The 1% margin lets in bands whose exact centre misses its nominal name: the 100 Hz band is
    // centred at 99.2 Hz and the 10 kHz band at 10079 Hz, and both must count with limits of 100
    // and 10000.
    if (centre >= options.checkLowHz / 1.01 && centre <= options.checkHighHz * 1.01 && snr < options.minBandSnrDb) {
      noisy += (noisy.empty() ? "" : ", ") + name + " " + formatDb(snr) + " dB";
      worstShortfall = std::max(worstShortfall, options.minBandSnrDb - snr);
    }
  }
  // A sweep that came back stands over the noise in most bands; noise alone
  // is near 0 dB in all of them.
  std::vector<double> checked;
  for (const BandSnr& b : m.bands) {
    if (b.centreHz >= options.checkLowHz / 1.01 && b.centreHz <= options.checkHighHz * 1.01) checked.push_back(b.snrDb);
  }
  std::sort(checked.begin(), checked.end());
  // Tested before the list of noisy bands, since a wrong device fails nearly all of them and would
  // otherwise be reported as a noisy room. With an even count this takes the upper of the two
  // middle values.
  if (!checked.empty() && checked[checked.size() / 2] < kCameBackBandDb) {
    why = "the sweep did not come back: the recording is no louder than the noise in most bands (median " +
          formatDb(checked[checked.size() / 2]) +
          " dB); are the playback and capture devices (--output, --input) the right ones?";
    return std::nullopt;
  }
  if (!noisy.empty()) {
    why = "too much noise: the signal-to-noise ratio is below " + formatDb(options.minBandSnrDb) +
          " dB in " + noisy + " (up to " + formatDb(worstShortfall) +
          " dB short); play louder, measure closer, quieten the room or use more repeats (--repeat)";
    return std::nullopt;
  }
  return m;
}

// Assumes the recorded peak grows in proportion to the played one. `probePeak` must be above zero
// because it is divided by, and silence and clipping are ruled out first, as neither gives a
// usable ratio.
std::optional<LevelPlan> planLevel(double probePeak, double probeRecordingPeak, double noiseRms, double maxPeak,
                                   double targetDbfs, std::string& why) {
  if (probeRecordingPeak < kSilentPeak) {
    why = "the recording is silent: is the microphone connected, chosen (--input) and not muted?";
    return std::nullopt;
  }
  if (probeRecordingPeak >= kClipLevel) {
    why = "the recording clips already at a probe of " + formatDb(toDb(probePeak)) +
          " dBFS: lower the microphone's gain";
    return std::nullopt;
  }
  // Noise alone peaks at about four to five times its RMS over a probe.
  if (probeRecordingPeak < 8.0 * noiseRms) {
    LevelPlan plan;
    plan.sweepPeak = maxPeak;
    // Scales whatever peak was recorded, noise included, so this is only a rough figure when the
    // probe was not heard.
    plan.expectedPeakDbfs = toDb(probeRecordingPeak * maxPeak / probePeak);
    plan.heard = false;
    return plan;
  }
  LevelPlan plan;
  const double gain = probeRecordingPeak / probePeak;
  // A probe of 0.05 recorded at 0.02 gives a gain of 0.4. A target of -12 dBFS, 0.251, would need
  // 0.628 played; with maxPeak 0.5 the sweep stays at 0.5 and the expected peak becomes 0.2, about
  // -14 dBFS.
  plan.sweepPeak = std::min(maxPeak, std::pow(10.0, targetDbfs / 20.0) / gain);
  plan.expectedPeakDbfs = toDb(plan.sweepPeak * gain);
  return plan;
}

}  // namespace velcvx::measure
