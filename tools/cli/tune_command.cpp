// cvx tune: a tuning designed for measured speakers, from a response file
// (`cvx measure`'s, or another measurement program's text export).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_api.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "measure/measure_figures.h"
#include "measure/response_file.h"
#include "measure/tune_design.h"
#include "tools/tuning/plot_svg.h"
#include "tuning/blob_model.h"

namespace velcvx::tools {

namespace {

namespace ms = velcvx::measure;
namespace tn = velcvx::tuning;
using cli::kExitFailure;
using cli::kExitOk;

// The defaults named here, flat and 48000, are set separately as initial values in runTune; change
// both together.
constexpr char kUsage[] =
    "usage: cvx tune --measured FILE [--target flat|tilt:XdB/oct|FILE] [--rate R]\n"
    "                [--plot OUT.svg] [--force] [--store DIR] (--to-store | OUT)\n"
    "\n"
    "Designs a tuning for the measured speakers: the two sections (centre,\n"
    "full boost, Q) and the header (gains, boost ceiling, slope) with which,\n"
    "at the quiet end of the boost law (where the equaliser boosts most), the\n"
    "device comes closest to the target from 100 Hz to 10 kHz. Prints the\n"
    "design, the measured, target and predicted levels, and the deviation from\n"
    "the target before and after (RMS and peak, with the level offset removed),\n"
    "and writes the coefficient blob.\n"
    "\n"
    "  --measured FILE  the response: lines of 'frequency dB [phase]', '*'\n"
    "                   comments (what 'cvx measure' writes, and REW's or ARTA's\n"
    "                   text export)\n"
    "  --target T       flat (default), tilt:-1dB/oct (a line of that slope\n"
    "                   through 1 kHz), or a response file of the same kind\n"
    "  --rate R         the stream's sample rate the tuning is designed for\n"
    "                   (44100 or 48000; default 48000)\n"
    "  --plot OUT.svg   draw measured, target and predicted, and the tuning\n"
    "  OUT              write the blob to a file ('-': standard output)\n"
    "  --to-store       write it as ClarivoxData into the settings store\n"
    "  --store DIR      the store to use (see 'cvx reg --help')\n"
    "  --force          replace existing files\n"
    "Exit status: 0 done, 1 failed (nothing written), 2 bad arguments.\n";

// Returns the exit status as well as printing, so that callers can report and leave in one
// statement.
int failure(const std::string& message) {
  std::fprintf(stderr, "cvx tune: %s\n", message.c_str());
  return kExitFailure;
}

// On failure, problem holds the callee's reason with the path put in front, ready to print; a
// reason "no data" for speakers.txt becomes "speakers.txt: no data". A file that cannot be read
// and one that cannot be parsed both come back as an empty optional, and just the wording tells
// them apart.
std::optional<ms::ResponseCurve> readCurve(const std::string& path, std::string& problem) {
  std::vector<uint8_t> bytes;
  if (!cli::readInput(path, bytes, problem)) {
    problem = "cannot read " + path + ": " + problem;
    return std::nullopt;
  }
  std::optional<ms::ResponseCurve> curve = ms::parseResponse(std::string(bytes.begin(), bytes.end()), problem);
  if (!curve) problem = path + ": " + problem;
  return curve;
}

// The vectors in the result are read with one shared index, so measured, target and predicted must
// each be as long as hz.
void printReport(const std::string& measuredPath, const ms::Target& target, const ms::TuneResult& r) {
  std::printf("measured: %s\ntarget:   %s\n", measuredPath.c_str(), target.name.c_str());
  for (int s = 0; s < tn::kSections; ++s) {
    const tn::SectionDesign& d = r.tuning.sections[static_cast<std::size_t>(s)];
    std::printf("section %d: centre %.1f Hz, full boost %+.2f dB, Q %.3f\n", s, d.centreHz, d.fullGainDb, d.q);
  }
  const tn::Header& h = r.tuning.header;
  std::printf("header:    input gain %.1f dB, output gain %.1f dB, boost ceiling %d dB, slope select %d\n",
              static_cast<double>(h.inputGainDb), static_cast<double>(h.outputGainDb), h.boostCeiling,
              h.slopeSelect);
  // The level is the step number times the decibels per step, so it stays right if the step size
  // changes.
  std::printf("designed at %.0f Hz; at the quiet end of the boost law (step %d, %.2f dB):\n\n",
              r.tuning.sampleRate, r.quietStep, r.quietStep * tn::kDbPerStep);
  std::printf("   freq Hz  measured    target predicted  (dB; measured and predicted less their offset)\n");
  for (std::size_t i = 0; i < r.hz.size(); i += 8) {  // third octaves of the 1/24-octave grid
    // Each curve has its own level offset taken away, so the columns compare shape and not
    // loudness: a measured 83 dB with an offset of 80 prints as 3.00. The target is printed as it
    // is, being what the others are compared with.
    std::printf("%10.0f %9.2f %9.2f %9.2f\n", r.hz[i], r.measured[i] - r.before.offsetDb, r.target[i],
                r.predicted[i] - r.after.offsetDb);
  }
  std::printf("\ndeviation from the target, 100 Hz..10 kHz:\n");
  std::printf("  before: RMS %.2f dB, peak %.2f dB\n", r.before.rmsDb, r.before.peakDb);
  std::printf("  after:  RMS %.2f dB, peak %.2f dB\n", r.after.rmsDb, r.after.peakDb);
}

}  // namespace

// Works in stages: arguments, store, input files, design, report, then output. Wrong arguments
// return through parser.usageError, and failures of files, design or store return through failure,
// which keeps the two exit statuses apart.
int runTune(int argc, char** argv) {
  std::optional<std::string> measuredPath;
  std::string targetText = "flat";
  std::optional<std::string> plotPath;
  std::optional<std::string> storeDir;
  bool toStore = false;
  bool force = false;
  double rate = 48000.0;
  cli::OptionParser parser("cvx tune", kUsage);
  parser.value("--measured", "a response FILE", measuredPath)
      .value("--target", "flat, tilt:XdB/oct or a FILE", targetText)
      .value("--plot", "an OUT.svg", plotPath)
      .value("--store", "a directory", storeDir)
      .flag("--to-store", toStore)
      .flag("--force", force)
      .value("--rate", "44100 or 48000", [&rate](const std::string& v) {
        // Just these two spellings pass, so atof always gets a plain number and rate keeps its
        // default otherwise. "48000.0" or "48k" is turned away by returning false.
        if (v == "44100" || v == "48000") {
          rate = std::atof(v.c_str());
          return true;
        }
        return false;
      });
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!measuredPath) return parser.usageError("--measured FILE is needed");
  if (words.size() > 1) return parser.usageError("one OUT only");
  // Together with the checks around it this leaves exactly one destination, a single OUT or the
  // store, which the output steps and the closing message rely on.
  if (words.empty() && !toStore) return parser.usageError("give OUT or --to-store");
  if (!words.empty() && toStore) return parser.usageError("OUT and --to-store exclude each other");
  // Done before the measurement is read, so an unusable directory ends the run early, even when
  // the blob is going to OUT.
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) return failure(problem);

  std::string problem;
  const std::optional<ms::ResponseCurve> measured = readCurve(*measuredPath, problem);
  if (!measured) return failure(problem);
  // Target words are tried before file names, so a file in the current directory that is called
  // flat is not opened; the word wins.
  std::optional<ms::Target> target = ms::parseTargetWord(targetText);
  if (!target) {
    // A malformed slope is reported as a bad argument here; otherwise the text would be taken for
    // a file name and give a misleading message about reading it.
    if (targetText.starts_with("tilt:")) return parser.usageError("--target " + targetText + ": say e.g. tilt:-1dB/oct");
    std::optional<ms::ResponseCurve> curve = readCurve(targetText, problem);
    if (!curve) return failure("the target " + problem);
    // The text the user gave is kept with the curve, so the report can say which file the target
    // came from.
    target = ms::Target{ms::Target::Kind::kCurve, 0.0, *curve, targetText};
  }
  const std::optional<ms::TuneResult> result = ms::designForMeasured(*measured, *target, rate, problem);
  if (!result) return failure(problem);
  // Printed before the output steps, so the design is still shown if a write then fails.
  printReport(*measuredPath, *target, *result);

  // Everything is made before anything is written.
  const std::vector<uint8_t> blob = tn::encode(tn::designBlob(result->tuning));
  std::string svg;
  // Drawing goes into memory first, so a plot that cannot be rendered ends the run while no file
  // or store value has been touched.
  if (plotPath && !plot::renderSvg(measure::tuneFigure(*result), svg, problem)) return failure(problem);
  if (plotPath) {
    // The span views the characters of svg without copying them, so svg must stay alive and
    // unchanged until writeOutput returns.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(svg.data()), svg.size());
    if (!cli::writeOutput(*plotPath, bytes, force, problem)) return failure("cannot write " + *plotPath + ": " + problem);
  }
  if (!words.empty() && !cli::writeOutput(words.front(), blob, force, problem)) {
    return failure("cannot write " + words.front() + ": " + problem);
  }
  if (toStore) {
    // REG_BINARY is the type cvx settings show requires before it decodes or checks ClarivoxData;
    // under another type the same bytes would not be examined there.
    if (LSTATUS rc = cli::writeSetting(WSTR("ClarivoxData"), REG_BINARY, blob); rc != ERROR_SUCCESS) {
      return failure("cannot write ClarivoxData to the store (error " + std::to_string(rc) + ")");
    }
  }
  // One of the first two pieces is empty, since OUT and the store exclude each other, giving for
  // example "wrote a.bin and a.svg". The joined plot text is a temporary that lives until the
  // whole printf statement ends, so its c_str() is valid here but must not be kept in a variable.
  std::printf("\nwrote %s%s%s\n", words.empty() ? "" : words.front().c_str(), toStore ? "ClarivoxData to the store" : "",
              plotPath ? (" and " + *plotPath).c_str() : "");
  return kExitOk;
}

}  // namespace velcvx::tools
