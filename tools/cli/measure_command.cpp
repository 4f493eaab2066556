// cvx measure: the speakers' response, measured through PipeWire with an
// exponential sweep played on the output and recorded from the input.
//
// One run plays a timeline: silence (the noise-only capture), a short probe
// sweep (the level check), then the repeats of the sweep at the level the
// probe chose. Nothing is written unless the whole measurement is usable.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "measure/measure_run.h"
#include "measure/response_file.h"

namespace velcvx::tools {

namespace {

namespace ms = velcvx::measure;
using cli::kExitFailure;
using cli::kExitOk;

// The ranges and defaults in this text are written out a second time in runMeasure, as the
// parser's checks and the variables' starting values. Change both together, or the help will
// promise what the parser refuses.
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

// Returns the exit status, so that a caller can report and leave in one statement: return
// failure(why).
int failure(const std::string& message) {
  std::fprintf(stderr, "cvx measure: %s\n", message.c_str());
  return kExitFailure;
}

// The whole text must be one number: strtod stops at the first character it cannot use, so "3x"
// leaves end short of the text's end and is refused. NaN fails both comparisons and infinity fails
// the upper one. out is written even when the answer is false, so a caller must not use it after a
// refusal.
bool parseNumber(const std::string& v, double lo, double hi, double& out) {
  char* end = nullptr;
  out = std::strtod(v.c_str(), &end);
  return !v.empty() && end == v.c_str() + v.size() && out >= lo && out <= hi;
}

}  // namespace

int runMeasure(int argc, char** argv) {
  ms::PlayRecordOptions pw;
  double seconds = 3.0;
  // A double because parseNumber fills doubles. The floor comparison in the --repeat check refuses
  // 2.5, so the later cast to int loses nothing.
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
  // A value here means the command is already over, and it is the exit status to return; an empty
  // optional means carry on with the words that are left.
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (words.size() != 1) return parser.usageError("give one OUT.txt");
  const std::string out = words.front();
  // Said before the measurement, not after it (the write checks again).
  if (std::error_code ec; !force && out != "-" && std::filesystem::is_regular_file(out, ec)) {
    // The error_code overload does not throw: a path that cannot be examined counts as no regular
    // file here, and the write is left to report it. With --force, or with "-" as OUT, the test is
    // skipped.
    return failure(out + ": the file exists (use --force to replace it)");
  }

  ms::RunOptions run;
  run.devices = pw;
  run.seconds = seconds;
  run.repeats = static_cast<int>(repeats);
  run.maxLevelDbfs = maxLevelDbfs;
  std::string why;
  const auto stage = [](const std::string& what) { std::fprintf(stderr, "cvx measure: %s...\n", what.c_str()); };
  // On failure the result is empty and why holds the reason. The output is written further down,
  // so a failed run leaves an existing OUT.txt as it was.
  const std::optional<ms::RunResult> result = ms::runMeasurement(run, stage, nullptr, why);
  if (!result) return failure(why);
  const ms::Measurement* m = &result->measurement;
  const std::string text = ms::formatResponse(result->curve);
  // The span only views the characters of text, so text must stay alive and unchanged until
  // writeOutput has returned.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!cli::writeOutput(out, bytes, force, why)) return failure("cannot write " + out + ": " + why);
  const double worst = result->lowestSnrDb;
  std::printf("measured: peak %.1f dBFS, noise floor %.1f dBFS, lowest SNR %.1f dB (100 Hz..10 kHz), repeats within %.2f dB\n",
              m->recordingPeakDbfs, m->noiseFloorDbfs, worst, m->repeatSpreadDb);
  if (out != "-") std::printf("wrote %s\n", out.c_str());
  return kExitOk;
}

}  // namespace velcvx::tools
