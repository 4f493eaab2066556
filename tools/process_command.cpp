// cvx process: runs an audio file (or a generated demo signal) through the
// effect's module, loaded and driven the way the Windows audio engine drives
// it (see tools/apo_host.h), and writes the result as a 32-bit float WAV file
// aligned with the input.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "tools/apo_host.h"
#include "tools/audio_file.h"
#include "tools/commands.h"
#include "tools/default_settings.h"
#include "tools/demo_signal.h"
#include "tools/offline_processor.h"

namespace velcvx::tools {

namespace {

// Bad arguments return 2 after the usage text, anything that goes wrong once the arguments are
// accepted returns 1, and a pass-through still counts as success.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Progress is shown only on a terminal, and only when processing is long
// enough to be worth watching.
constexpr int64_t kProgressMinSeconds = 60;

// The engine takes at most one block per call; the module passes longer
// periods through unprocessed.
constexpr UINT32 kMaxPeriodFrames = 1024;

// Takes the stream as an argument because --help prints to stdout while usageError prints the same
// text to stderr. The upper limit shown comes from kMaxPeriodFrames, the bound parseFrames
// enforces.
void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: cvx process [OPTIONS] IN OUT\n"
               "       cvx process [OPTIONS] --demo OUT\n"
               "\n"
               "Runs audio through the effect's module (velcvxapo64), loaded and driven as\n"
               "the Windows audio engine drives it: the object is created, initialised,\n"
               "locked for stereo 32-bit float at the input's rate, and given one period at\n"
               "a time. OUT is a 32-bit float stereo WAV file at the input's rate, aligned\n"
               "with the input and of the same length.\n"
               "\n"
               "  IN                 any file libsndfile reads (mono or stereo); audio at\n"
               "                     rates other than 44100 and 48000 Hz passes through\n"
               "                     unchanged, as the effect does\n"
               "  --demo             process about 5 s of a generated demo signal instead\n"
               "  --module PATH      the module to load (default: the one built with cvx)\n"
               "  --settings STORE   use the registry store in the directory STORE, with the\n"
               "                     settings you gave it (e.g. cvx reg --store STORE import\n"
               "                     settings.reg); default: a temporary store holding the\n"
               "                     module's registration and the default settings (effect\n"
               "                     on, automatic level control on, built-in coefficients),\n"
               "                     removed afterwards\n"
               "  --register         register the module in STORE first (DllRegisterServer);\n"
               "                     the default store is always registered\n"
               "  --period-frames N  frames per period, 1 to %u (default 10 ms: 480 at\n"
               "                     48000 Hz, 441 at 44100 Hz)\n"
               "  --in-place         give the object one buffer for input and output\n"
               "  --help             show this help\n",
               static_cast<unsigned>(kMaxPeriodFrames));
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "cvx process: %s\n\n", message.c_str());
  printUsage(stderr);
  return kExitUsage;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "cvx process: %s\n", message.c_str());
  return kExitFailure;
}

// Full scale is 1.0, so a peak of 0.5 prints as "0.5000 (-6.0 dBFS)". Zero is handled apart
// because its logarithm is minus infinity.
std::string formatPeak(double peak) {
  char text[64];
  if (peak <= 0.0) {
    std::snprintf(text, sizeof text, "silent");
  } else {
    std::snprintf(text, sizeof text, "%.4f (%.1f dBFS)", peak, 20.0 * std::log10(peak));
  }
  return text;
}

// The module built with this executable: beside it (an installed layout),
// or where the build puts it relative to the executable's folder.
std::string defaultModulePath() {
  WCHAR own[4096];
  // The call returns the length without the terminator, 0 on failure, and the full buffer size
  // when the path was cut short. Both bad cases leave folder empty, which makes the candidates
  // below relative to the current directory.
  const DWORD n = GetModuleFileNameW(nullptr, own, 4096);
  std::filesystem::path folder;
  if (n > 0 && n < 4096) {
    folder = std::filesystem::path(velcvx::platform::toUtf8(velcvx::platform::WStringView(own, n))).parent_path();
  }
  const std::filesystem::path candidates[] = {
      folder / VELCVX_MODULE_FILE_NAME,
      folder / VELCVX_MODULE_BUILD_DIR / VELCVX_MODULE_FILE_NAME,
  };
  // With an error code, exists does not throw; a path that cannot be examined counts as absent and
  // the next candidate is tried.
  std::error_code ec;
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  // With neither file present the build location is returned all the same, so it is the later load
  // that has to report the problem.
  return candidates[1].lexically_normal().string();
}

// Accepts only a whole decimal number in range and writes frames only on success. "480" passes;
// "480x" fails because parsing stops before the end, "0" and "1025" fail the range, and a sign, a
// leading space or an overflow fails in from_chars.
bool parseFrames(std::string_view text, UINT32& frames) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxPeriodFrames) {
    return false;
  }
  frames = static_cast<UINT32>(value);
  return true;
}

// Whether the effect ran its engine on the stream: at the first period of
// sound, a pass-through gives the input back as it was, while the engine
// gives silence (the first block of its latency). Without any sound the
// question does not matter: the output is silence either way.
bool engineRan(const std::vector<float>& input, const std::vector<float>& output, UINT32 period) {
  // Samples are interleaved stereo, so a period of 480 frames spans 960 floats. The period must
  // not be 0, or the loop below would never advance; the caller therefore passes the stream's own
  // period, not the option, which may be 0.
  const size_t samples = 2 * static_cast<size_t>(period);
  for (size_t first = 0; first < input.size(); first += samples) {
    // The last period may be shorter than the others, so its end is clamped to the input.
    const size_t end = std::min(input.size(), first + samples);
    if (std::all_of(input.begin() + static_cast<std::ptrdiff_t>(first),
                    input.begin() + static_cast<std::ptrdiff_t>(end), [](float s) { return s == 0.0f; })) {
      continue;
    }
    // The first period with any nonzero sample settles the answer, and later ones are not looked
    // at. The comparison is exact, and output must be at least as long as input because std::equal
    // gets no end for it.
    return !std::equal(input.begin() + static_cast<std::ptrdiff_t>(first),
                       input.begin() + static_cast<std::ptrdiff_t>(end),
                       output.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return true;
}

struct Options {
  bool demo = false;
  bool inPlace = false;
  bool registerModule = false;
  // 0 means the option was not given, a value parseFrames cannot produce. Likewise an empty
  // modulePath or settingsStore selects the default.
  UINT32 periodFrames = 0;
  std::string modulePath;
  std::string settingsStore;
  std::vector<std::string> paths;
};

}  // namespace

int runProcess(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto needValue = [&](std::string& value) {
      if (i + 1 >= argc) return false;
      // Advancing i here makes the outer loop skip the value. Whatever follows is taken, even if
      // it looks like an option: "--module --demo" sets the path to "--demo".
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return kExitOk;
    }
    if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--in-place") {
      options.inPlace = true;
    } else if (arg == "--register") {
      options.registerModule = true;
    } else if (arg == "--module") {
      if (!needValue(options.modulePath)) return usageError("--module needs a PATH");
    } else if (arg == "--settings") {
      if (!needValue(options.settingsStore)) return usageError("--settings needs a STORE directory");
    } else if (arg == "--period-frames") {
      std::string value;
      if (!needValue(value) || !parseFrames(value, options.periodFrames)) {
        return usageError("--period-frames needs a number of frames from 1 to " +
                          std::to_string(kMaxPeriodFrames));
      }
    } else if (arg == "--") {
      // Everything after "--" is a path, which allows file names that begin with a dash. The loop
      // leaves i at argc, so the outer loop ends too.
      for (++i; i < argc; ++i) options.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option '" + std::string(arg) + "'");
    } else {
      options.paths.emplace_back(arg);
    }
  }
  const size_t wanted = options.demo ? 1 : 2;
  if (options.paths.size() != wanted) {
    return usageError(options.demo ? "--demo takes exactly one path, OUT" : "expected IN and OUT");
  }
  const std::string& outPath = options.paths.back();
  // A demo run has no input file: its paths[0] is OUT itself, and the comparison would reject
  // every such run.
  if (!options.demo && (options.paths[0] == outPath || sameFile(options.paths[0], outPath))) {
    return usageError("OUT must not be the input file ('" + outPath + "')");
  }

  StereoAudio input;
  std::string problem;
  std::string source;
  if (options.demo) {
    input = makeDemoSignal();
    source = "demo signal";
  } else {
    if (!readStereoAudio(options.paths[0], input, problem)) return failure(problem);
    source = options.paths[0];
  }
  const DWORD rate = static_cast<DWORD>(input.sampleRate);
  const int64_t frames = input.frames();
  const bool processedRate = isProcessedRate(input.sampleRate);
  if (!processedRate) {
    std::fprintf(stderr,
                 "cvx process: %u Hz is not a rate the effect processes (44100 or 48000 Hz); "
                 "it passes the audio through unchanged\n",
                 static_cast<unsigned>(rate));
  }

  // The store comes first and goes last: the module reads it while loaded.
  ScopedRegistryStore store;
  const bool defaultStore = options.settingsStore.empty();
  if (!(defaultStore ? store.createTemporary(problem) : store.useExisting(options.settingsStore, problem))) {
    return failure(problem);
  }
  if (defaultStore) {
    // The defaults go in before the module is loaded and before the leveler switch is queried
    // below. A store given with --settings is not touched here.
    const LSTATUS status = writeDefaultSettings(1);
    if (status != ERROR_SUCCESS) {
      return failure("cannot write the default settings (Win32 error " + std::to_string(status) + ")");
    }
  }
  // The answer decides how much latency is flushed and later cut off, so it is taken from the
  // store this run uses.
  const bool leveler = levelerSwitchedOn();

  const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
  ApoModule module;
  HostError error;
  if (!module.load(modulePath, error)) return failure(error.message());
  // A store the user supplied gets the registration only on request, while the temporary one
  // starts without it and always needs it.
  if ((defaultStore || options.registerModule) && !module.registerServer(kVelCvxApoClsid, error)) {
    return failure(error.message());
  }

  StreamOptions streamOptions;
  streamOptions.sampleRate = rate;
  streamOptions.periodFrames = options.periodFrames;
  streamOptions.inPlace = options.inPlace;
  // Declared after the module and the store, so that an early return destroys the stream first,
  // then the module, then the store.
  ApoStream stream;
  if (!stream.open(module, kVelCvxApoClsid, streamOptions, error)) return failure(error.message());

  // At 48000 Hz the bar appears above 2,880,000 frames. Otherwise progress stays an empty
  // function.
  const bool showProgress = isatty(fileno(stderr)) != 0 && frames > kProgressMinSeconds * input.sampleRate;
  ProgressFn progress;
  if (showProgress) {
    progress = [](int64_t done, int64_t total) {
      // The carriage return redraws the same line, and the lower bound of 1 avoids dividing by
      // zero when the total is 0.
      std::fprintf(stderr, "\rprocessing: %3d%%", static_cast<int>(100 * done / std::max<int64_t>(1, total)));
      std::fflush(stderr);
    };
  }
  // The object reports a latency of 0; the engine's is known here from the
  // tool's own constants. Zeros flagged valid flush what it holds.
  const int64_t engineLatency = kEngineLatencyFrames + (leveler ? kLevelerLatencyFrames : 0);
  std::vector<float> raw;
  SignalResult result;
  const bool streamed =
      streamSignal(stream, input.samples.data(), frames, processedRate ? engineLatency : 0, raw, progress, result, error);
  // The progress line is blanked before the result is checked, so that an error message starts on
  // a clean line.
  if (showProgress) std::fprintf(stderr, "\r                \r");
  if (!streamed) return failure(error.message());
  // The order matters: the stream is closed before the module is asked whether it can unload, and
  // only then is it unloaded. The first failure stops the chain, and no output file has been
  // written by then.
  if (!stream.close(error) || !module.checkCanUnloadNow(error) || !module.unload(error)) {
    return failure(error.message());
  }

  const bool ran = processedRate && engineRan(input.samples, raw, stream.periodFrames());
  if (processedRate && !ran) {
    std::fprintf(stderr,
                 "cvx process: the effect passed the audio through: its settings switch it off or are "
                 "not valid (ClarivoxEnabled, AutoVolumeAdjustmentEnabled, ClarivoxData)\n");
  }
  // Audio that was passed through is not delayed, so nothing is cut from its start, even though
  // the flush was requested before this was known.
  const int64_t latency = ran ? engineLatency : 0;
  StereoAudio output;
  output.sampleRate = input.sampleRate;
  output.sourceChannels = 2;
  // Cuts the latency from the front and any surplus flush from the end, which leaves exactly the
  // input's length. With 48000 frames and a latency of 1264, floats 2528 up to 98528 are kept,
  // 96000 in all. Each frame is two floats, hence the factor 2.
  output.samples.assign(raw.begin() + static_cast<std::ptrdiff_t>(2 * latency),
                        raw.begin() + static_cast<std::ptrdiff_t>(2 * (latency + frames)));
  double peak = 0.0;
  for (float s : output.samples) peak = std::max(peak, static_cast<double>(std::fabs(s)));

  // The file is written only after streaming and unloading have succeeded, and the report below
  // only after the file.
  if (!writeStereoWavAtomically(outPath, output, problem)) return failure(problem);

  const double audioSeconds = static_cast<double>(frames) / input.sampleRate;
  // Seconds of audio per second of processing: 5 s handled in 0.05 s gives 100x. An elapsed time
  // of 0 reports 0 instead of dividing by it.
  const double factor = result.seconds > 0.0 ? audioSeconds / result.seconds : 0.0;
  std::printf("%s %lld frames (%.2f s at %u Hz, %s) in %lld periods of %u frames", ran ? "processed" : "passed through",
              static_cast<long long>(frames), audioSeconds, static_cast<unsigned>(rate), source.c_str(),
              static_cast<long long>(result.periods), static_cast<unsigned>(stream.periodFrames()));
  if (result.silentPeriods > 0) std::printf(" (%lld silent)", static_cast<long long>(result.silentPeriods));
  std::printf(", %.3f s, %.0fx real time; output peak %s\n", result.seconds, factor, formatPeak(peak).c_str());
  // The total is computed but the breakdown in brackets is fixed text, so a change to either
  // latency constant needs a change here as well.
  if (ran) {
    std::printf("latency %lld frames (%s) removed; automatic level control %s\n", static_cast<long long>(latency),
                leveler ? "engine block 1024 + leveler frame 240" : "engine block 1024", leveler ? "on" : "off");
  }
  std::printf("wrote %s (32-bit float WAV, stereo, %u Hz)\n", outPath.c_str(), static_cast<unsigned>(rate));
  return kExitOk;
}

}  // namespace velcvx::tools
