// cvx blob: make, show and compare "ClarivoxData" coefficient blobs.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_services.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "engine/filterbank/builtin_tables.h"
#include "tuning/tuning.h"
#include "tuning/tuning_limits.h"
#include "toolkit/cli_files.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/store_follower.h"
#include "toolkit/product_view.h"
#include "toolkit/reg_file.h"

namespace velcvx::tools {

namespace {

namespace bm = velcvx::tuning;
namespace rf = velcvx::tools::regfile;
using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// Creates, inspects and compares the coefficient blobs that tune the equaliser, which may come
// from or go to a file, a standard stream or the settings store. runBlob picks one of three
// commands, each of which parses its own options and returns the process exit status. Making runs
// as a chain in which each step may end the command: parse, settle the request, build and check
// the bytes, then write them. Showing and comparing both fetch bytes through loadBlob and decode
// them before printing. A store directory given on the command line has to be selected before
// anything touches the store, since the read and write calls carry no directory themselves.
constexpr const WCHAR* kValueName = WSTR("ClarivoxData");
constexpr std::size_t kDifferencesListed = 10;
// The limit on what printProblems lists. It is separate from kDifferencesListed, which is handed
// to the comparison itself and so bounds what is collected, not only what is printed.
constexpr int kProblemsListed = 10;

// A number as %g writes it (the table's values are short).
std::string decimal(double v) {
  char text[32];
  // %g keeps six significant digits, so 1234567 comes out as 1.23457e+06. That is enough for help
  // text, but a value that must read back exactly goes through shortFloat instead.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// "F,G,Q" of built-in section `s`.
std::string builtinSectionText(int s) {
  const bm::SectionDesign d = bm::builtinSections()[static_cast<std::size_t>(s)];
  return decimal(d.centreHz) + "," + decimal(d.fullGainDb) + "," + decimal(d.q);
}

// The usage text, its defaults and ranges those of the tuning library.
std::string usageText() {
  const bm::Header header = bm::productDefaultHeader();
  const bm::Limit& gains = bm::limitOf(bm::Field::kInputGainDb);
  // A short local name for the function, so that the help text below can call section(0) and
  // section(1) in the middle of its lines.
  auto section = builtinSectionText;
  const std::string gainRange = decimal(gains.min) + ".." + decimal(gains.max);
  // Gain words count tenths of a dB, hence the factor of ten: a limit of 20 dB gives 200, the
  // bound that describeHeader names in its fixed text.
  const std::string wordRange = decimal(gains.min * 10.0) + ".." + decimal(gains.max * 10.0);
  return "usage: cvx blob make [OPTIONS] [OUT]\n"
         "       cvx blob show [--store DIR] [IN | --from-store]\n"
         "       cvx blob diff [--store DIR] A B | --from-store B\n"
         "\n"
         "A blob is the " + std::to_string(kBlobBytes) + "-byte \"ClarivoxData\" value that tunes the equaliser: a\n"
         "header (input and output gain in dB, boost ceiling, slope selector) and five\n"
         "tables (b0, b1, b2, -a1, -a2) of two peaking sections at 401 boost steps.\n"
         "\n"
         "make writes a blob of the built-in tuning, or one designed from the\n"
         "options below by the recipe of the built-in tables (Audio EQ Cookbook\n"
         "peaking EQ; column c carries min(1, (400 - c) / 380) of the full boost).\n"
         "  OUT                 file to write; '-' for standard output\n"
         "  --to-store          write it as ClarivoxData into the settings store\n"
         "  --reg FILE.reg      write a .reg file that sets ClarivoxData\n"
         "                      (UTF-16LE as regedit writes; --utf8 for UTF-8)\n"
         "  --force             replace an existing OUT or FILE.reg\n"
         "  --section0 F,G,Q    section 0: centre Hz, full boost dB, Q (" + section(0) + ")\n"
         "  --section1 F,G,Q    section 1 (" + section(1) + ")\n"
         "  --rate HZ           sample rate the sections are designed for (" + decimal(bm::kDesignRate) + ")\n"
         "  --input-gain DB     header gains, " + gainRange + " dB (the one not given is 0 dB);\n"
         "  --output-gain DB    without either, " + decimal(static_cast<double>(header.inputGainDb)) + " and " + decimal(static_cast<double>(header.outputGainDb)) +
         ", which give the\n"
         "                      product's default gain words " + std::to_string(bm::gainWordOf(header.inputGainDb)) +
         " and " + std::to_string(bm::gainWordOf(header.outputGainDb)) + " (both\n"
         "                      outside " + wordRange + ": the equaliser runs at 0 dB gain)\n"
         "  --ceiling DB        boost ceiling in whole dB (" + std::to_string(header.boostCeiling) + ")\n"
         "  --slope-select N    slope selector (" + std::to_string(header.slopeSelect) + ")\n"
         "  --no-check          write the blob even if it fails the checks of show\n"
         "Without --section0, --section1 or --rate the tables are the built-in set's.\n"
         "\n"
         "show decodes a blob (a file, '-' for standard input, or the store's value)\n"
         "and checks it: size, finite values, coefficients below 8.0 in magnitude,\n"
         "gains within +-" + decimal(gains.max) + " dB (or the product's default words), and poles inside\n"
         "the unit circle in every column of both sections, naming the first\n"
         "offending element.\n"
         "\n"
         "diff compares two blobs column by column.\n"
         "\n"
         "--store DIR uses the store in DIR, which must exist (mkdir DIR makes a new,\n"
         "empty one); otherwise $VELCVX_REGISTRY_ROOT, or\n"
         "$XDG_DATA_HOME/velcvx/registry, or ~/.local/share/velcvx/registry.\n"
         "Exit status: 0 done (show: the blob passes; diff: the blobs are equal),\n"
         "1 failed (show: it does not pass; diff: they differ), 2 bad arguments.\n";
}

const char* usage() {
  // Built once, on the first call, and kept for the life of the process. The returned pointer
  // stays valid for that reason; a plain local string would leave callers with a dangling pointer.
  static const std::string text = usageText();
  return text.c_str();
}

int usageError(const std::string& message) { return cli::usageError("cvx blob", message); }

// The shortest decimal that reads back as the same float.
std::string shortFloat(float v) {
  char text[32];
  // Tries 6, 7, 8 and then 9 digits and stops at the first text that parses back to the same
  // float. Nine significant digits are enough for any finite 32-bit float, so the loop needs no
  // failure case. For 0.1f the first try already gives 0.1. A NaN never compares equal, so it runs
  // through all four tries and is printed as NaN.
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
    if (std::strtof(text, nullptr) == v) break;
  }
  return text;
}

// Prints the message and returns the exit status, so a caller can report and leave in one return
// statement, including the steps that return an optional status.
int failure(const std::string& message) {
  std::fprintf(stderr, "cvx blob: %s\n", message.c_str());
  return kExitFailure;
}

// Parses a whole number or a decimal; false for anything else or trailing text.
bool parseDouble(std::string_view text, double& out) {
  const std::string s(text);
  // Needed because strtod converts nothing on an empty string and leaves `end` at its start, which
  // is also its end, so the test below would accept it as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // `end` must have reached the last character, so "12x" fails although strtod reads 12 from it.
  // The finite test turns away "inf", "nan" and overflowing input such as 1e999. `out` has been
  // overwritten by then, so it means nothing when the result is false.
  return end == s.c_str() + s.size() && std::isfinite(out);
}

bool parseInt(std::string_view text, int32_t& out) {
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll saturates at the long long limits on overflow, and those lie outside the 32-bit range,
  // so a number of any length is refused here without looking at errno. `out` is written only on
  // success.
  if (end != s.c_str() + s.size() || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// "F,G,Q": centre frequency (Hz), full boost (dB), quality.
bool parseSection(std::string_view text, bm::SectionDesign& out) {
  double values[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = text.find(',');
    // The first two fields must be followed by a comma and the third must not. For "1000,6,1.2"
    // the rounds see "1000,6,1.2", "6,1.2" and "1.2". "1000,6" fails in the second round for want
    // of a comma, and a fourth field fails in the third round because one is left.
    if ((i < 2) != (comma != std::string_view::npos)) return false;
    if (!parseDouble(text.substr(0, comma), values[i])) return false;
    text = i < 2 ? text.substr(comma + 1) : std::string_view();
  }
  // Assigned only once all three numbers have parsed, so a malformed section leaves the caller's
  // earlier values whole.
  out = {values[0], values[1], values[2]};
  return true;
}

// The blob from a file, standard input or the store.
bool loadBlob(const std::string& source, bool fromStore, std::vector<uint8_t>& bytes,
              std::string& problem) {
  // With `fromStore` set, `source` is not looked at, so callers may pass an empty string or a
  // display label. The length of the bytes is not judged here in either case; that is left to the
  // decoding and checking that follow.
  if (!fromStore) {
    if (cli::readInput(source, bytes, problem)) return true;
    problem = "cannot read " + source + ": " + problem;
    return false;
  }
  const cli::StoredValue value = cli::readSetting(kValueName);
  if (!value.present()) {
    problem = std::string("cannot read ClarivoxData under ") + cli::kSettingsKeyDisplay + ": " +
              cli::describeStatus(value.status);
    return false;
  }
  // A registry value carries its own type, and a string or number stored under the same name would
  // otherwise be taken for raw blob bytes.
  if (value.type != REG_BINARY) {
    problem = "ClarivoxData in the store is not REG_BINARY (type " + std::to_string(value.type) + ")";
    return false;
  }
  bytes = value.data;
  return true;
}

void printProblems(const bm::CheckResult& result) {
  std::printf("checks: FAILED, %zu problem%s; the first:\n", result.problems.size(),
              result.problems.size() == 1 ? "" : "s");
  int listed = 0;
  for (const bm::Problem& p : result.problems) {
    // The counter is compared before it is raised, so the branch is taken on the eleventh problem.
    // With 12 problems, ten are printed, followed by "... and 2 more"; with exactly ten the loop
    // ends without that line.
    if (listed++ == kProblemsListed) {
      std::printf("  ... and %zu more\n", result.problems.size() - kProblemsListed);
      break;
    }
    std::printf("  %s: %s\n", bm::problemKindName(p.kind), p.message.c_str());
  }
}

// ---- make ----

// The product takes some header values as others (tuning::actingCeilingDb,
// tuning::actingSlopeSelect): a ceiling above 20 dB falls back to the set's
// default ceiling, one below -1 dB allows no boost at any level (the boost
// at zero peak is ceiling + 0.94 dB), and slope selectors of 500 and more
// all choose the gentlest slope, those below 0 act as 0 (below 100: the
// steepest).
void warnClampedHeader(const bm::Header& header) {
  // Only warns: the header is const and the blob keeps the number as given, even where the product
  // acts on another.
  const int32_t ceiling = header.boostCeiling;
  const int32_t actingCeiling = bm::actingCeilingDb(ceiling, factorySet.defaultCeiling);
  // The test for too high a ceiling comes first because such a value also differs from its acting
  // value. What reaches the second branch with a difference is therefore a ceiling below the
  // lowest acting one.
  if (ceiling > bm::kCeilingFallbackAboveDb) {
    std::fprintf(stderr,
                 "cvx blob: warning: --ceiling %d is above %d dB: the product falls back to its default "
                 "ceiling, so it acts like %d\n",
                 ceiling, bm::kCeilingFallbackAboveDb, actingCeiling);
  } else if (actingCeiling != ceiling) {
    std::fprintf(stderr,
                 "cvx blob: warning: --ceiling %d is below %d dB and acts like %d: no boost at any "
                 "level\n",
                 ceiling, bm::kLowestActingCeilingDb, actingCeiling);
  }
  const int32_t slope = header.slopeSelect;
  const int32_t actingSlope = bm::actingSlopeSelect(slope);
  // The direction of the difference tells which end was passed: 700 is greater than what it acts
  // like, so it was too high, while -5 acts like 0 and was too low. Equal values print nothing.
  if (slope > actingSlope) {
    std::fprintf(stderr, "cvx blob: warning: --slope-select %d acts like %d (500 and more: the gentlest slope)\n",
                 slope, actingSlope);
  } else if (slope < actingSlope) {
    std::fprintf(stderr, "cvx blob: warning: --slope-select %d acts like %d (below 100: the steepest slope)\n",
                 slope, actingSlope);
  }
}

// A section outside the ranges the plugin and the tuning page offer (the
// tuning library's limits) is still made, with a warning: the blob's own
// checks decide whether the product can run it.
void warnOutsideLimits(const bm::Tuning& tuning) {
  for (const bm::OutOfRange& o : bm::outsideLimits(tuning)) {
    if (o.section < 0) continue;  // the header's fields: warnClampedHeader and the checks
    std::fprintf(stderr, "cvx blob: warning: %s (the range the plugin and the tuning page offer)\n",
                 o.message.c_str());
  }
}

// What `make` was asked for.
struct MakeRequest {
  std::optional<std::string> out;
  std::optional<std::string> regPath;
  std::optional<std::string> storeDir;
  bool toStore = false;
  bool force = false;
  bool utf8 = false;
  bool noCheck = false;
  bool designed = false;  // a section or the rate given: designed, not the built-in tables
  bm::Tuning tuning = bm::builtinTuning();
  std::optional<float> inputGain;
  std::optional<float> outputGain;
  std::string badSection;  // a section given with a frequency or Q that is not positive
};

// Reads make's options and operand into `r`: an exit status when that ends
// the command (help, or a usage error the parser reported).
std::optional<int> parseMake(int argc, char** argv, MakeRequest& r) {
  std::vector<std::string> words;
  auto designSection = [&](int s) {
    // `s` is copied because the returned function runs during parsing, after the call that made it
    // has ended. The request is reached by reference, so it has to outlive the parser.
    return [&, s](const std::string& v) {
      if (!parseSection(v, r.tuning.sections[s])) return false;
      const bm::SectionDesign& d = r.tuning.sections[s];
      if (!(d.centreHz > 0.0) || !(d.q > 0.0)) {
        // The text had the right form, so the function still returns true and only notes the
        // complaint. Returning false would give the parser's general message about the expected
        // form instead of this more exact one.
        r.badSection = "section " + std::to_string(s) + ": the frequency and Q must be positive";
      }
      r.designed = true;
      return true;
    };
  };
  auto gain = [](std::optional<float>& target) {
    return [&target](const std::string& v) {
      double db = 0.0;
      if (!parseDouble(v, db)) return false;
      target = static_cast<float>(db);
      return true;
    };
  };
  bm::Header& header = r.tuning.header;
  cli::OptionParser parser("cvx blob", usage());
  parser.flag("--to-store", r.toStore)
      .flag("--force", r.force)
      .flag("--utf8", r.utf8)
      .flag("--no-check", r.noCheck)
      .value("--store", "a directory", r.storeDir)
      .value("--reg", "a file name", r.regPath)
      .value("--section0", "FREQ_HZ,BOOST_DB,Q (e.g. " + builtinSectionText(0) + ")", designSection(0))
      .value("--section1", "FREQ_HZ,BOOST_DB,Q (e.g. " + builtinSectionText(1) + ")", designSection(1))
      .value("--rate", "a positive sample rate in Hz",
             [&](const std::string& v) {
               r.designed = true;
               return parseDouble(v, r.tuning.sampleRate) && r.tuning.sampleRate > 0.0;
             })
      .value("--input-gain", "a gain in dB", gain(r.inputGain))
      .value("--output-gain", "a gain in dB", gain(r.outputGain))
      .value("--ceiling", "whole dB", [&](const std::string& v) { return parseInt(v, header.boostCeiling); })
      .value("--slope-select", "a number", [&](const std::string& v) { return parseInt(v, header.slopeSelect); });
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return done;
  // Looked at after the parser's own result, so a request for help or a badly formed option takes
  // precedence over this complaint.
  if (!r.badSection.empty()) return usageError(r.badSection);
  if (words.size() > 1) return usageError("make writes one OUT");
  if (!words.empty()) r.out = words.front();
  return std::nullopt;
}

// Checks the request as a whole and settles the header: an exit status when
// it cannot be made or written as asked. Warns of values the product takes
// as others.
std::optional<int> settleMake(MakeRequest& r) {
  if (std::string problem; r.storeDir && !cli::useExistingStore(*r.storeDir, problem)) return failure(problem);
  bm::Tuning& tuning = r.tuning;
  // Done here and not while parsing, because --rate may follow the section options on the command
  // line. The bound itself is refused: at a rate of 48000 Hz a centre of 24000 Hz fails and 23999
  // Hz passes.
  for (int s = 0; s < bm::kSections; ++s) {
    const double nyquist = tuning.sampleRate / 2.0;
    if (tuning.sections[s].centreHz >= nyquist) {
      char text[160];
      std::snprintf(text, sizeof text, "section %d: %g Hz is not below half the sample rate, %g Hz", s,
                    tuning.sections[s].centreHz, nyquist);
      return usageError(text);
    }
  }
  if (r.designed) warnOutsideLimits(tuning);
  warnClampedHeader(tuning.header);
  // Either gain given: the other is 0 dB rather than the default words, which
  // only hold as a pair.
  if (r.inputGain || r.outputGain) {
    // With only --input-gain -3 the header gets -3 dB in and 0 dB out. With neither option this
    // block is skipped and the default pair stays in place.
    tuning.header.inputGainDb = r.inputGain.value_or(0.0f);
    tuning.header.outputGainDb = r.outputGain.value_or(0.0f);
  }
  // The destinations may be combined, but at least one is required; otherwise the command would
  // build a blob and drop it.
  if (!r.out && !r.regPath && !r.toStore) return usageError("make needs OUT, --reg FILE.reg or --to-store");
  if (r.utf8 && !r.regPath) return usageError("--utf8 belongs to --reg");
  if (r.regPath && !cli::namesFileOfType(*r.regPath, ".reg")) {
    return usageError("--reg writes a .reg file: name it FILE.reg, not '" + *r.regPath + "'");
  }
  if (r.out && *r.out == "-" && platform::standardOutputIsTerminal()) {
    return usageError("refusing to write a binary blob to a terminal (redirect it, or give a file)");
  }
  return std::nullopt;
}

// The encoded blob of the request, after its checks: nothing (said on
// stderr) when it fails them and --no-check was not given.
std::optional<std::vector<uint8_t>> makeBytes(const MakeRequest& r) {
  bm::Blob blob;
  if (r.designed) {
    blob = bm::designBlob(r.tuning);
  } else {
    blob = bm::builtinBlob();
    // Gains, ceiling and slope selector do not count as a design, so a request with only those
    // takes the built-in tables unchanged and replaces just the header.
    blob.header = r.tuning.header;
  }
  const bm::CheckResult result = bm::check(blob);
  if (!result.ok()) {
    // An empty result makes cmdMake stop before writeMade, so no destination is touched. With
    // --no-check the same first problem becomes a warning and the bytes are encoded as they are.
    if (!r.noCheck) {
      std::fprintf(stderr, "cvx blob: the blob fails its checks; nothing was written:\n  %s\n",
                   result.problems.front().message.c_str());
      return std::nullopt;
    }
    std::fprintf(stderr, "cvx blob: warning: %s (written anyway: --no-check)\n",
                 result.problems.front().message.c_str());
  }
  return bm::encode(blob);
}

// Writes `bytes` to every destination of the request, in the order OUT,
// FILE.reg, the store, and says what was done on stderr (standard output may
// hold the blob itself).
int writeMade(const MakeRequest& r, const std::vector<uint8_t>& bytes) {
  std::string problem;
  // The destinations are written one after another without rollback: if FILE.reg cannot be
  // written, OUT is already in place and the store is left alone. --force is passed on for the two
  // files only; the store write takes no such flag.
  if (r.out && !cli::writeOutput(*r.out, bytes, r.force, problem)) {
    return failure("cannot write " + *r.out + ": " + problem);
  }
  if (r.regPath) {
    rf::RegDocument doc;
    rf::RegSection section;
    // The .reg key is the same string that the messages display, so that constant has to remain a
    // full key path that a .reg file can use.
    section.key = platform::toWide(cli::kSettingsKeyDisplay);
    rf::RegValue value;
    value.name = kValueName;
    value.type = REG_BINARY;
    value.data = bytes;
    section.values.push_back(value);
    doc.sections.push_back(section);
    const std::vector<uint8_t> file =
        rf::writeRegFile(doc, r.utf8 ? rf::Encoding::utf8 : rf::Encoding::utf16le);
    if (!cli::writeOutput(*r.regPath, file, r.force, problem)) {
      return failure("cannot write " + *r.regPath + ": " + problem);
    }
  }
  if (r.toStore) {
    if (LSTATUS rc = cli::writeSetting(kValueName, REG_BINARY, bytes); rc != ERROR_SUCCESS) {
      return failure(std::string("cannot write ClarivoxData under ") + cli::kSettingsKeyDisplay +
                     ": " + cli::describeStatus(rc));
    }
  }
  // Asked for after the store write has succeeded, and printed only below the summary line, which
  // --quiet style operation leaves out together with it.
  const std::string followed = r.toStore ? followersOfStore() : "";
  // Standard output may hold the blob itself; say what was done on stderr.
  if (cli::quiet()) return kExitOk;
  // The joined strings are temporaries whose c_str() pointers stay valid until this whole call has
  // finished. Moving one into a `const char*` variable beforehand would leave it dangling.
  std::fprintf(stderr, "made a %s blob (%zu bytes)%s%s%s\n",
               r.designed ? "designed" : "built-in", bytes.size(),
               r.out ? (" -> " + (*r.out == "-" ? std::string("standard output") : *r.out)).c_str() : "",
               r.regPath ? (" -> " + *r.regPath).c_str() : "", r.toStore ? " -> the store" : "");
  if (!followed.empty()) std::fprintf(stderr, "%s\n", followed.c_str());
  return kExitOk;
}

int cmdMake(int argc, char** argv) {
  MakeRequest request;
  if (const std::optional<int> done = parseMake(argc, argv, request)) return *done;
  if (const std::optional<int> done = settleMake(request)) return *done;
  const std::optional<std::vector<uint8_t>> bytes = makeBytes(request);
  if (!bytes) return kExitFailure;
  return writeMade(request, *bytes);
}

// ---- show ----

void describeHeader(const bm::Blob& blob) {
  const bm::Header& h = blob.header;
  const int32_t in = bm::gainWordOf(h.inputGainDb);
  const int32_t out = bm::gainWordOf(h.outputGainDb);
  const bm::LawModel law = bm::lawModelOf(h);
  std::printf("header:\n");
  std::printf("  inputGainDb   %-12s -> word %d\n", shortFloat(h.inputGainDb).c_str(), in);
  std::printf("  outputGainDb  %-12s -> word %d\n", shortFloat(h.outputGainDb).c_str(), out);
  if (bm::hasProductDefaultGains(h)) {
    std::printf("                the product's default words: both outside -200..200, so\n"
                "                the equaliser runs at 0 dB input and output gain\n");
  } else {
    // The model holds the gains as linear factors, so they are turned back into dB: a factor of 2
    // prints as +6.02 dB and a factor of 1 as +0.00 dB.
    std::printf("                applied: input %+.2f dB, output %+.2f dB\n",
                20.0 * std::log10(law.inputGain), 20.0 * std::log10(law.outputGain));
  }
  std::printf("  boostCeiling  %-12d -> boost allowed at zero peak %.4f dB (step %d)\n",
              h.boostCeiling, law.interceptDb, bm::lawStep(law, 0.0));
  std::printf("  slopeSelect   %-12d -> boost falls %.5f dB per unit of detector peak\n",
              h.slopeSelect, law.slopeDbPerUnit);
}

void describeSections(const bm::Blob& blob) {
  // The blob has no field for a sample rate, so the response is always worked out at the design
  // rate. A blob made with --rate at half of it would show a section designed for 1000 Hz near
  // 2000 Hz.
  constexpr double kRate = bm::kDesignRate;
  std::printf("sections (the Q28 values the product runs, at %g Hz):\n", kRate);
  for (int s = 0; s < bm::kSections; ++s) {
    // Columns 0 and 400 are the two ends of the 401 boost steps. By the recipe min(1, (400 - c) /
    // 380), column 0 carries the whole boost and column 400 none, so the second figure should lie
    // near 0 dB for a blob designed that way.
    const bm::ResponsePeak full = bm::columnPeak(blob, s, 0, kRate);
    const bm::ResponsePeak none = bm::columnPeak(blob, s, 400, kRate);
    std::printf("  section %d: full boost (column 0) %+.2f dB at %.0f Hz; no boost (column 400) "
                "%+.2f dB at most\n",
                s, full.db, full.hz, none.db);
  }
}

int cmdShow(int argc, char** argv) {
  std::optional<std::string> source;
  bool fromStore = false;
  std::optional<std::string> storeDir;
  std::vector<std::string> words;
  cli::OptionParser parser("cvx blob", usage());
  parser.flag("--from-store", fromStore).value("--store", "a directory", storeDir);
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (words.size() > 1) return usageError("show reads one blob");
  if (!words.empty()) source = words.front();
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) return failure(problem);
  // True both when neither source is given and when both are, so exactly one remains after this
  // line. The code below relies on that when it dereferences `source` whenever the blob is not
  // from the store.
  if (fromStore == source.has_value()) return usageError("show needs IN ('-' for standard input) or --from-store");

  std::vector<uint8_t> bytes;
  std::string problem;
  if (!loadBlob(source.value_or(""), fromStore, bytes, problem)) return failure(problem);
  std::printf("ClarivoxData blob from %s: %zu bytes\n",
              fromStore ? "the store" : (*source == "-" ? "standard input" : source->c_str()),
              bytes.size());
  const bm::CheckResult result = bm::check(bytes);
  bm::Blob blob;
  // Bytes that cannot be decoded skip the header and sections, but the verdict and the list of
  // problems are still printed. The responses are left out as well when a check has failed.
  if (bm::decode(bytes, blob)) {
    describeHeader(blob);
    if (result.ok()) describeSections(blob);
  }
  const BlobError verdict = productBlobVerdict(bytes);
  std::printf("the product: %s\n", describeBlobError(verdict));
  if (bm::outputsSilence(bytes)) std::printf("warning: %s\n", bm::kSilentTuningNote);
  if (!result.ok()) {
    printProblems(result);
    return kExitFailure;
  }
  std::printf("checks: passed\n");
  // The tool's checks and the product's verdict are separate judgements, and status 0 needs both
  // to be good. The silence warning above does not change the status.
  return verdict == BlobError::kNone ? kExitOk : kExitFailure;
}

// ---- diff ----

int cmdDiff(int argc, char** argv) {
  std::vector<std::string> sources;
  bool fromStore = false;
  std::optional<std::string> storeDir;
  cli::OptionParser parser("cvx blob", usage());
  parser.flag("--from-store", fromStore).value("--store", "a directory", storeDir);
  if (const std::optional<int> done = parser.parse(argc, argv, sources)) return *done;
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) return failure(problem);
  // The store counts as one of the two blobs: A B gives 2 + 0 and --from-store B gives 1 + 1.
  // --from-store with two names adds up to 3 and is refused.
  if (sources.size() + (fromStore ? 1 : 0) != 2) {
    return usageError("diff compares two blobs: A B, or --from-store B");
  }
  // Standard input can be read to its end only once. The `fromStore` test has to come first, since
  // with the store there is a single name so far and sources[1] would be out of range.
  if (!fromStore && sources[0] == "-" && sources[1] == "-") {
    return usageError("only one blob can come from standard input");
  }
  // Puts the store in front as blob A, so both forms share the loop below. The text is only a
  // label for messages; the flag passed for index 0 keeps it from being opened as a file.
  if (fromStore) sources.insert(sources.begin(), "the store");

  bm::Blob blobs[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!loadBlob(sources[k], fromStore && k == 0, bytes, problem)) return failure(problem);
    // Only decoding is required here. The checks of show are not run, so a blob that fails them
    // can still be compared.
    if (!bm::decode(bytes, blobs[k])) {
      return failure(sources[k] + " is " + std::to_string(bytes.size()) + " bytes, not a " +
                     std::to_string(bm::kBlobSize) + "-byte blob");
    }
  }
  const bm::Difference d = bm::compare(blobs[0], blobs[1], kDifferencesListed);
  std::printf("--- %s\n+++ %s\n", sources[0].c_str(), sources[1].c_str());
  if (d.same()) {
    std::printf("identical\n");
    return kExitOk;
  }
  for (const std::string& line : d.header) std::printf("header %s\n", line.c_str());
  for (int s = 0; s < bm::kSections; ++s) {
    const bm::SectionDifference& sd = d.sections[s];
    if (sd.columnsDiffering == 0) {
      std::printf("section %d: identical\n", s);
      continue;
    }
    // Two floats can differ and still round to the same Q28 integer, whose step is 2^-28, about
    // 3.7e-9. The count as the product runs them can thus be lower than the count of differing
    // columns, even 0.
    std::printf("section %d: %d of %d columns differ (%d as the product runs them, in Q28); "
                "largest difference %.9g in %s column %d\n",
                s, sd.columnsDiffering, bm::kColumns, sd.columnsDifferingQ28, sd.largest,
                bm::tableName(sd.largestTable), sd.largestColumn);
  }
  if (!d.first.empty()) {
    std::printf("first differences (section, column, table: A vs B, Q28 A vs B):\n");
    for (const bm::ElementDifference& e : d.first) {
      std::printf("  section %d column %3d %-3s: %s vs %s (%d vs %d)\n", e.section, e.column,
                  bm::tableName(e.table), shortFloat(e.a).c_str(), shortFloat(e.b).c_str(),
                  e.q28A, e.q28B);
    }
    // The line gives the total, not the remainder: with 37 differing elements, ten are listed and
    // the last line says 37.
    if (d.elementsDiffering > static_cast<int>(d.first.size())) {
      std::printf("  ... %d differing elements in all\n", d.elementsDiffering);
    }
  }
  // Differing blobs share this status with a blob that could not be loaded; the latter also prints
  // a message on stderr.
  return kExitFailure;
}

}  // namespace

int runBlob(int argc, char** argv) {
  if (argc < 2) return usageError("no command given (make, show or diff)");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage(), stdout);
    return kExitOk;
  }
  // Shifts the arguments by one so that the command's name takes the place of the program name.
  // For "blob show x.bin", cmdShow receives "show" and "x.bin" with a count of 2.
  if (command == "make") return cmdMake(argc - 1, argv + 1);
  if (command == "show") return cmdShow(argc - 1, argv + 1);
  if (command == "diff") return cmdDiff(argc - 1, argv + 1);
  return usageError("unknown command '" + std::string(command) + "'");
}

}  // namespace velcvx::tools
