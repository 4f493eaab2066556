// cvx process: runs an audio file (or a generated demo signal) through the
// effect's module, loaded and driven the way the Windows audio engine drives
// it (see tools/host/apo_host.h), and writes the result as a 32-bit float WAV file
// aligned with the input.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "tools/host/apo_host.h"
#include "tools/audio_io/audio_file.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/host/default_settings.h"
#include "tools/audio_io/demo_signal.h"
#include "engine/processing_engine.h"
#include "tools/audio_io/pipelined_io.h"
#include "tools/cli/product_view.h"
#include "tools/host/sample_scan.h"
#include "tools/trace/traced_engine.h"

namespace velcvx::tools {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Progress is shown only on a terminal, and only when processing is long
// enough to be worth watching.
constexpr int64_t kProgressMinSeconds = 60;

// The engine takes at most one block per call; the module passes longer
// periods through unprocessed.
constexpr UINT32 kMaxPeriodFrames = 1024;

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
               "  --trace FILE       write the effect's engine block by block as CSV: the\n"
               "                     automatic level control's gain and the equaliser's\n"
               "                     boost step (draw it with 'cvx plot trace FILE OUT.svg')\n"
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
  const DWORD n = GetModuleFileNameW(nullptr, own, 4096);
  std::filesystem::path folder;
  if (n > 0 && n < 4096) {
    folder = std::filesystem::path(velcvx::platform::toUtf8(velcvx::platform::WStringView(own, n))).parent_path();
  }
  const std::filesystem::path candidates[] = {
      folder / VELCVX_MODULE_FILE_NAME,
      folder / VELCVX_MODULE_BUILD_DIR / VELCVX_MODULE_FILE_NAME,
  };
  std::error_code ec;
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  return candidates[1].lexically_normal().string();
}

bool parseFrames(std::string_view text, UINT32& frames) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxPeriodFrames) {
    return false;
  }
  frames = static_cast<UINT32>(value);
  return true;
}

// Frames read, processed and written at a time.
constexpr int64_t kStreamChunkFrames = 65536;

struct StreamOutcome {
  int64_t frames = 0;   // input frames read, and output frames written
  bool ran = false;     // the engine ran (see OutputAligner)
  double peak = 0.0;    // largest magnitude written
  SignalResult result;  // periods and the time spent in them
};

// The stream's raw output on its way to the file: frame i + latency of the
// raw output answers input frame i, so the first `latency` frames are
// dropped and the output ends with the input's last frame.
//
// Which latency applies is decided at the first period of sound: a
// pass-through gives the input back as it was, while the engine gives
// silence (the first block of its latency). Until then every period was
// flagged silent and its output is zeros, which are only counted. Without
// any sound the engine is taken to have run (the output is silence either
// way).
class OutputAligner {
 public:
  // `kept` (optional) receives a copy of everything written.
  OutputAligner(BackgroundWriter& writer, bool processedRate, int64_t engineLatency,
                std::vector<float>* kept)
      : writer_(writer), kept_(kept), decided_(!processedRate), engineLatency_(engineLatency) {}

  // `periods` periods of `period` frames: their input (`real` frames of it
  // read from the source, the rest padding) and their raw output.
  bool addPeriods(const float* input, const float* raw, int64_t periods, int64_t period, int64_t real,
                  int64_t framesRead, std::string& problem) {
    framesRead_ = framesRead;
    int64_t from = 0;
    for (; !decided_ && from < periods; ++from) {
      const int64_t first = from * period;
      const int64_t available = std::clamp<int64_t>(real - first, 0, period);
      const float* in = input + 2 * first;
      if (available > 0 && std::any_of(in, in + 2 * available, [](float s) { return s != 0.0f; })) {
        if (!decide(!std::equal(in, in + 2 * available, raw + 2 * first), problem)) return false;
        break;
      }
      pendingZeros_ += period;
    }
    if (!decided_) return true;
    return feed(raw + 2 * from * period, (periods - from) * period, problem);
  }

  // The end of the input: undecided (no sound at all), the engine ran.
  bool endOfInput(bool processedRate, std::string& problem) {
    return decided_ || decide(processedRate, problem);
  }

  bool ran() const { return ran_; }
  int64_t written() const { return written_; }
  double peak() const { return peak_; }

 private:
  bool decide(bool ran, std::string& problem) {
    decided_ = true;
    ran_ = ran;
    skip_ = ran ? engineLatency_ : 0;
    const std::vector<float> zeros(static_cast<size_t>(2 * kStreamChunkFrames), 0.0f);
    for (int64_t left = pendingZeros_; left > 0;) {
      const int64_t n = std::min(left, kStreamChunkFrames);
      if (!feed(zeros.data(), n, problem)) return false;
      left -= n;
    }
    pendingZeros_ = 0;
    return true;
  }

  bool feed(const float* raw, int64_t frames, std::string& problem) {
    const int64_t skipped = std::min(skip_, frames);
    skip_ -= skipped;
    raw += 2 * skipped;
    frames = std::min(frames - skipped, framesRead_ - written_);
    if (frames <= 0) return true;
    // Every sample written is finite (the host refuses an output that is
    // not), so the largest magnitude's bit pattern is that of the peak.
    const uint32_t largest = largestMagnitudeBits(raw, static_cast<size_t>(2 * frames));
    peak_ = std::max(peak_, static_cast<double>(std::bit_cast<float>(largest)));
    if (!writer_.write(raw, frames, problem)) return false;
    if (kept_ != nullptr) kept_->insert(kept_->end(), raw, raw + 2 * frames);
    written_ += frames;
    return true;
  }

  BackgroundWriter& writer_;
  std::vector<float>* kept_;
  bool decided_;
  bool ran_ = false;
  int64_t engineLatency_;
  int64_t skip_ = 0;
  int64_t pendingZeros_ = 0;
  int64_t framesRead_ = 0;
  int64_t written_ = 0;
  double peak_ = 0.0;
};

// Streams the whole input through an open stream into `writer`, a chunk at
// a time: read, one APOProcess per period (periods of sound flagged valid,
// all-zero ones silent, the last padded with zeros), write. Then zeros
// flagged valid, at least the engine's latency when the rate is processed,
// so that what the effect holds comes out. Everything runs on a thread of
// its own, the stream's real-time thread. `keptOutput` (optional) receives
// a copy of the output written.
bool streamThrough(ApoStream& stream, const ReadFn& read, int64_t framesHint, bool processedRate,
                   int64_t engineLatency, AtomicStereoWavWriter& writer, const ProgressFn& progress,
                   std::vector<float>* keptOutput, StreamOutcome& outcome, std::string& problem) {
  const int64_t period = stream.periodFrames();
  const int64_t chunkPeriods = std::max<int64_t>(1, kStreamChunkFrames / period);
  const int64_t chunkFrames = chunkPeriods * period;
  const int64_t periodsBefore = stream.periods();
  const int64_t silentBefore = stream.silentPeriods();
  // Decoding runs ahead of the stream and encoding behind it, each on a
  // thread of its own; the stream's thread only processes and aligns.
  PrefetchingReader prefetch(read, chunkFrames);
  BackgroundWriter background(
      [&writer](const float* stereo, int64_t frames, std::string& writeProblem) {
        return writer.write(stereo, frames, writeProblem);
      },
      chunkFrames);
  OutputAligner aligner(background, processedRate, engineLatency, keptOutput);
  outcome = StreamOutcome{};
  bool ok = true;

  std::thread realTimeThread([&] {
    std::vector<float> input(static_cast<size_t>(2 * chunkFrames));
    std::vector<float> raw(static_cast<size_t>(2 * chunkFrames));
    HostError error;
    double seconds = 0.0;
    // Periods [0, periods) of `input` into `raw`.
    auto processPeriods = [&](int64_t periods, PeriodMarking marking) {
      const auto start = std::chrono::steady_clock::now();
      for (int64_t p = 0; p < periods && ok; ++p) {
        const size_t at = static_cast<size_t>(2 * p * period);
        ok = stream.process(input.data() + at, raw.data() + at, marking, error);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) problem = error.message();
      return ok;
    };

    int64_t framesRead = 0;
    for (bool end = false; !end && ok;) {
      const int64_t got = prefetch.read(input.data(), chunkFrames, problem);
      if (got < 0) {
        ok = false;
        break;
      }
      end = got < chunkFrames;
      framesRead += got;
      const int64_t periods = (got + period - 1) / period;
      std::fill(input.begin() + 2 * got, input.begin() + 2 * periods * period, 0.0f);
      if (!processPeriods(periods, PeriodMarking::detectSilence)) break;
      ok = aligner.addPeriods(input.data(), raw.data(), periods, period, got, framesRead, problem);
      if (ok && progress) progress(framesRead, std::max(framesHint, framesRead));
    }
    ok = ok && aligner.endOfInput(processedRate, problem);
    const int64_t flushFrames = processedRate ? engineLatency : 0;
    std::fill(input.begin(), input.end(), 0.0f);
    for (int64_t left = (flushFrames + period - 1) / period; left > 0 && ok;) {
      const int64_t periods = std::min(left, chunkPeriods);
      if (!processPeriods(periods, PeriodMarking::alwaysValid)) break;
      ok = aligner.addPeriods(input.data(), raw.data(), periods, period, 0, framesRead, problem);
      left -= periods;
    }
    outcome.frames = framesRead;
    outcome.result.seconds = seconds;
  });
  realTimeThread.join();
  // Everything queued reaches the file before the outcome is judged.
  std::string writeProblem;
  if (!background.finish(writeProblem) && ok) {
    problem = writeProblem;
    ok = false;
  }
  outcome.result.periods = stream.periods() - periodsBefore;
  outcome.result.silentPeriods = stream.silentPeriods() - silentBefore;
  outcome.ran = aligner.ran();
  outcome.peak = aligner.peak();
  if (ok && aligner.written() != outcome.frames) {
    problem = "the stream gave " + std::to_string(aligner.written()) + " frames for " +
              std::to_string(outcome.frames) + " input frames";
    ok = false;
  }
  return ok;
}

struct Options {
  bool demo = false;
  bool inPlace = false;
  bool registerModule = false;
  UINT32 periodFrames = 0;
  std::string modulePath;
  std::string settingsStore;
  std::string tracePath;
  std::vector<std::string> paths;
};

// The trace of the run just made: an engine of the tool's own, set up from
// the store's settings as the object sets up its engine, over the same
// periods of the same input. It must give the module's output exactly,
// otherwise it would not describe what the module did and nothing is written.
bool writeTrace(const std::string& path, const StereoAudio& input, const StereoAudio& output, bool ran,
                UINT32 periodFrames, std::string& problem) {
  std::vector<TraceRow> rows;
  if (ran) {
    const ProductView view = readAsProduct();
    EngineConfig config = view.config;
    config.sampleRate = input.sampleRate;
    config.channelCount = 2;
    const TracedRun run = runTraced(config, view.loadedSet, input.samples.data(), input.frames(),
                                    static_cast<int32_t>(periodFrames));
    if (!run.processed) {
      problem = "the trace's engine refused the settings (status " + std::to_string(run.status) + ")";
      return false;
    }
    const auto differs = std::mismatch(run.output.begin(), run.output.end(), output.samples.begin(),
                                       output.samples.end(), [](float a, float b) {
                                         return std::memcmp(&a, &b, sizeof a) == 0;
                                       });
    if (run.output.size() != output.samples.size() || differs.first != run.output.end()) {
      problem = "the trace's engine did not follow the module (first difference at sample " +
                std::to_string(differs.first - run.output.begin()) + "); no trace written";
      return false;
    }
    rows = run.rows;
  }
  const std::string csv = formatTraceCsv(rows);
  return cli::writeOutput(path, std::span(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()), true,
                          problem);
}

}  // namespace

int runProcess(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto needValue = [&](std::string& value) {
      if (i + 1 >= argc) return false;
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
    } else if (arg == "--trace") {
      if (!needValue(options.tracePath) || options.tracePath.empty()) return usageError("--trace needs a FILE");
    } else if (arg == "--period-frames") {
      std::string value;
      if (!needValue(value) || !parseFrames(value, options.periodFrames)) {
        return usageError("--period-frames needs a number of frames from 1 to " +
                          std::to_string(kMaxPeriodFrames));
      }
    } else if (arg == "--") {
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
  if (!options.demo && (options.paths[0] == outPath || sameFile(options.paths[0], outPath))) {
    return usageError("OUT must not be the input file ('" + outPath + "')");
  }

  // The input: the demo signal, or the file read a chunk at a time.
  StereoAudio demo;
  StereoAudioReader reader;
  std::string problem;
  std::string source;
  ReadFn read;
  int32_t sampleRate = 0;
  int64_t framesHint = 0;
  if (options.demo) {
    demo = makeDemoSignal();
    source = "demo signal";
    sampleRate = demo.sampleRate;
    framesHint = demo.frames();
    read = [&demo, next = int64_t{0}](float* stereo, int64_t maxFrames, std::string&) mutable {
      const int64_t n = std::min(maxFrames, demo.frames() - next);
      std::copy(demo.samples.begin() + 2 * next, demo.samples.begin() + 2 * (next + n), stereo);
      next += n;
      return n;
    };
  } else {
    if (!reader.open(options.paths[0], problem)) return failure(problem);
    source = options.paths[0];
    sampleRate = reader.sampleRate();
    framesHint = reader.framesHint();
    read = [&reader](float* stereo, int64_t maxFrames, std::string& readProblem) {
      return reader.read(stereo, maxFrames, readProblem);
    };
  }
  // A trace needs the whole run: only then are the input and the output
  // kept in memory as they stream.
  const bool tracing = !options.tracePath.empty();
  StereoAudio traceInput;
  StereoAudio traceOutput;
  traceInput.sampleRate = traceOutput.sampleRate = sampleRate;
  traceInput.sourceChannels = traceOutput.sourceChannels = 2;
  if (tracing) {
    read = [source = std::move(read), &traceInput](float* stereo, int64_t maxFrames, std::string& readProblem) {
      const int64_t n = source(stereo, maxFrames, readProblem);
      if (n > 0) traceInput.samples.insert(traceInput.samples.end(), stereo, stereo + 2 * n);
      return n;
    };
  }
  const DWORD rate = static_cast<DWORD>(sampleRate);
  const bool processedRate = isSupportedSampleRate(sampleRate);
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
    const LSTATUS status = writeDefaultSettings(1);
    if (status != ERROR_SUCCESS) {
      return failure("cannot write the default settings (Win32 error " + std::to_string(status) + ")");
    }
  }
  const bool leveler = levelerSwitchedOn();

  const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
  ApoModule module;
  HostError error;
  if (!module.load(modulePath, error)) return failure(error.message());
  if ((defaultStore || options.registerModule) && !module.registerServer(kVelCvxApoClsid, error)) {
    return failure(error.message());
  }

  StreamOptions streamOptions;
  streamOptions.sampleRate = rate;
  streamOptions.periodFrames = options.periodFrames;
  streamOptions.inPlace = options.inPlace;
  ApoStream stream;
  if (!stream.open(module, kVelCvxApoClsid, streamOptions, error)) return failure(error.message());

  const bool showProgress = isatty(fileno(stderr)) != 0 && framesHint > kProgressMinSeconds * sampleRate;
  ProgressFn progress;
  if (showProgress) {
    progress = [](int64_t done, int64_t total) {
      std::fprintf(stderr, "\rprocessing: %3d%%", static_cast<int>(100 * done / std::max<int64_t>(1, total)));
      std::fflush(stderr);
    };
  }
  // The output goes to a temporary file as it comes and into place only
  // when everything succeeded.
  AtomicStereoWavWriter writer;
  if (!writer.begin(outPath, sampleRate, problem)) return failure(problem);
  // The object reports a latency of 0; the engine's is known here from the
  // tool's own constants.
  const int64_t engineLatency = kEngineLatencyFrames + (leveler ? kLevelerLatencyFrames : 0);
  StreamOutcome outcome;
  const bool streamed =
      streamThrough(stream, read, framesHint, processedRate, engineLatency, writer, progress,
                    tracing ? &traceOutput.samples : nullptr, outcome, problem);
  if (showProgress) std::fprintf(stderr, "\r                \r");
  if (!streamed) return failure(problem);
  if (!stream.close(error) || !module.checkCanUnloadNow(error) || !module.unload(error)) {
    return failure(error.message());
  }

  const bool ran = processedRate && outcome.ran;
  if (processedRate && !ran) {
    std::fprintf(stderr,
                 "cvx process: the effect passed the audio through: its settings switch it off or are "
                 "not valid (ClarivoxEnabled, AutoVolumeAdjustmentEnabled, ClarivoxData)\n");
  }
  const int64_t latency = ran ? engineLatency : 0;
  const int64_t frames = outcome.frames;
  const SignalResult& result = outcome.result;
  const double peak = outcome.peak;

  if (!writer.commit(problem)) return failure(problem);
  if (!options.tracePath.empty()) {
    if (!writeTrace(options.tracePath, traceInput, traceOutput, ran, stream.periodFrames(), problem)) {
      return failure("cannot write the trace " + options.tracePath + ": " + problem);
    }
    if (!ran) std::fprintf(stderr, "cvx process: the engine did not run; the trace has no blocks\n");
  }

  const double audioSeconds = static_cast<double>(frames) / sampleRate;
  const double factor = result.seconds > 0.0 ? audioSeconds / result.seconds : 0.0;
  std::printf("%s %lld frames (%.2f s at %u Hz, %s) in %lld periods of %u frames", ran ? "processed" : "passed through",
              static_cast<long long>(frames), audioSeconds, static_cast<unsigned>(rate), source.c_str(),
              static_cast<long long>(result.periods), static_cast<unsigned>(stream.periodFrames()));
  if (result.silentPeriods > 0) std::printf(" (%lld silent)", static_cast<long long>(result.silentPeriods));
  std::printf(", %.3f s, %.0fx real time; output peak %s\n", result.seconds, factor, formatPeak(peak).c_str());
  if (ran) {
    std::printf("latency %lld frames (%s) removed; automatic level control %s\n", static_cast<long long>(latency),
                leveler ? "engine block 1024 + leveler frame 240" : "engine block 1024", leveler ? "on" : "off");
  }
  std::printf("wrote %s (32-bit float WAV, stereo, %u Hz)\n", outPath.c_str(), static_cast<unsigned>(rate));
  return kExitOk;
}

}  // namespace velcvx::tools
