// cvx plot: pictures of the equaliser and of a processed file, as SVG.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_api.h"
#include "settings/settings_store.h"
#include "tuning/tuning.h"
#include "toolkit/cli_support.h"
#include "toolkit/output_file.h"
#include "tools/cli/commands.h"
#include "measure/measure_figures.h"
#include "measure/response_file.h"
#include "tools/tuning/plot_figures.h"
#include "tools/tuning/plot_svg.h"
#include "tools/trace/trace.h"

namespace velcvx::tools {

namespace {

namespace bm = velcvx::tuning;
using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// The range and default list given here are also spelled out in parseSteps, in the initial value
// of `steps` and in the --steps option, so a change to one needs the others. At 0.05 dB a step,
// the top step of 400 is a boost of 20 dB.
constexpr char kUsage[] =
    "usage: cvx plot response OUT.svg [--blob FILE | --from-store] [--steps LIST] [--rate HZ]\n"
    "       cvx plot law OUT.svg [--blob FILE | --from-store] [--rate HZ]\n"
    "       cvx plot trace TRACE.csv OUT.svg\n"
    "       cvx plot measured FILE... OUT.svg\n"
    "\n"
    "Draws an SVG picture (any web browser shows it); OUT.svg '-' writes it\n"
    "to standard output.\n"
    "\n"
    "response  magnitude response of section 0, section 1 and the cascade at\n"
    "          each boost step of LIST (0..400, 0.05 dB each; default\n"
    "          0,100,200,300,400), from the coefficients the product runs\n"
    "law       the boost the equaliser settles at against the input peak level\n"
    "          of a steady sine (at 1 kHz and at each section's peak), with the\n"
    "          blob's gains, ceiling and slope\n"
    "trace     the automatic level control's gain and the equaliser's boost\n"
    "          over time, from the CSV of 'cvx process --trace'\n"
    "measured  measured responses: files of 'frequency dB [phase]' lines ('cvx\n"
    "          measure', or another measurement program's text export)\n"
    "\n"
    "  --blob FILE   coefficients from a blob file ('-': standard input);\n"
    "                default: the built-in set with its default header\n"
    "  --from-store  coefficients from the store's ClarivoxData\n"
    "  --store DIR   the store to use (see 'cvx reg --help')\n"
    "  --rate HZ     the stream's sample rate (44100; the product also runs\n"
    "                48000, with the same coefficients)\n"
    "  --force       replace an existing OUT.svg\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

int usageError(const std::string& message) { return cli::usageError("cvx plot", message); }

int failure(const std::string& message) {
  std::fprintf(stderr, "cvx plot: %s\n", message.c_str());
  return kExitFailure;
}

// Replaces the contents of `steps` with the comma-separated numbers of `text`, in their order and
// with duplicates kept. "0,200,400" gives three steps. A refused list may leave the items before
// the bad one in `steps`, so the result counts only when this returns true.
bool parseSteps(std::string_view text, std::vector<int>& steps) {
  steps.clear();
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // strtol needs a terminated string, which a view into the middle of the list is not, hence the
    // copy. Without a comma left, substr takes the whole rest.
    const std::string item(text.substr(0, comma));
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    // The end pointer must reach the item's end, which refuses "100x", and an empty item refuses
    // "0,,200". A number too large for long comes back as LONG_MAX and fails the range test.
    if (item.empty() || end != item.c_str() + item.size() || v < 0 || v > 400) return false;
    steps.push_back(static_cast<int>(v));
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
    // A trailing comma, as in "0,100,", leaves nothing behind it. Without this test the loop would
    // simply end and accept the list.
    if (text.empty()) return false;
  }
  return !steps.empty();
}

// Fills `blob` from one of three sources: the built-in set, the store or a file. Bytes from the
// store or a file both pass bm::check before they are decoded, and `blob` is written only on
// success. The caller has already ruled out a file together with `fromStore`.
bool loadBlob(const std::optional<std::string>& file, bool fromStore, bm::Blob& blob,
              std::string& problem) {
  if (!file && !fromStore) {
    blob = bm::builtinBlob();
    return true;
  }
  std::vector<uint8_t> bytes;
  if (fromStore) {
    const cli::StoredValue value = cli::readSetting(kValueClarivoxData);
    // A value of another registry type is refused even if its bytes would decode.
    if (!value.present() || value.type != REG_BINARY) {
      problem = std::string("no binary ClarivoxData under ") + cli::kSettingsKeyDisplay;
      return false;
    }
    bytes = value.data;
  } else if (!cli::readInput(*file, bytes, problem)) {
    // `problem` holds the reader's reason at this point and is wrapped into the full message, so
    // the old text has to be on the right-hand side.
    problem = "cannot read " + *file + ": " + problem;
    return false;
  }
  const bm::CheckResult result = bm::check(bytes);
  if (!result.ok()) {
    // A blob that cannot be drawn (or would mislead) is refused; show says why.
    problem = "the blob fails its checks (" + result.problems.front().message + "); see 'cvx blob show'";
    return false;
  }
  bm::decode(bytes, blob);
  return true;
}

// cvx plot draws SVG only: OUT must say so (".svg", in any case), unless it
// is standard output, a device or a FIFO, which have no name to go by.
bool namesAnSvgFile(const std::string& out) {
  // The kind is asked first because a path such as a FIFO would otherwise be refused for its
  // missing extension.
  const files::OutputKind kind = files::outputKindOf(out);
  if (kind == files::OutputKind::standardOutput || kind == files::OutputKind::characterDevice ||
      kind == files::OutputKind::fifo) {
    return true;
  }
  // "Curve.SVG" becomes ".svg" and passes, while "picture" has an empty extension and is refused.
  // So is a file named just ".svg", since std::filesystem takes a leading dot as part of the stem.
  std::string extension = std::filesystem::path(out).extension().string();
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast to unsigned char first.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".svg";
}

}  // namespace

// Each kind of picture only fills `figure` and `out`; the name check, rendering and writing after
// the branches are shared. The output is written last, so unreadable input or a failed rendering
// ends the command before OUT is touched.
int runPlot(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<std::string> blobFile;
  bool fromStore = false;
  bool force = false;
  std::vector<int> steps = {0, 100, 200, 300, 400};
  double rate = tuning::kDesignRate;
  std::optional<std::string> storeDir;
  cli::OptionParser parser("cvx plot", kUsage);
  // The options are bound to the locals above by reference, and those keep their initial values
  // when an option is not given.
  parser.value("--blob", "a file", blobFile)
      .flag("--from-store", fromStore)
      .flag("--force", force)
      .value("--store", "a directory", storeDir)
      .value("--steps", "a list of steps 0..400, e.g. 0,200,400",
             [&steps](const std::string& v) { return parseSteps(v, steps); })
      .value("--rate", "a sample rate in Hz (1000..384000)", [&rate](const std::string& v) {
        char* end = nullptr;
        rate = std::strtod(v.c_str(), &end);
        // "48k" fails because strtod stops before the end, and "nan" because both comparisons are
        // false for it.
        return !v.empty() && end == v.c_str() + v.size() && rate >= 1000.0 && rate <= 384000.0;
      });
  if (const std::optional<int> done = parser.parse(argc, argv, positional)) return *done;
  // The store has to be selected before loadBlob reads a setting from it.
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) return failure(problem);
  if (positional.empty()) return usageError("no picture given (response, law, trace or measured)");
  const std::string kind = positional.front();
  if (blobFile && fromStore) return usageError("--blob and --from-store exclude each other");

  plot::Figure figure;
  std::string out;
  std::string problem;
  if (kind == "response" || kind == "law") {
    // The count includes the picture's own name, so 2 means that word and OUT.svg.
    if (positional.size() != 2) return usageError(kind + " takes OUT.svg");
    out = positional[1];
    bm::Blob blob;
    if (!loadBlob(blobFile, fromStore, blob, problem)) return failure(problem);
    // `steps` matters to the response picture alone; the law is drawn from the blob and the rate.
    figure = kind == "response" ? plot::responseFigure(blob, steps, rate) : plot::lawFigure(blob, rate);
  } else if (kind == "trace") {
    if (positional.size() != 3) return usageError("trace takes TRACE.csv OUT.svg");
    if (blobFile || fromStore) return usageError("trace draws a trace; --blob and --from-store do not apply");
    std::vector<uint8_t> bytes;
    if (!cli::readInput(positional[1], bytes, problem)) {
      return failure("cannot read " + positional[1] + ": " + problem);
    }
    std::vector<TraceRow> rows;
    if (!parseTraceCsv(std::string(bytes.begin(), bytes.end()), rows, problem)) {
      return failure(positional[1] + ": " + problem);
    }
    out = positional[2];
    figure = plot::traceFigure(rows);
  } else if (kind == "measured") {
    if (positional.size() < 3) return usageError("measured takes FILE... OUT.svg");
    if (blobFile || fromStore) return usageError("measured draws responses; --blob and --from-store do not apply");
    std::vector<measure::ResponseCurve> curves;
    // Everything between the word "measured" and the last path is an input: "measured a.txt b.txt
    // out.svg" gives the labels a.txt and b.txt. Curves are appended in the same order, so
    // curves[i] belongs to labels[i].
    std::vector<std::string> labels(positional.begin() + 1, positional.end() - 1);
    for (const std::string& path : labels) {
      std::vector<uint8_t> bytes;
      if (!cli::readInput(path, bytes, problem)) return failure("cannot read " + path + ": " + problem);
      std::optional<measure::ResponseCurve> curve = measure::parseResponse(std::string(bytes.begin(), bytes.end()), problem);
      // One file that does not parse ends the command; no picture is drawn from the remaining
      // ones.
      if (!curve) return failure(path + ": " + problem);
      curves.push_back(std::move(*curve));
    }
    out = positional.back();
    figure = measure::measuredFigure(curves, labels);
  } else {
    return usageError("unknown picture '" + kind + "' (response, law, trace or measured)");
  }

  if (!namesAnSvgFile(out)) {
    return usageError("cannot write '" + out + "': cvx plot draws SVG only; name the picture with .svg");
  }
  std::string svg;
  if (!plot::renderSvg(figure, svg, problem)) return failure(problem);
  // The span only views the bytes of `svg`, which must stay unchanged until writeOutput returns.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(svg.data()), svg.size());
  if (!cli::writeOutput(out, bytes, force, problem)) return failure("cannot write " + out + ": " + problem);
  // With "-" the picture itself is on standard output, and this line would end up inside it.
  if (out != "-" && !cli::quiet()) std::printf("wrote %s\n", out.c_str());
  return kExitOk;
}

}  // namespace velcvx::tools
