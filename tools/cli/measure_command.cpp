// cvx measure: the speakers' response, measured through PipeWire with an
// exponential sweep played on the output and recorded from the input.
//
// One run plays a timeline: silence (the noise-only capture), a short probe
// sweep (the level check), then the repeats of the sweep at the level the
// probe chose. Nothing is written unless the whole measurement is usable.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/measure/measurement.h"
#include "tools/measure/play_record.h"
#include "tools/measure/response_file.h"

namespace velcvx::tools {

namespace {

namespace ms = velcvx::tools::measure;
using cli::kExitFailure;
using cli::kExitOk;

constexpr char kUsage[] =
    "usage: cvx measure [--output SINK] [--input SOURCE] [--seconds N] [--repeat K]\n"
    "                   [--max-level DBFS] [--wait S] [--force] OUT.txt\n"
    "\n"
    "Measures the speakers' response through PipeWire: records the room's\n"
    "noise, plays a short probe to choose the level (so that nothing clips),\n"
    "then plays an exponential sine sweep (20 Hz..20 kHz) K times and records\n"
    "it with the microphone. Writes the response, smoothed to 1/6 octave and\n"
    "averaged over the repeats, as 'frequency dB phase' lines with '*'\n"
    "comments (the text format measurement programs read; the signal-to-noise\n"
    "ratio per third octave is among the comments). 0 dB is a recording equal\n"
    "to what was played. 'cvx tune --measured OUT.txt' designs a tuning from\n"
    "it; 'cvx plot measured OUT.txt OUT.svg' draws it.\n"
    "\n"
    "  --output SINK     the playback device (a node name or serial; default:\n"
    "                    PipeWire's default)\n"
    "  --input SOURCE    the microphone (default: PipeWire's default)\n"
    "  --seconds N       length of one sweep (0.5..30; default 3)\n"
    "  --repeat K        sweeps averaged (1..16; default 2)\n"
    "  --max-level DBFS  the loudest the sweep is played (-40..0; default -6)\n"
    "  --wait S          how long the streams may take to start (default 5)\n"
    "  --force           replace an existing OUT.txt\n"
    "Exit status: 0 done, 1 failed (nothing written), 2 bad arguments.\n";

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 0.2;     // before the noise capture: the streams settle
constexpr double kMarginSeconds = 0.1;   // recorded before each sweep
constexpr double kTailSeconds = 0.8;     // after it: the response's window and the latency
constexpr double kProbeSeconds = 0.5;
constexpr double kProbeDbfs = -20.0;
constexpr double kProbeTailSeconds = 0.3;
constexpr double kGapSeconds = 0.6;      // after the probe: time to choose the level
constexpr double kTargetDbfs = -12.0;    // the recording's peak the level aims at

int failure(const std::string& message) {
  std::fprintf(stderr, "cvx measure: %s\n", message.c_str());
  return kExitFailure;
}

bool parseNumber(const std::string& v, double lo, double hi, double& out) {
  char* end = nullptr;
  out = std::strtod(v.c_str(), &end);
  return !v.empty() && end == v.c_str() + v.size() && out >= lo && out <= hi;
}

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

// Where each part of the timeline lies, in frames played.
struct Timeline {
  std::size_t sweep, tail, margin, segment;  // a repeat's recording: margin, sweep, tail
  std::size_t noiseAt, probeAt, probe, sweepsAt, total;
  int repeats;

  Timeline(double sweepSeconds, int k) : repeats(k) {
    sweep = framesOf(sweepSeconds);
    tail = framesOf(kTailSeconds);
    margin = framesOf(kMarginSeconds);
    segment = margin + sweep + tail;
    noiseAt = framesOf(kLeadSeconds);
    probeAt = noiseAt + segment;
    probe = framesOf(kProbeSeconds);
    sweepsAt = probeAt + probe + framesOf(kProbeTailSeconds + kGapSeconds);
    total = sweepsAt + static_cast<std::size_t>(k) * (sweep + tail);
  }
  std::size_t sweepAt(int k) const { return sweepsAt + static_cast<std::size_t>(k) * (sweep + tail); }
};

std::string fixed1(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string dated() {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

int runMeasure(int argc, char** argv) {
  ms::PlayRecordOptions pw;
  double seconds = 3.0;
  double repeats = 2.0;
  double maxLevelDbfs = -6.0;
  bool force = false;
  cli::OptionParser parser("cvx measure", kUsage);
  parser.value("--output", "a SINK", pw.output)
      .value("--input", "a SOURCE", pw.input)
      .value("--seconds", "a length of 0.5..30 s", [&](const std::string& v) { return parseNumber(v, 0.5, 30, seconds); })
      .value("--repeat", "a count of 1..16",
             [&](const std::string& v) { return parseNumber(v, 1, 16, repeats) && repeats == std::floor(repeats); })
      .value("--max-level", "a level of -40..0 dBFS",
             [&](const std::string& v) { return parseNumber(v, -40, 0, maxLevelDbfs); })
      .value("--wait", "a time of 0.1..60 s",
             [&](const std::string& v) { return parseNumber(v, 0.1, 60, pw.startSeconds); })
      .flag("--force", force);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (words.size() != 1) return parser.usageError("give one OUT.txt");
  const std::string out = words.front();
  // Said before the measurement, not after it (the write checks again).
  if (std::error_code ec; !force && out != "-" && std::filesystem::is_regular_file(out, ec)) {
    return failure(out + ": the file exists (use --force to replace it)");
  }

  const Timeline t(seconds, static_cast<int>(repeats));
  ms::SweepSpec spec;
  spec.rate = kRate;
  spec.seconds = seconds;
  spec.peak = 1.0;
  const std::vector<float> unitSweep = ms::makeSweep(spec);
  ms::SweepSpec probeSpec = spec;
  probeSpec.seconds = kProbeSeconds;
  probeSpec.peak = std::pow(10.0, kProbeDbfs / 20.0);

  ms::PlayRecord session;
  std::string why;
  // The noise capture and the probe are set before the streams start; the
  // sweeps once the probe has chosen their level.
  std::vector<float> probe = ms::makeSweep(probeSpec);
  if (!session.start(pw, t.total, 0, why)) return failure(why);
  std::copy(probe.begin(), probe.end(), session.signal().begin() + static_cast<std::ptrdiff_t>(t.probeAt));
  session.setReady(t.sweepsAt);
  std::fprintf(stderr, "cvx measure: recording the noise, then a probe...\n");
  if (!session.waitRecorded(t.probeAt + t.probe + framesOf(kProbeTailSeconds), pw.startSeconds + static_cast<double>(t.sweepsAt) / kRate,
                            why)) {
    return failure(why);
  }
  const std::vector<float> noise = session.recorded(t.noiseAt, t.segment);
  const std::vector<float> probed = session.recorded(t.probeAt, t.probe + framesOf(kProbeTailSeconds));
  const std::optional<ms::LevelPlan> plan =
      ms::planLevel(probeSpec.peak, ms::peakOf(probed), ms::rmsOf(noise), std::pow(10.0, maxLevelDbfs / 20.0),
                    kTargetDbfs, why);
  if (!plan) return failure(why);
  spec.peak = plan->sweepPeak;
  for (int k = 0; k < t.repeats; ++k) {
    for (std::size_t i = 0; i < unitSweep.size(); ++i) {
      session.signal()[t.sweepAt(k) + i] = static_cast<float>(static_cast<double>(unitSweep[i]) * plan->sweepPeak);
    }
  }
  session.setReady(t.total);
  std::fprintf(stderr, "cvx measure: %d sweep%s of %.1f s at %.1f dBFS%s...\n", t.repeats, t.repeats == 1 ? "" : "s",
               seconds, ms::toDb(plan->sweepPeak), plan->heard ? "" : " (the probe was not heard over the noise)");
  if (!session.waitRecorded(t.total, 10.0 + static_cast<double>(t.total) / kRate, why)) return failure(why);
  std::vector<std::vector<float>> recordings;
  for (int k = 0; k < t.repeats; ++k) recordings.push_back(session.recorded(t.sweepAt(k) - t.margin, t.segment));
  session.stop();

  const std::vector<float> sweep = ms::makeSweep(spec);
  const ms::AnalysisOptions options;
  std::optional<ms::Measurement> m = ms::analyse(spec, sweep, recordings, noise, options, why);
  if (!m) return failure(why);

  ms::ResponseCurve curve = m->response;
  curve.comments = {
      "Measurement data measured by cvx measure",
      "Dated: " + dated(),
      "Output: " + (pw.output.empty() ? std::string("default") : pw.output) +
          ", input: " + (pw.input.empty() ? std::string("default") : pw.input),
      "Sweep: 20 Hz..20 kHz exponential, " + fixed1(seconds) + " s at " + fixed1(ms::toDb(spec.peak)) + " dBFS, " +
          std::to_string(t.repeats) + " averaged, " + std::to_string(static_cast<int>(kRate)) + " Hz",
      "Format: 1/6 octave smoothed; 0 dB = a recording equal to what was played",
      "Recording peak " + fixed1(m->recordingPeakDbfs) + " dBFS, noise floor " + fixed1(m->noiseFloorDbfs) +
          " dBFS RMS, latency " + fixed1(1000.0 * (m->latencySeconds - kMarginSeconds)) + " ms",
      "Repeats: largest difference from their average " + std::to_string(m->repeatSpreadDb).substr(0, 5) +
          " dB (100 Hz..10 kHz)",
  };
  std::string snr = "SNR per third octave (dB):";
  for (const ms::BandSnr& b : m->bands) {
    char band[48];
    std::snprintf(band, sizeof band, " %g=%.1f", b.nominalHz, b.snrDb);
    snr += band;
  }
  curve.comments.push_back(snr);
  const std::string text = ms::formatResponse(curve);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!cli::writeOutput(out, bytes, force, why)) return failure("cannot write " + out + ": " + why);
  double worst = 1e9;
  for (const ms::BandSnr& b : m->bands) {
    if (b.centreHz >= options.checkLowHz / 1.01 && b.centreHz <= options.checkHighHz * 1.01) worst = std::min(worst, b.snrDb);
  }
  std::printf("measured: peak %.1f dBFS, noise floor %.1f dBFS, lowest SNR %.1f dB (100 Hz..10 kHz), repeats within %.2f dB\n",
              m->recordingPeakDbfs, m->noiseFloorDbfs, worst, m->repeatSpreadDb);
  if (out != "-") std::printf("wrote %s\n", out.c_str());
  return kExitOk;
}

}  // namespace velcvx::tools
