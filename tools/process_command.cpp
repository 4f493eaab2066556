// cvx process: runs an audio file (or a generated demo signal) through the
// effect's engine and writes the result as a 32-bit float WAV file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/audio_file.h"
#include "tools/commands.h"
#include "tools/demo_signal.h"
#include "tools/offline_processor.h"

namespace velcvx::tools {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Progress is shown only on a terminal, and only when processing is long
// enough to be worth watching.
constexpr int64_t kProgressMinSeconds = 60;

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: cvx process IN OUT\n"
               "       cvx process --demo OUT\n"
               "\n"
               "Runs audio through the effect with its default settings (equaliser on,\n"
               "automatic level control off) and writes OUT as a 32-bit float stereo WAV\n"
               "file at the input's sample rate, aligned with the input and of the same\n"
               "length.\n"
               "\n"
               "  IN      any file libsndfile reads (mono or stereo); audio at rates other\n"
               "          than 44100 and 48000 Hz passes through unchanged\n"
               "  --demo  process about 5 s of a generated demo signal instead of IN\n"
               "  --help  show this help\n");
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "cvx process: %s\n\n", message.c_str());
  printUsage(stderr);
  return kExitUsage;
}

std::string formatPeak(double peak) {
  char text[64];
  if (peak <= 0.0) {
    std::snprintf(text, sizeof text, "silent");
  } else {
    std::snprintf(text, sizeof text, "%.4f (%.1f dBFS)", peak, 20.0 * std::log10(peak));
  }
  return text;
}

}  // namespace

int runProcess(int argc, char** argv) {
  bool demo = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return kExitOk;
    }
    if (arg == "--demo") {
      demo = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option '" + std::string(arg) + "'");
    } else {
      paths.emplace_back(arg);
    }
  }
  const size_t wanted = demo ? 1 : 2;
  if (paths.size() != wanted) {
    return usageError(demo ? "--demo takes exactly one path, OUT" : "expected IN and OUT");
  }
  const std::string& outPath = paths.back();
  if (!demo && (paths[0] == outPath || sameFile(paths[0], outPath))) {
    return usageError("OUT must not be the input file ('" + outPath + "')");
  }

  StereoAudio input;
  std::string error;
  std::string source;
  if (demo) {
    input = makeDemoSignal();
    source = "demo signal";
  } else {
    if (!readStereoAudio(paths[0], input, error)) {
      std::fprintf(stderr, "cvx process: %s\n", error.c_str());
      return kExitFailure;
    }
    source = paths[0];
  }

  const int32_t rate = input.sampleRate;
  const int64_t frames = input.frames();
  if (!isProcessedRate(rate)) {
    std::fprintf(stderr,
                 "cvx process: %d Hz is not a rate the effect processes (44100 or 48000 Hz); "
                 "passing the audio through unchanged\n",
                 rate);
  }

  const bool showProgress = isatty(fileno(stderr)) != 0 && frames > kProgressMinSeconds * rate;
  ProgressFn progress;
  if (showProgress) {
    progress = [](int64_t done, int64_t total) {
      std::fprintf(stderr, "\rprocessing: %3d%%", static_cast<int>(100 * done / std::max<int64_t>(1, total)));
      std::fflush(stderr);
    };
  }

  StereoAudio output;
  output.sampleRate = rate;
  output.sourceChannels = 2;
  output.samples.resize(input.samples.size());
  const EngineConfig config = defaultToolConfig(rate, hostFramesFor(rate));
  const auto start = std::chrono::steady_clock::now();
  const OfflineResult result = processStereo(config, input.samples.data(), frames, output.samples.data(), progress);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (showProgress) std::fprintf(stderr, "\r                \r");
  if (isProcessedRate(rate) && !result.processed) {
    std::fprintf(stderr, "cvx process: the engine refused the configuration (status %d)\n", result.status);
    return kExitFailure;
  }

  if (!writeStereoWavAtomically(outPath, output, error)) {
    std::fprintf(stderr, "cvx process: %s\n", error.c_str());
    return kExitFailure;
  }

  const double audioSeconds = static_cast<double>(frames) / rate;
  const double factor = seconds > 0.0 ? audioSeconds / seconds : 0.0;
  std::printf("%s %lld frames (%.2f s at %d Hz, %s) in %.3f s, %.0fx real time; output peak %s\n",
              result.processed ? "processed" : "passed through", static_cast<long long>(frames),
              audioSeconds, rate, source.c_str(), seconds, factor, formatPeak(result.outputPeak).c_str());
  std::printf("wrote %s (32-bit float WAV, stereo, %d Hz)\n", outPath.c_str(), rate);
  return kExitOk;
}

}  // namespace velcvx::tools
