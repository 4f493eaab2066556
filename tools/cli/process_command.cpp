// cvx process: runs an audio file (or a generated demo signal) through the
// effect's module, loaded and driven the way the Windows audio engine drives
// it (see tools/host/apo_host.h), and writes the result as a 32-bit float WAV file
// aligned with the input.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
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
#include "toolkit/cli_support.h"
#include "toolkit/output_file.h"
#include "settings/settings_store.h"
#include "tools/cli/commands.h"
#include "tools/host/default_settings.h"
#include "tools/host/module_search.h"
#include "tools/audio_io/demo_signal.h"
#include "engine/processing_engine.h"
#include "tools/audio_io/pipelined_io.h"
#include "tools/cli/process_batch.h"
#include "toolkit/product_view.h"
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
constexpr UINT32 kMaxPeriodFrames = static_cast<UINT32>(kMaxFramesPerBuffer);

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
    "                     unless --bits or --float); a file with another\n"
    "                     extension or none is refused; '-' (standard output),\n"
    "                     a device or a FIFO get WAV\n"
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
    "                     cvx blob make ... --to-store); default: the store that\n"
    "                     'cvx settings' shows and changes ($VELCVX_REGISTRY_ROOT,\n"
    "                     or $XDG_DATA_HOME/velcvx/registry, or\n"
    "                     ~/.local/share/velcvx/registry), only read and taken\n"
    "                     as the effect installed takes it (as 'cvx settings\n"
    "                     show' judges it); where it holds no settings, the\n"
    "                     built-in defaults: effect on, automatic level control\n"
    "                     off (the product's default configuration, as 'cvx\n"
    "                     settings reset' writes it), built-in coefficients\n"
    "  --register         also write the module's COM registration into STORE\n"
    "                     (DllRegisterServer), as an installation does; processing\n"
    "                     does not need it\n"
    "  --period-frames N  frames per period, 1 to 1024 (default 10 ms: 480 at\n"
    "                     48000 Hz, 441 at 44100 Hz; 1024 from 102400 Hz on)\n"
    "                     IN's rate may be up to 536870911 Hz (a stream's\n"
    "                     bytes per second are 32 bits)\n"
    "  --in-place         give the object one buffer for input and output\n"
    "  --trace FILE       write the effect's engine block by block as CSV: the\n"
    "                     automatic level control's gain and the equaliser's\n"
    "                     boost step (draw it with 'cvx plot trace FILE OUT.svg');\n"
    "                     FILE is named .csv; an existing one is replaced only\n"
    "                     with --force. Settings changed during the run are\n"
    "                     followed from the period the effect took them at; when\n"
    "                     the trace cannot follow the effect, OUT is still\n"
    "                     written and FILE is left as it was, with a warning\n"
    "                     saying why\n"
    "  --force            replace an existing trace FILE (OUT, the audio asked\n"
    "                     for, is always replaced once the run succeeded)\n"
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

static_assert(kMaxPeriodFrames == 1024 && kLongestPeriodFrames == kMaxPeriodFrames,
              "the help gives the longest period");
static_assert(kHighestStreamRate == 536870911, "the help gives the highest rate");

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
ModuleSearch findOwnModule() {
  WCHAR own[4096];
  const DWORD n = GetModuleFileNameW(nullptr, own, 4096);
  std::filesystem::path folder;
  if (n > 0 && n < 4096) {
    folder = std::filesystem::path(velcvx::platform::toUtf8(velcvx::platform::WStringView(own, n))).parent_path();
  }
  return findModule(folder, VELCVX_MODULE_FILE_NAME, VELCVX_MODULE_INSTALL_DIR, VELCVX_MODULE_BUILD_DIR);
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

// The chunk of a stream, in whole periods of `period` frames: about an
// eighth of an input of known length, within [kShortestChunkFrames,
// kStreamChunkFrames], and at least one period.
int64_t chunkPeriodsFor(int64_t framesHint, int64_t period) {
  const int64_t wantedFrames =
      framesHint > 0 ? std::clamp(framesHint / 8, kShortestChunkFrames, kStreamChunkFrames) : kStreamChunkFrames;
  return std::max<int64_t>(1, wantedFrames / period);
}

// Where a stream's chunks come from and go to. With a CPU to spare,
// decoding runs ahead of the stream and encoding behind it, each on a thread
// of its own, and the stream's thread only processes and aligns. On one CPU
// those threads would only take turns with it, paying for a copy of every
// chunk and the hand-overs: the stream's thread then reads, and writes
// straight from its own output (a fifth less time for a long file). A
// writer that writes from a thread of its own already (float WAV through
// direct I/O) takes only a copy on the stream's thread, as a
// BackgroundWriter would: one in front of it only adds a copy and a thread
// (on two CPUs 126 ms against 123 ms for a 300 s float WAV).
struct StreamPipeline {
  StreamPipeline(const ReadFn& read, AudioFileWriter& writer, int64_t chunkFrames)
      : read_(read), chunkFrames_(chunkFrames) {
    const bool pipelined = usableCpus() > 1;
    if (pipelined) prefetch_.emplace(read, chunkFrames);
    if (pipelined && !writer.writesOnAThreadOfItsOwn()) {
      background_.emplace(
          [&writer](const float* stereo, int64_t frames, std::string& writeProblem) {
            return writer.write(stereo, frames, writeProblem);
          },
          chunkFrames);
      sink = [this](const float* stereo, int64_t frames, std::string& writeProblem) {
        return background_->write(stereo, frames, writeProblem);
      };
    } else {
      sink = [&writer](const float* stereo, int64_t frames, std::string& writeProblem) {
        return writer.write(stereo, frames, writeProblem);
      };
    }
  }
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // The next chunk: `chunk` (room for chunkFrames frames) is filled, or
  // pointed at the prefetcher's own chunk with no copy. Frames read; fewer
  // than chunkFrames at the end, negative on a failure.
  int64_t next(float*& chunk, std::string& problem) {
    return prefetch_ ? prefetch_->next(chunk, problem) : read_(chunk, chunkFrames_, problem);
  }

  // Everything queued reaches the file; false (with `problem`) when a write
  // failed.
  bool finish(std::string& problem) { return !background_ || background_->finish(problem); }

  WriteFn sink;  // where the aligned output goes

 private:
  const ReadFn& read_;
  int64_t chunkFrames_;
  std::optional<PrefetchingReader> prefetch_;
  std::optional<BackgroundWriter> background_;
};

// Called between batches of periods with the count of periods given so far:
// on the stream's thread, but never within an APOProcess (a trace looks at
// the store there).
using BatchHook = std::function<void(int64_t periods)>;

// The stream's real-time side: one APOProcess per period of a chunk of
// `chunkPeriods` periods, the raw output and each period's largest magnitude
// kept for the aligner. Made on the real-time thread, which then owns its
// buffers.
class PeriodRunner {
 public:
  // `beforeBatch` (optional) is called before each batch of periods with
  // the count of periods given so far.
  PeriodRunner(ApoStream& stream, int64_t chunkPeriods, const BatchHook& beforeBatch)
      : stream_(stream),
        beforeBatch_(beforeBatch),
        period_(stream.periodFrames()),
        input_(static_cast<size_t>(2 * chunkPeriods * period_)),
        raw_(input_.size()),
        largest_(static_cast<size_t>(chunkPeriods)) {}

  // Periods [0, periods) of `from` into raw(), measured into largest();
  // false (with `problem`) at the first the stream refuses.
  bool process(const float* from, int64_t periods, PeriodMarking marking, std::string& problem) {
    if (beforeBatch_) beforeBatch_(stream_.periods());
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int64_t p = 0; p < periods && ok; ++p) {
      const size_t at = static_cast<size_t>(2 * p * period_);
      ok = stream_.process(from + at, raw_.data() + at, marking, error_, nullptr, &largest_[static_cast<size_t>(p)]);
    }
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) problem = error_.message();
    return ok;
  }

  float* input() { return input_.data(); }
  void clearInput() { std::fill(input_.begin(), input_.end(), 0.0f); }
  const float* raw() const { return raw_.data(); }
  const uint32_t* largest() const { return largest_.data(); }
  double seconds() const { return seconds_; }

 private:
  ApoStream& stream_;
  const BatchHook& beforeBatch_;
  int64_t period_;
  std::vector<float> input_;
  std::vector<float> raw_;
  std::vector<uint32_t> largest_;
  HostError error_;
  double seconds_ = 0.0;
};

// The input, a chunk at a time: read, its periods run (periods of sound
// flagged valid, all-zero ones silent, the last padded with zeros) and
// handed to the aligner. False (with `problem`) on a failure.
bool streamInput(PeriodRunner& runner, StreamPipeline& pipeline, int64_t chunkFrames, int64_t period,
                 int64_t framesHint, OutputAligner& aligner, const ProgressFn& progress, int64_t& framesRead,
                 std::string& problem) {
  for (bool end = false; !end;) {
    float* chunk = runner.input();
    const int64_t got = pipeline.next(chunk, problem);
    if (got < 0) return false;
    end = got < chunkFrames;
    framesRead += got;
    const int64_t periods = (got + period - 1) / period;
    std::fill(chunk + 2 * got, chunk + 2 * periods * period, 0.0f);
    if (!runner.process(chunk, periods, PeriodMarking::detectSilence, problem)) return false;
    if (!aligner.addPeriods(chunk, runner.raw(), runner.largest(), periods, period, got, framesRead, problem)) {
      return false;
    }
    if (progress) progress(framesRead, std::max(framesHint, framesRead));
  }
  return true;
}

// After the input: zeros flagged valid, `flushFrames` of them rounded up to
// whole periods, so that what the effect holds comes out.
bool flushStream(PeriodRunner& runner, int64_t flushFrames, int64_t period, int64_t chunkPeriods,
                 int64_t framesRead, OutputAligner& aligner, std::string& problem) {
  runner.clearInput();
  for (int64_t left = (flushFrames + period - 1) / period; left > 0;) {
    const int64_t periods = std::min(left, chunkPeriods);
    if (!runner.process(runner.input(), periods, PeriodMarking::alwaysValid, problem)) return false;
    if (!aligner.addPeriods(runner.input(), runner.raw(), runner.largest(), periods, period, 0, framesRead,
                            problem)) {
      return false;
    }
    left -= periods;
  }
  return true;
}

// Streams the whole input through an open stream into `writer`: the input
// a chunk at a time, then at least the engine's latency of zeros when the
// rate is processed. The periods run on a thread of their own, the stream's
// real-time thread. `keptOutput` (optional) receives a copy of the output
// written; `beforeBatch` (optional) is called on that thread before each
// batch of periods.
bool streamThrough(ApoStream& stream, const ReadFn& read, int64_t framesHint, bool processedRate,
                   int64_t engineLatency, AudioFileWriter& writer, const ProgressFn& progress,
                   std::vector<float>* keptOutput, const BatchHook& beforeBatch, StreamOutcome& outcome,
                   std::string& problem) {
  const int64_t period = stream.periodFrames();
  const int64_t chunkPeriods = chunkPeriodsFor(framesHint, period);
  const int64_t chunkFrames = chunkPeriods * period;
  const int64_t periodsBefore = stream.periods();
  const int64_t silentBefore = stream.silentPeriods();
  StreamPipeline pipeline(read, writer, chunkFrames);
  OutputAligner aligner(pipeline.sink, processedRate, engineLatency, keptOutput);
  outcome = StreamOutcome{};
  bool ok = true;

  std::thread realTimeThread([&] {
    PeriodRunner runner(stream, chunkPeriods, beforeBatch);
    int64_t framesRead = 0;
    ok = streamInput(runner, pipeline, chunkFrames, period, framesHint, aligner, progress, framesRead, problem) &&
         aligner.endOfInput(processedRate, problem) &&
         flushStream(runner, processedRate ? engineLatency : 0, period, chunkPeriods, framesRead, aligner,
                     problem);
    outcome.frames = framesRead;
    outcome.result.seconds = runner.seconds();
  });
  realTimeThread.join();
  // Everything queued reaches the file before the outcome is judged.
  std::string writeProblem;
  if (!pipeline.finish(writeProblem) && ok) {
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
  bool force = false;  // an existing trace FILE may be replaced
  UINT32 periodFrames = 0;
  int bits = 0;
  int channels = 0;  // 0: those of the input
  int jobs = 0;      // several inputs at once (0: one per CPU)
  std::string modulePath;
  std::string settingsStore;
  std::string tracePath;
  std::vector<std::string> paths;
};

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

// The command line into `options`; a value when the command is done (help,
// or a usage error with its exit status).
std::optional<int> parseOptions(int argc, char** argv, cli::OptionParser& parser, Options& options) {
  parser.flag("--demo", options.demo)
      .flag("--in-place", options.inPlace)
      .flag("--register", options.registerModule)
      .flag("--float", options.floatSamples)
      .flag("--force", options.force)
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
  if (const std::optional<int> done = parser.parse(argc, argv, options.paths)) return done;
  if (options.registerModule && options.settingsStore.empty()) {
    // The default store is the user's and is only read.
    return parser.usageError("--register belongs to --settings STORE");
  }
  if (!options.demo && isBatchForm(options.paths, options.jobs != 0)) return runBatch(options, parser);
  const size_t wanted = options.demo ? 1 : 2;
  if (options.paths.size() != wanted) {
    return parser.usageError(options.demo ? "--demo takes exactly one path, OUT"
                                              : "expected IN and OUT (or several INs and a folder, OUTDIR/)");
  }
  if (options.bits != 0 && options.floatSamples) return parser.usageError("--bits and --float exclude each other");
  if (options.paths.back() == "-" && isatty(STDOUT_FILENO) != 0) {
    return parser.usageError("refusing to write audio to a terminal (redirect standard output, or name a file)");
  }
  return std::nullopt;
}

// IN, OUT and the trace: three different files, or nothing is touched. A
// usage error when two of them are one file.
std::optional<int> checkDistinctFiles(const Options& options, cli::OptionParser& parser) {
  struct Named {
    const char* role;
    std::string path;
    bool output;
  };
  std::vector<Named> named;
  if (!options.demo) named.push_back({"IN", options.paths[0], false});
  named.push_back({"OUT", options.paths.back(), true});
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
  return std::nullopt;
}

// The trace is CSV: a file named for another format (a .wav that would hold
// CSV) is refused; standard output, a device or a FIFO has no name to go by,
// and what cannot be an output at all is refused when it is opened.
std::optional<int> checkTraceName(const Options& options, cli::OptionParser& parser) {
  if (options.tracePath.empty()) return std::nullopt;
  const files::OutputKind kind = files::outputKindOf(options.tracePath);
  if (kind != files::OutputKind::missing && kind != files::OutputKind::regular) return std::nullopt;
  std::string extension = std::filesystem::path(options.tracePath).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".csv") return std::nullopt;
  return parser.usageError("cannot write the trace '" + options.tracePath +
                           "': a trace is CSV; name it with .csv");
}

// The input: the demo signal, or the file read a chunk at a time. `read`
// refers to the members beside it, so an Input stays where it was made.
struct Input {
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  StereoAudio demo;
  StereoAudioReader reader;
  std::string source;  // as the report names it
  ReadFn read;
  int32_t sampleRate = 0;
  int32_t channels = 2;
  int64_t framesHint = 0;
};

bool openInput(const Options& options, Input& input, std::string& problem) {
  if (options.demo) {
    input.demo = makeDemoSignal();
    input.source = "demo signal";
    input.sampleRate = input.demo.sampleRate;
    input.framesHint = input.demo.frames();
    input.read = [&demo = input.demo, next = int64_t{0}](float* stereo, int64_t maxFrames, std::string&) mutable {
      const int64_t n = std::min(maxFrames, demo.frames() - next);
      std::copy(demo.samples.begin() + 2 * next, demo.samples.begin() + 2 * (next + n), stereo);
      next += n;
      return n;
    };
    return true;
  }
  if (!input.reader.open(options.paths[0], problem)) return false;
  input.source = options.paths[0] == "-" ? "standard input" : options.paths[0];
  input.sampleRate = input.reader.sampleRate();
  input.channels = input.reader.sourceChannels();
  input.framesHint = input.reader.framesHint();
  input.read = [&reader = input.reader](float* stereo, int64_t maxFrames, std::string& readProblem) {
    return reader.read(stereo, maxFrames, readProblem);
  };
  return true;
}

// The three values the effect's settings readers take, as stored.
std::vector<cli::StoredValue> processingValues() {
  return {cli::readSetting(kValueClarivoxEnabled), cli::readSetting(kValueAutoVolume),
          cli::readSetting(kValueClarivoxData)};
}

bool sameValues(const std::vector<cli::StoredValue>& a, const std::vector<cli::StoredValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const cli::StoredValue& x, const cli::StoredValue& y) {
    return x.status == y.status && x.type == y.type && x.data == y.data;
  });
}

// What the effect makes of the store now, for a stream at `rate`.
TracedSettings currentTracedSettings(int32_t rate) {
  const ProductView view = readAsProduct();
  TracedSettings settings;
  settings.effectEnabled = view.effectEnabled;
  settings.blobAccepted = view.blobAccepted;
  settings.config = view.config;
  settings.config.sampleRate = rate;
  settings.config.channelCount = 2;
  settings.loadedSet = view.loadedSet;
  return settings;
}

// A trace needs the whole run: the input and the output are kept in memory
// as they stream, the input by wrapping the input's reads. The settings are
// read as the effect reads them when its stream opens, and the store is
// looked at again before each batch of periods and once after the last, so
// that every state the effect may have taken during the run is known with
// the first period it may have taken it at.
struct TraceCapture {
  StereoAudio input;
  StereoAudio output;
  TracedSettings initial;
  std::vector<SettingsSeen> seen;

  void keepInputOf(Input& source) {
    source.read = [read = std::move(source.read), this](float* stereo, int64_t maxFrames, std::string& readProblem) {
      const int64_t n = read(stereo, maxFrames, readProblem);
      if (n > 0) input.samples.insert(input.samples.end(), stereo, stereo + 2 * n);
      return n;
    };
  }

  // Just before the stream opens, over the store in use.
  void readInitialSettings(int32_t rate) {
    rate_ = rate;
    values_ = processingValues();
    initial = currentTracedSettings(rate);
  }

  // Between batches of periods (the stream's thread) and after the last:
  // `periods` periods given so far.
  void look(int64_t periods) {
    std::vector<cli::StoredValue> now = processingValues();
    if (!sameValues(now, values_)) {
      values_ = std::move(now);
      seen.push_back({lastLook_, currentTracedSettings(rate_)});
    }
    lastLook_ = periods;
  }

 private:
  int32_t rate_ = 0;
  std::vector<cli::StoredValue> values_;
  int64_t lastLook_ = 0;
};

// The trace of the run just made: an engine of the tool's own, set up from
// the store's settings as the object sets up its engine, over the same
// periods of the same input, taking each change of the settings seen during
// the run at the period the module's output shows the module took it. It
// must give the module's output exactly, otherwise it would not describe
// what the module did: then no trace is made and `problem` says why.
bool makeTrace(const TraceCapture& trace, bool ran, UINT32 periodFrames, std::string& csv, std::string& problem) {
  const StereoAudio& input = trace.input;
  const StereoAudio& output = trace.output;
  std::vector<TraceRow> rows;
  if (ran) {
    const auto period = static_cast<int32_t>(periodFrames);
    std::vector<SettingsTaken> taken;
    if (output.samples.size() == input.samples.size() && !trace.seen.empty() &&
        !placeSettingsChanges(trace.initial, trace.seen, input.samples.data(), input.frames(), period,
                              output.samples.data(), taken, problem)) {
      problem = "the settings changed during the run and the trace's engine could not follow the module: " +
                problem;
      return false;
    }
    const TracedRun run = runTraced(trace.initial, taken, input.samples.data(), input.frames(), period);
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
                std::to_string(differs.first - run.output.begin()) + ")";
      return false;
    }
    rows = run.rows;
  }
  csv = formatTraceCsv(rows);
  return true;
}

// The effect as the audio engine holds it: the store comes first and goes
// last (the module reads it while loaded), then the module and its stream.
struct Effect {
  Effect() = default;
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  // An interrupted run removes a temporary store too (its own destructor
  // does on every other way out); the default store in the cache stays.
  struct StoreOnSignal {
    int token = -1;
    ~StoreOnSignal() {
      if (token >= 0) files::keepOnSignal(token);
    }
  };

  ScopedRegistryStore store;
  StoreOnSignal storeOnSignal;
  bool leveler = false;  // the store switches the automatic level control on
  ApoModule module;
  ApoStream stream;
};

// Opens the store (by default the user's, only read, or the built-in
// defaults where it holds none: ScopedRegistryStore::useDefault), loads the
// module and opens a stream at `rate`. `trace` (optional) reads the settings
// just before the stream opens.
bool openEffect(const Options& options, DWORD rate, Effect& effect, TraceCapture* trace, std::string& problem) {
  std::string modulePath = options.modulePath;
  if (modulePath.empty()) {
    const ModuleSearch search = findOwnModule();
    if (search.found.empty()) {
      problem = search.notFoundMessage();
      return false;
    }
    modulePath = search.found;
  }
  const bool defaultStore = options.settingsStore.empty();
  if (!(defaultStore ? effect.store.useDefault(modulePath, problem)
                     : effect.store.useExisting(options.settingsStore, problem))) {
    return false;
  }
  if (!effect.store.temporaryBase().empty()) {
    effect.storeOnSignal.token = files::removeOnSignal(effect.store.temporaryBase());
  }
  effect.leveler = levelerSwitchedOn();

  HostError error;
  if (!effect.module.load(modulePath, error) ||
      (!defaultStore && options.registerModule && !effect.module.registerServer(kVelCvxApoClsid, error))) {
    problem = error.message();
    return false;
  }
  StreamOptions streamOptions;
  streamOptions.sampleRate = rate;
  streamOptions.periodFrames = options.periodFrames;
  streamOptions.inPlace = options.inPlace;
  if (trace != nullptr) trace->readInitialSettings(static_cast<int32_t>(rate));
  if (!effect.stream.open(effect.module, kVelCvxApoClsid, streamOptions, error)) {
    problem = error.message();
    return false;
  }
  return true;
}

// Progress on a terminal, for inputs long enough to be worth watching; an
// empty function otherwise.
ProgressFn progressFor(std::chrono::steady_clock::time_point started, int32_t sampleRate, int64_t framesHint) {
  if (cli::quiet() || isatty(STDERR_FILENO) == 0 || framesHint <= kProgressMinSeconds * sampleRate) return {};
  return [started, sampleRate](int64_t done, int64_t total) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double speed = seconds > 0.0 ? static_cast<double>(done) / sampleRate / seconds : 0.0;
    std::fprintf(stderr, "\rprocessing: %3d%%  %.0fx real time ",
                 static_cast<int>(100 * done / std::max<int64_t>(1, total)), speed);
    std::fflush(stderr);
  };
}

// Streams the input through the effect into `writer`, then closes the
// stream and unloads the module. `trace` (optional) keeps the output and
// looks at the store between batches of periods. False with the message of
// the failure.
bool runThroughEffect(std::chrono::steady_clock::time_point started, Input& input, Effect& effect,
                      bool processedRate, int64_t engineLatency, AudioFileWriter& writer, TraceCapture* trace,
                      StreamOutcome& outcome, std::string& problem) {
  const ProgressFn progress = progressFor(started, input.sampleRate, input.framesHint);
  BatchHook look;
  if (trace != nullptr) look = [trace](int64_t periods) { trace->look(periods); };
  const bool streamed =
      streamThrough(effect.stream, input.read, input.framesHint, processedRate, engineLatency, writer, progress,
                    trace != nullptr ? &trace->output.samples : nullptr, look, outcome, problem);
  if (trace != nullptr) trace->look(effect.stream.periods());
  if (progress) std::fprintf(stderr, "\r                                   \r");
  if (!streamed) return false;
  HostError error;
  if (!effect.stream.close(error) || !effect.module.checkCanUnloadNow(error) || !effect.module.unload(error)) {
    problem = error.message();
    return false;
  }
  return true;
}

// What the user should know of a run that worked: the effect passed the
// audio through at a rate it processes, or the input was shorter than its
// header said.
void warnAboutRun(const Options& options, const Input& input, const StreamOutcome& outcome, bool processedRate,
                  bool ran) {
  if (processedRate && !ran) {
    std::fprintf(stderr, "cvx process: the effect passed the audio through: %s\n", passThroughReason().c_str());
  }
  if (!options.demo && input.reader.framesPromised() > outcome.frames) {
    const auto frames = static_cast<long long>(outcome.frames);
    std::fprintf(stderr,
                 "cvx process: warning: '%s' is cut short: its header promises %lld frames, it holds "
                 "%lld; processed those %lld\n",
                 input.source.c_str(), static_cast<long long>(input.reader.framesPromised()), frames, frames);
  }
}

// Everything is made before anything is put in place: the output finished,
// the trace made and written, then the output and the trace moved into
// place. A trace that cannot be made (its engine does not follow the
// module) leaves the trace's file as it was and the run keeps its output,
// saying why. False with the message of a failure.
bool putOutputsInPlace(const Options& options, AudioFileWriter& writer, const TraceCapture& trace,
                       files::OutputFile& traceFile, bool ran, UINT32 periodFrames, std::string& problem) {
  bool tracing = !options.tracePath.empty();
  const std::string traceFailure = "cannot write the trace '" + options.tracePath + "': ";
  if (!writer.finish(problem)) return false;
  std::string untraced;  // why no trace was made
  if (tracing) {
    std::string csv;
    if (!makeTrace(trace, ran, periodFrames, csv, untraced)) tracing = false;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(csv.data()), csv.size());
    if (tracing && !platform::writeAll(traceFile.fd(), bytes)) {
      problem = traceFailure + std::strerror(errno);
      return false;
    }
  }
  if (!writer.commit(problem)) return false;
  if (!untraced.empty()) {
    std::fprintf(stderr, "cvx process: warning: no trace written ('%s' is as it was): %s\n",
                 options.tracePath.c_str(), untraced.c_str());
  }
  if (tracing) {
    if (!traceFile.commit(problem)) {
      problem = traceFailure + problem;
      return false;
    }
    if (!ran) std::fprintf(stderr, "cvx process: the engine did not run; the trace has no blocks\n");
  }
  return true;
}

// What a finished run reports.
struct RunSummary {
  bool ran = false;      // the engine processed the audio
  bool leveler = false;  // with the automatic level control on
  int64_t frames = 0;
  int32_t sampleRate = 0;
  std::string source;
  UINT32 periodFrames = 0;
  SignalResult result;
  double peak = 0.0;
  double seconds = 0.0;  // the whole run: reading, the module, writing
  std::string written;   // where the output went
  std::string format;
  std::string settings;  // where the settings came from
};

// The length of what the effect holds back, as the report spells it out.
std::string latencyParts(bool leveler) {
  const std::string block = "engine block " + std::to_string(kEngineBlockFrames);
  return leveler ? block + " + leveler frame " + std::to_string(LevelerStage::kFrameFrames) : block;
}

void printReport(std::FILE* report, const RunSummary& run, int64_t latency) {
  const double audioSeconds = static_cast<double>(run.frames) / run.sampleRate;
  const double factor = run.seconds > 0.0 ? audioSeconds / run.seconds : 0.0;
  const auto rate = static_cast<unsigned>(run.sampleRate);
  std::fprintf(report, "%s %lld frames (%.2f s at %u Hz, %s) in %lld periods of %u frames",
               run.ran ? "processed" : "passed through", static_cast<long long>(run.frames), audioSeconds, rate,
               run.source.c_str(), static_cast<long long>(run.result.periods),
               static_cast<unsigned>(run.periodFrames));
  if (run.result.silentPeriods > 0) {
    std::fprintf(report, " (%lld silent)", static_cast<long long>(run.result.silentPeriods));
  }
  std::fprintf(report, ", %.3f s in all (%.3f s in the module), %.0fx real time; output peak %s\n", run.seconds,
               run.result.seconds, factor, formatPeak(run.peak).c_str());
  if (run.ran) {
    std::fprintf(report, "latency %lld frames (%s) removed; automatic level control %s\n",
                 static_cast<long long>(latency), latencyParts(run.leveler).c_str(), run.leveler ? "on" : "off");
  }
  std::fprintf(report, "settings: %s\n", run.settings.c_str());
  std::fprintf(report, "wrote %s (%s, %u Hz)\n", run.written.c_str(), run.format.c_str(), rate);
}

}  // namespace

int runProcess(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  Options options;
  cli::OptionParser parser(kCommand, kUsage);
  if (const std::optional<int> done = parseOptions(argc, argv, parser, options)) return *done;
  if (const std::optional<int> refused = checkDistinctFiles(options, parser)) return *refused;
  if (const std::optional<int> refused = checkTraceName(options, parser)) return *refused;
  const std::string& outPath = options.paths.back();
  const bool toStandardOutput = outPath == "-";
  OutputFormat format;
  std::string problem;
  if (!outputFormatFor(outPath, SampleEncoding{options.bits, options.floatSamples}, 2, format, problem)) {
    return parser.usageError(problem);
  }
  // The report goes where neither the audio nor the trace does.
  std::FILE* report = toStandardOutput || options.tracePath == "-" ? stderr : stdout;
  files::removeTemporariesOnSignals();

  Input input;
  if (!openInput(options, input, problem)) return failure(problem);
  if (options.channels == 1 && input.channels == 2) {
    return parser.usageError("--channels 1 needs a mono IN (a stereo IN gives a stereo OUT)");
  }
  format.channels = options.channels != 0 ? options.channels : input.channels;
  const bool tracing = !options.tracePath.empty();
  TraceCapture trace;
  trace.input.sampleRate = trace.output.sampleRate = input.sampleRate;
  trace.input.sourceChannels = trace.output.sourceChannels = 2;
  if (tracing) trace.keepInputOf(input);
  const DWORD rate = static_cast<DWORD>(input.sampleRate);
  // A rate no stream can have is refused before anything is said of passing
  // the audio through.
  if (rate > kHighestStreamRate) {
    return failure("'" + input.source + "' is at " + std::to_string(rate) +
                   " Hz, above the highest rate of a stream (" + std::to_string(kHighestStreamRate) +
                   " Hz: a stereo float stream's bytes per second are 32 bits); nothing was written");
  }
  const bool processedRate = ProcessingEngine::isSupportedSampleRate(input.sampleRate);
  if (!processedRate) {
    std::fprintf(stderr,
                 "cvx process: %u Hz is not a rate the effect processes (44100 or 48000 Hz); "
                 "it passes the audio through unchanged\n",
                 static_cast<unsigned>(rate));
  }

  // Every output is prepared before anything runs: a trace that cannot be
  // written stops the run before any file changes.
  files::OutputFile traceFile;
  if (tracing && !traceFile.open(options.tracePath, options.force, problem)) {
    return failure("cannot write the trace '" + options.tracePath + "': " + problem);
  }
  Effect effect;
  if (!openEffect(options, rate, effect, tracing ? &trace : nullptr, problem)) return failure(problem);

  // The output goes to a temporary file as it comes and into place only
  // when everything succeeded.
  AudioFileWriter writer;
  if (!writer.begin(outPath, input.sampleRate, format, input.framesHint, problem)) return failure(problem);
  // The object reports a latency of 0; the engine's is asked of the engine.
  const int64_t engineLatency = effectLatencyFrames(effect.leveler);
  StreamOutcome outcome;
  if (!runThroughEffect(started, input, effect, processedRate, engineLatency, writer, tracing ? &trace : nullptr,
                        outcome, problem)) {
    return failure(problem);
  }
  const bool ran = processedRate && outcome.ran;
  warnAboutRun(options, input, outcome, processedRate, ran);
  if (!putOutputsInPlace(options, writer, trace, traceFile, ran, effect.stream.periodFrames(), problem)) {
    return failure(problem);
  }

  RunSummary summary;
  summary.ran = ran;
  summary.leveler = effect.leveler;
  summary.frames = outcome.frames;
  summary.sampleRate = input.sampleRate;
  summary.source = input.source;
  summary.periodFrames = effect.stream.periodFrames();
  summary.result = outcome.result;
  summary.peak = outcome.peak;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  summary.written = toStandardOutput ? "standard output" : outPath;
  summary.format = format.describe();
  summary.settings = effect.store.source();
  if (!cli::quiet()) printReport(report, summary, ran ? engineLatency : 0);
  return kExitOk;
}

}  // namespace velcvx::tools
