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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os_services.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "tools/host/apo_host.h"
#include "tools/audio_io/audio_file.h"
#include "tools/cli/cli_support.h"
#include "tools/files/output_file.h"
#include "settings/settings_store.h"
#include "tools/cli/commands.h"
#include "tools/host/default_settings.h"
#include "tools/audio_io/demo_signal.h"
#include "engine/processing_engine.h"
#include "tools/audio_io/pipelined_io.h"
#include "tools/cli/process_batch.h"
#include "tools/cli/product_view.h"
#include "tools/host/sample_scan.h"
#include "tools/trace/traced_engine.h"

namespace velcvx::tools {

namespace {

using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// Progress is shown only on a terminal, and only for inputs long enough to
// be worth watching.
constexpr int64_t kProgressMinSeconds = 20;

// The engine takes at most one block per call; the module passes longer
// periods through unprocessed.
constexpr UINT32 kMaxPeriodFrames = 1024;

constexpr char kUsage[] =
    "usage: cvx process [OPTIONS] IN OUT\n"
    "       cvx process [OPTIONS] --demo OUT\n"
    "       cvx process [OPTIONS] [-j N] IN... OUTDIR/\n"
    "\n"
    "Runs audio through the effect's module (velcvxapo64), loaded and driven as\n"
    "the Windows audio engine drives it: the object is created, initialised,\n"
    "locked for stereo 32-bit float at the input's rate, and given one period at\n"
    "a time. OUT is aligned with the input, of the same length and rate.\n"
    "\n"
    "  IN                 any file libsndfile reads (mono or stereo), '-' for\n"
    "                     standard input; audio at rates other than 44100 and\n"
    "                     48000 Hz passes through unchanged, as the effect does\n"
    "  OUT                the format follows the extension: .wav (32-bit float\n"
    "                     unless --bits), .flac (24-bit unless --bits 16), .ogg\n"
    "                     (Vorbis), .opus (48000 Hz, not 44100), .aiff (24-bit\n"
    "                     unless --bits or --float); '-' writes WAV to standard\n"
    "                     output\n"
    "                     (the report goes to standard error). A regular file\n"
    "                     is replaced only when the whole run succeeded; a\n"
    "                     device or FIFO is written directly\n"
    "  --bits 16|24|32    integer samples. The effect's output is exact in 16\n"
    "                     bits (its engine works on 16-bit samples), so --bits 16\n"
    "                     loses nothing of what it processed\n"
    "  --float            32-bit float samples (WAV, AIFF)\n"
    "  --channels 1|2     channels of OUT (default: those of IN; a mono IN gives\n"
    "                     a mono OUT, both channels of the effect being equal)\n"
    "  --demo             process about 5 s of a generated demo signal instead\n"
    "  --module PATH      the module to load (default: the one installed or built\n"
    "                     with cvx)\n"
    "  --settings STORE   use the registry store in the directory STORE with the\n"
    "                     settings you gave it (cvx settings --store STORE reset,\n"
    "                     cvx blob make ... --to-store); default: a store holding\n"
    "                     the module's registration and the default settings,\n"
    "                     built once in ~/.cache/velcvx (or $XDG_CACHE_HOME) and\n"
    "                     then only read: effect on, automatic level control off\n"
    "                     (the product's default configuration, as 'cvx settings\n"
    "                     reset' writes it), built-in coefficients\n"
    "  --register         register the module in STORE first (DllRegisterServer);\n"
    "                     the default store is always registered\n"
    "  --period-frames N  frames per period, 1 to 1024 (default 10 ms: 480 at\n"
    "                     48000 Hz, 441 at 44100 Hz)\n"
    "  --in-place         give the object one buffer for input and output\n"
    "  --trace FILE       write the effect's engine block by block as CSV: the\n"
    "                     automatic level control's gain and the equaliser's\n"
    "                     boost step (draw it with 'cvx plot trace FILE OUT.svg')\n"
    "  -j, --jobs N       with several inputs into a folder (an existing folder,\n"
    "                     or any path ending in '/'):\n"
    "                     N files at once (default: one per CPU), each written\n"
    "                     to OUTDIR under the input's name, as its own\n"
    "                     'cvx process IN OUTDIR/NAME' would; an input that fails\n"
    "                     is named and leaves no file, the others complete.\n"
    "                     Not with --demo or --trace; --register registers once,\n"
    "                     with the first input\n"
    "  --help             show this help\n"
    "IN, OUT and FILE must be three different files. Interrupted (SIGINT,\n"
    "SIGTERM, SIGHUP), cvx removes its temporary files and exits 130, 143, 129.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

static_assert(kMaxPeriodFrames == 1024, "the help gives the longest period");

constexpr const char* kCommand = "cvx process";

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

// The module built with this executable: beside it, where `cmake --install`
// puts it (PREFIX/lib/velcvx beside PREFIX/bin), or where the build puts it,
// each relative to the executable's folder.
std::string defaultModulePath() {
  WCHAR own[4096];
  const DWORD n = GetModuleFileNameW(nullptr, own, 4096);
  std::filesystem::path folder;
  if (n > 0 && n < 4096) {
    folder = std::filesystem::path(velcvx::platform::toUtf8(velcvx::platform::WStringView(own, n))).parent_path();
  }
  const std::filesystem::path candidates[] = {
      folder / VELCVX_MODULE_FILE_NAME,
      folder / VELCVX_MODULE_INSTALL_DIR / VELCVX_MODULE_FILE_NAME,
      folder / VELCVX_MODULE_BUILD_DIR / VELCVX_MODULE_FILE_NAME,
  };
  std::error_code ec;
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  return candidates[2].lexically_normal().string();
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

// Frames read, processed and written at a time: at most kStreamChunkFrames,
// and for an input of known length no more than an eighth of it (at least
// kShortestChunkFrames), since a short file takes less time to process than
// its chunk buffers take to set up.
constexpr int64_t kStreamChunkFrames = 65536;
constexpr int64_t kShortestChunkFrames = 4096;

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
  OutputAligner(const WriteFn& writer, bool processedRate, int64_t engineLatency,
                std::vector<float>* kept)
      : writer_(writer), kept_(kept), decided_(!processedRate), engineLatency_(engineLatency) {}

  // `periods` periods of `period` frames: their input (`real` frames of it
  // read from the source, the rest padding), their raw output and the
  // largestMagnitudeBits of each period's output.
  bool addPeriods(const float* input, const float* raw, const uint32_t* largest, int64_t periods, int64_t period,
                  int64_t real, int64_t framesRead, std::string& problem) {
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
    return feed(raw + 2 * from * period, largest + from, period, (periods - from) * period, problem);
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
    const std::vector<float> zeros(static_cast<size_t>(2 * std::min(pendingZeros_, kStreamChunkFrames)), 0.0f);
    for (int64_t left = pendingZeros_; left > 0;) {
      const int64_t n = std::min(left, kStreamChunkFrames);
      if (!feed(zeros.data(), nullptr, 1, n, problem)) return false;
      left -= n;
    }
    pendingZeros_ = 0;
    return true;
  }

  // `frames` frames of raw output from a period's start, with the
  // largestMagnitudeBits of each of their periods (nullptr: zeros).
  bool feed(const float* raw, const uint32_t* largest, int64_t period, int64_t frames, std::string& problem) {
    const int64_t skipped = std::min(skip_, frames);
    skip_ -= skipped;
    const int64_t end = skipped + std::min(frames - skipped, framesRead_ - written_);
    if (end <= skipped) return true;
    // Every sample written is finite (the host refuses an output that is
    // not), so the largest magnitude's bit pattern is that of the peak.
    // Whole periods were measured as they came; only a period cut by the
    // latency or by the end of the input is measured here, over its part.
    uint32_t peakBits = 0;
    for (int64_t p = skipped / period; largest != nullptr && p * period < end; ++p) {
      const int64_t from = std::max(skipped, p * period);
      const int64_t to = std::min(end, (p + 1) * period);
      const uint32_t bits = from == p * period && to == (p + 1) * period
                                ? largest[p]
                                : largestMagnitudeBits(raw + 2 * from, static_cast<size_t>(2 * (to - from)));
      peakBits = std::max(peakBits, bits);
    }
    peak_ = std::max(peak_, static_cast<double>(std::bit_cast<float>(peakBits)));
    raw += 2 * skipped;
    frames = end - skipped;
    if (!writer_(raw, frames, problem)) return false;
    if (kept_ != nullptr) kept_->insert(kept_->end(), raw, raw + 2 * frames);
    written_ += frames;
    return true;
  }

  const WriteFn& writer_;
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
// so that what the effect holds comes out. The periods run on a thread of
// their own, the stream's real-time thread. `keptOutput` (optional) receives
// a copy of the output written.
bool streamThrough(ApoStream& stream, const ReadFn& read, int64_t framesHint, bool processedRate,
                   int64_t engineLatency, AudioFileWriter& writer, const ProgressFn& progress,
                   std::vector<float>* keptOutput, StreamOutcome& outcome, std::string& problem) {
  const int64_t period = stream.periodFrames();
  const int64_t wantedFrames =
      framesHint > 0 ? std::clamp(framesHint / 8, kShortestChunkFrames, kStreamChunkFrames) : kStreamChunkFrames;
  const int64_t chunkPeriods = std::max<int64_t>(1, wantedFrames / period);
  const int64_t chunkFrames = chunkPeriods * period;
  const int64_t periodsBefore = stream.periods();
  const int64_t silentBefore = stream.silentPeriods();
  // With a CPU to spare, decoding runs ahead of the stream and encoding
  // behind it, each on a thread of its own, and the stream's thread only
  // processes and aligns. On one CPU those threads would only take turns
  // with it, paying for a copy of every chunk and the hand-overs: the
  // stream's thread then reads, and writes straight from its own output
  // (a fifth less time for a long file). A writer that writes from a
  // thread of its own already (float WAV through direct I/O) takes only a
  // copy on the stream's thread, as a BackgroundWriter would: one in front
  // of it only adds a copy and a thread (on two CPUs 126 ms against 123 ms
  // for a 300 s float WAV).
  const bool pipelined = usableCpus() > 1;
  std::optional<PrefetchingReader> prefetch;
  std::optional<BackgroundWriter> background;
  WriteFn sink;
  if (pipelined) prefetch.emplace(read, chunkFrames);
  if (pipelined && !writer.writesOnAThreadOfItsOwn()) {
    background.emplace(
        [&writer](const float* stereo, int64_t frames, std::string& writeProblem) {
          return writer.write(stereo, frames, writeProblem);
        },
        chunkFrames);
    sink = [&background](const float* stereo, int64_t frames, std::string& writeProblem) {
      return background->write(stereo, frames, writeProblem);
    };
  } else {
    sink = [&writer](const float* stereo, int64_t frames, std::string& writeProblem) {
      return writer.write(stereo, frames, writeProblem);
    };
  }
  OutputAligner aligner(sink, processedRate, engineLatency, keptOutput);
  outcome = StreamOutcome{};
  bool ok = true;

  std::thread realTimeThread([&] {
    std::vector<float> input(static_cast<size_t>(2 * chunkFrames));
    std::vector<float> raw(static_cast<size_t>(2 * chunkFrames));
    std::vector<uint32_t> largest(static_cast<size_t>(chunkPeriods));
    HostError error;
    double seconds = 0.0;
    // Periods [0, periods) of `from` into `raw`, measured into `largest`.
    auto processPeriods = [&](const float* from, int64_t periods, PeriodMarking marking) {
      const auto start = std::chrono::steady_clock::now();
      for (int64_t p = 0; p < periods && ok; ++p) {
        const size_t at = static_cast<size_t>(2 * p * period);
        ok = stream.process(from + at, raw.data() + at, marking, error, nullptr, &largest[static_cast<size_t>(p)]);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) problem = error.message();
      return ok;
    };

    int64_t framesRead = 0;
    for (bool end = false; !end && ok;) {
      // The reader's chunk itself (room for chunkFrames frames), no copy.
      float* chunk = input.data();
      const int64_t got = pipelined ? prefetch->next(chunk, problem) : read(chunk, chunkFrames, problem);
      if (got < 0) {
        ok = false;
        break;
      }
      end = got < chunkFrames;
      framesRead += got;
      const int64_t periods = (got + period - 1) / period;
      std::fill(chunk + 2 * got, chunk + 2 * periods * period, 0.0f);
      if (!processPeriods(chunk, periods, PeriodMarking::detectSilence)) break;
      ok = aligner.addPeriods(chunk, raw.data(), largest.data(), periods, period, got, framesRead, problem);
      if (ok && progress) progress(framesRead, std::max(framesHint, framesRead));
    }
    ok = ok && aligner.endOfInput(processedRate, problem);
    const int64_t flushFrames = processedRate ? engineLatency : 0;
    std::fill(input.begin(), input.end(), 0.0f);
    for (int64_t left = (flushFrames + period - 1) / period; left > 0 && ok;) {
      const int64_t periods = std::min(left, chunkPeriods);
      if (!processPeriods(input.data(), periods, PeriodMarking::alwaysValid)) break;
      ok = aligner.addPeriods(input.data(), raw.data(), largest.data(), periods, period, 0, framesRead, problem);
      left -= periods;
    }
    outcome.frames = framesRead;
    outcome.result.seconds = seconds;
  });
  realTimeThread.join();
  // Everything queued reaches the file before the outcome is judged.
  std::string writeProblem;
  if (background && !background->finish(writeProblem) && ok) {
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
  bool floatSamples = false;
  UINT32 periodFrames = 0;
  int bits = 0;
  int channels = 0;  // 0: those of the input
  int jobs = 0;      // several inputs at once (0: one per CPU)
  std::string modulePath;
  std::string settingsStore;
  std::string tracePath;
  std::vector<std::string> paths;
};

// The trace of the run just made: an engine of the tool's own, set up from
// the store's settings as the object sets up its engine, over the same
// periods of the same input. It must give the module's output exactly,
// otherwise it would not describe what the module did and nothing is written.
bool makeTrace(const StereoAudio& input, const StereoAudio& output, bool ran, UINT32 periodFrames,
               std::string& csv, std::string& problem) {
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
  csv = formatTraceCsv(rows);
  return true;
}

// Why the effect passed audio through at a rate it processes: the values of
// the store it refused, as the product reads them.
std::string passThroughReason() {
  const ProductView product = readAsProduct();
  struct Value {
    const WCHAR* name;
    const char* text;
    bool accepted;
  };
  const Value values[] = {
      {kValueClarivoxEnabled, "ClarivoxEnabled", product.enabledSwitchAccepted},
      {kValueAutoVolume, "AutoVolumeAdjustmentEnabled", product.autoVolumeAccepted},
      {kValueClarivoxData, "ClarivoxData", product.blobAccepted},
  };
  std::string reason;
  for (const Value& v : values) {
    if (v.accepted) continue;
    const cli::StoredValue stored = cli::readSetting(v.name);
    std::string what;
    if (stored.status == ERROR_FILE_NOT_FOUND) {
      what = "is missing";
    } else if (!stored.present()) {
      what = "cannot be read: " + cli::describeStatus(stored.status);
    } else if (v.name == kValueClarivoxData) {
      what = std::string("is refused: ") + describeBlobError(productBlobVerdict(stored.data));
      if (stored.type != REG_BINARY) what = "is not REG_BINARY";
    } else if (stored.type != REG_DWORD || stored.data.size() != 4) {
      what = "is not a REG_DWORD";
    } else {
      uint32_t word = 0;
      std::memcpy(&word, stored.data.data(), 4);
      what = "is " + std::to_string(word) +
             (v.name == kValueClarivoxEnabled ? " (the effect is switched off; 1 switches it on)" : " (0 or 1 expected)");
    }
    reason += std::string(reason.empty() ? "" : "; ") + v.text + " " + what;
  }
  return reason.empty() ? "the store's settings switch it off" : reason;
}

bool parseWhole(const std::string& text, long low, long high, long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

// The batch form: the paths but the last are inputs, the last the folder;
// every run gets the options given here.
int runBatch(const Options& options, const cli::OptionParser& parser) {
  if (!options.tracePath.empty()) return parser.usageError("--trace takes one input, not several");
  if (options.bits != 0 && options.floatSamples) return parser.usageError("--bits and --float exclude each other");
  BatchRequest request;
  request.inputs.assign(options.paths.begin(), options.paths.end() - 1);
  request.folder = options.paths.back();
  request.jobs = options.jobs;
  request.registerFirst = options.registerModule;
  std::vector<std::string>& o = request.options;
  if (options.inPlace) o.push_back("--in-place");
  if (options.floatSamples) o.push_back("--float");
  if (!options.modulePath.empty()) o.insert(o.end(), {"--module", options.modulePath});
  if (!options.settingsStore.empty()) o.insert(o.end(), {"--settings", options.settingsStore});
  if (options.periodFrames != 0) o.insert(o.end(), {"--period-frames", std::to_string(options.periodFrames)});
  if (options.bits != 0) o.insert(o.end(), {"--bits", std::to_string(options.bits)});
  if (options.channels != 0) o.insert(o.end(), {"--channels", std::to_string(options.channels)});
  return runProcessBatch(request);
}

}  // namespace

int runProcess(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  Options options;
  cli::OptionParser parser(kCommand, kUsage);
  parser.flag("--demo", options.demo)
      .flag("--in-place", options.inPlace)
      .flag("--register", options.registerModule)
      .flag("--float", options.floatSamples)
      .value("--module", "a PATH", options.modulePath)
      .value("--settings", "a STORE directory", options.settingsStore)
      .value("--trace", "a FILE", options.tracePath)
      .value("--period-frames", "a number of frames from 1 to " + std::to_string(kMaxPeriodFrames),
             [&](const std::string& v) { return parseFrames(v, options.periodFrames); })
      .value("--bits", "16, 24 or 32",
             [&](const std::string& v) {
               long bits = 0;
               if (!parseWhole(v, 16, 32, bits) || (bits != 16 && bits != 24 && bits != 32)) return false;
               options.bits = static_cast<int>(bits);
               return true;
             })
      .value("--channels", "1 or 2", [&](const std::string& v) {
        long channels = 0;
        if (!parseWhole(v, 1, 2, channels)) return false;
        options.channels = static_cast<int>(channels);
        return true;
      });
  const auto jobs = [&](const std::string& v) {
    long n = 0;
    if (!parseWhole(v, 1, 1024, n)) return false;
    options.jobs = static_cast<int>(n);
    return true;
  };
  parser.value("-j", "a number of files at once, 1 to 1024", jobs)
      .value("--jobs", "a number of files at once, 1 to 1024", jobs);
  if (const std::optional<int> done = parser.parse(argc, argv, options.paths)) return *done;
  if (!options.demo && isBatchForm(options.paths, options.jobs != 0)) return runBatch(options, parser);
  const size_t wanted = options.demo ? 1 : 2;
  if (options.paths.size() != wanted) {
    return parser.usageError(options.demo ? "--demo takes exactly one path, OUT"
                                              : "expected IN and OUT (or several INs and a folder, OUTDIR/)");
  }
  if (options.bits != 0 && options.floatSamples) return parser.usageError("--bits and --float exclude each other");
  const std::string& outPath = options.paths.back();
  const bool toStandardOutput = outPath == "-";
  if (toStandardOutput && isatty(STDOUT_FILENO) != 0) {
    return parser.usageError("refusing to write audio to a terminal (redirect standard output, or name a file)");
  }
  // IN, OUT and the trace: three different files, or nothing is touched.
  {
    struct Named {
      const char* role;
      std::string path;
      bool output;
    };
    std::vector<Named> named;
    if (!options.demo) named.push_back({"IN", options.paths[0], false});
    named.push_back({"OUT", outPath, true});
    if (!options.tracePath.empty()) named.push_back({"the trace", options.tracePath, true});
    for (size_t a = 0; a < named.size(); ++a) {
      for (size_t b = a + 1; b < named.size(); ++b) {
        if (files::sameFile(files::identityOf(named[a].path, named[a].output),
                            files::identityOf(named[b].path, named[b].output))) {
          return parser.usageError(std::string(named[a].role) + " and " + named[b].role +
                                   " are the same file ('" + named[b].path +
                                   "'); IN, OUT and the trace must be three different files");
        }
      }
    }
  }
  const SampleEncoding encoding{options.bits, options.floatSamples};
  OutputFormat format;
  std::string problem;
  if (!outputFormatFor(outPath, encoding, 2, format, problem)) return parser.usageError(problem);
  // The report goes where neither the audio nor the trace does.
  std::FILE* report = toStandardOutput || options.tracePath == "-" ? stderr : stdout;
  files::removeTemporariesOnSignals();

  // The input: the demo signal, or the file read a chunk at a time.
  StereoAudio demo;
  StereoAudioReader reader;
  std::string source;
  ReadFn read;
  int32_t sampleRate = 0;
  int32_t inputChannels = 2;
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
    source = options.paths[0] == "-" ? "standard input" : options.paths[0];
    sampleRate = reader.sampleRate();
    inputChannels = reader.sourceChannels();
    framesHint = reader.framesHint();
    read = [&reader](float* stereo, int64_t maxFrames, std::string& readProblem) {
      return reader.read(stereo, maxFrames, readProblem);
    };
  }
  if (options.channels == 1 && inputChannels == 2) {
    return parser.usageError("--channels 1 needs a mono IN (a stereo IN gives a stereo OUT)");
  }
  format.channels = options.channels != 0 ? options.channels : inputChannels;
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
  const bool processedRate = ProcessingEngine::isSupportedSampleRate(sampleRate);
  if (!processedRate) {
    std::fprintf(stderr,
                 "cvx process: %u Hz is not a rate the effect processes (44100 or 48000 Hz); "
                 "it passes the audio through unchanged\n",
                 static_cast<unsigned>(rate));
  }

  // Every output is prepared before anything runs: a trace that cannot be
  // written stops the run before any file changes.
  files::OutputFile traceFile;
  if (tracing && !traceFile.open(options.tracePath, true, problem)) {
    return failure("cannot write the trace '" + options.tracePath + "': " + problem);
  }

  // The store comes first and goes last: the module reads it while loaded.
  // The default one is built once and then only read (registered already).
  const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
  ScopedRegistryStore store;
  const bool defaultStore = options.settingsStore.empty();
  if (!(defaultStore ? store.useDefault(modulePath, problem) : store.useExisting(options.settingsStore, problem))) {
    return failure(problem);
  }
  // An interrupted run removes a temporary store too (its own destructor
  // does on every other way out); the default store in the cache stays.
  struct StoreOnSignal {
    int token = -1;
    ~StoreOnSignal() {
      if (token >= 0) files::keepOnSignal(token);
    }
  } storeOnSignal;
  if (!store.temporaryBase().empty()) storeOnSignal.token = files::removeOnSignal(store.temporaryBase());
  const bool leveler = levelerSwitchedOn();

  ApoModule module;
  HostError error;
  if (!module.load(modulePath, error)) return failure(error.message());
  if (!defaultStore && options.registerModule && !module.registerServer(kVelCvxApoClsid, error)) {
    return failure(error.message());
  }

  StreamOptions streamOptions;
  streamOptions.sampleRate = rate;
  streamOptions.periodFrames = options.periodFrames;
  streamOptions.inPlace = options.inPlace;
  ApoStream stream;
  if (!stream.open(module, kVelCvxApoClsid, streamOptions, error)) return failure(error.message());

  const bool showProgress = isatty(STDERR_FILENO) != 0 && framesHint > kProgressMinSeconds * sampleRate;
  ProgressFn progress;
  if (showProgress) {
    progress = [started, sampleRate](int64_t done, int64_t total) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double speed = seconds > 0.0 ? static_cast<double>(done) / sampleRate / seconds : 0.0;
      std::fprintf(stderr, "\rprocessing: %3d%%  %.0fx real time ",
                   static_cast<int>(100 * done / std::max<int64_t>(1, total)), speed);
      std::fflush(stderr);
    };
  }
  // The output goes to a temporary file as it comes and into place only
  // when everything succeeded.
  AudioFileWriter writer;
  if (!writer.begin(outPath, sampleRate, format, framesHint, problem)) return failure(problem);
  // The object reports a latency of 0; the engine's is asked of the engine.
  const int64_t engineLatency = effectLatencyFrames(leveler);
  StreamOutcome outcome;
  const bool streamed =
      streamThrough(stream, read, framesHint, processedRate, engineLatency, writer, progress,
                    tracing ? &traceOutput.samples : nullptr, outcome, problem);
  if (showProgress) std::fprintf(stderr, "\r                                   \r");
  if (!streamed) return failure(problem);
  if (!stream.close(error) || !module.checkCanUnloadNow(error) || !module.unload(error)) {
    return failure(error.message());
  }

  const bool ran = processedRate && outcome.ran;
  if (processedRate && !ran) {
    std::fprintf(stderr, "cvx process: the effect passed the audio through: %s\n", passThroughReason().c_str());
  }
  const int64_t latency = ran ? engineLatency : 0;
  const int64_t frames = outcome.frames;
  const SignalResult& result = outcome.result;
  const double peak = outcome.peak;
  if (!options.demo && reader.framesPromised() > frames) {
    std::fprintf(stderr,
                 "cvx process: warning: '%s' is cut short: its header promises %lld frames, it holds "
                 "%lld; processed those %lld\n",
                 source.c_str(), static_cast<long long>(reader.framesPromised()), static_cast<long long>(frames),
                 static_cast<long long>(frames));
  }

  // Everything is made before anything is put in place.
  if (!writer.finish(problem)) return failure(problem);
  if (tracing) {
    std::string csv;
    if (!makeTrace(traceInput, traceOutput, ran, stream.periodFrames(), csv, problem)) {
      return failure("cannot write the trace '" + options.tracePath + "': " + problem);
    }
    if (!platform::writeAll(traceFile.fd(), std::span(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()))) {
      return failure("cannot write the trace '" + options.tracePath + "': " + std::strerror(errno));
    }
  }
  if (!writer.commit(problem)) return failure(problem);
  if (tracing) {
    if (!traceFile.commit(problem)) return failure("cannot write the trace '" + options.tracePath + "': " + problem);
    if (!ran) std::fprintf(stderr, "cvx process: the engine did not run; the trace has no blocks\n");
  }

  // The real-time factor of the whole run: reading, the module, writing.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double audioSeconds = static_cast<double>(frames) / sampleRate;
  const double factor = seconds > 0.0 ? audioSeconds / seconds : 0.0;
  std::fprintf(report, "%s %lld frames (%.2f s at %u Hz, %s) in %lld periods of %u frames",
               ran ? "processed" : "passed through", static_cast<long long>(frames), audioSeconds,
               static_cast<unsigned>(rate), source.c_str(), static_cast<long long>(result.periods),
               static_cast<unsigned>(stream.periodFrames()));
  if (result.silentPeriods > 0) std::fprintf(report, " (%lld silent)", static_cast<long long>(result.silentPeriods));
  std::fprintf(report, ", %.3f s in all (%.3f s in the module), %.0fx real time; output peak %s\n", seconds,
               result.seconds, factor, formatPeak(peak).c_str());
  if (ran) {
    std::fprintf(report, "latency %lld frames (%s) removed; automatic level control %s\n",
                 static_cast<long long>(latency),
                 leveler ? "engine block 1024 + leveler frame 240" : "engine block 1024", leveler ? "on" : "off");
  }
  std::fprintf(report, "wrote %s (%s, %u Hz)\n", toStandardOutput ? "standard output" : outPath.c_str(),
               format.describe().c_str(), static_cast<unsigned>(rate));
  return kExitOk;
}

}  // namespace velcvx::tools
