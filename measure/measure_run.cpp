// One run plays a timeline: silence (the noise-only capture), a short probe
// sweep (the level check), then the repeats of the sweep at the level the
// probe chose.
#include "measure/measure_run.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

namespace velcvx::measure {

namespace {

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 0.2;     // before the noise capture: the streams settle
constexpr double kMarginSeconds = 0.1;   // recorded before each sweep
constexpr double kTailSeconds = 0.8;     // after it: the response's window and the latency
constexpr double kProbeSeconds = 0.5;
constexpr double kProbeDbfs = -20.0;
constexpr double kProbeTailSeconds = 0.3;
constexpr double kGapSeconds = 0.6;      // after the probe: time to choose the level
constexpr double kTargetDbfs = -12.0;    // the recording's peak the level aims at

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

// Where each part of the timeline lies, in frames played.
struct Timeline {
  std::size_t sweep, tail, margin, segment;  // a repeat's recording: margin, sweep, tail
  std::size_t noiseAt, probeAt, probe, sweepsAt, total;
  int repeats;

  // For a sweep of 1 s and two repeats: segment 91200, noiseAt 9600, probeAt 100800, sweepsAt
  // 168000 and total 340800 frames, which is 7.1 s.
  Timeline(double sweepSeconds, int k) : repeats(k) {
    sweep = framesOf(sweepSeconds);
    tail = framesOf(kTailSeconds);
    margin = framesOf(kMarginSeconds);
    segment = margin + sweep + tail;
    noiseAt = framesOf(kLeadSeconds);
    // The noise capture lasts as long as one repeat's recording and ends where the probe begins.
    probeAt = noiseAt + segment;
    probe = framesOf(kProbeSeconds);
    sweepsAt = probeAt + probe + framesOf(kProbeTailSeconds + kGapSeconds);
    total = sweepsAt + static_cast<std::size_t>(k) * (sweep + tail);
  }
  // Repeats are spaced by sweep and tail alone. The margin recorded before a later repeat is thus
  // the last 0.1 s of the tail before it; the first repeat's margin lies in the gap after the
  // probe.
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

bool canMeasure() { return true; }

// Built from the same Timeline as the run, so the two agree; starting the streams and analysing
// come on top.
double runSeconds(const RunOptions& options) {
  return static_cast<double>(Timeline(options.seconds, options.repeats).total) / kRate;
}

std::optional<RunResult> runMeasurement(const RunOptions& options, const std::function<void(const std::string&)>& stage,
                                        const std::atomic<bool>* cancel, std::string& why) {
  const auto tell = [&stage](const std::string& what) {
    if (stage) stage(what);
  };
  PlayRecordOptions pw = options.devices;
  // Frame counts, sweeps and waiting times here are all worked out at kRate, so it replaces any
  // rate the caller set.
  pw.rate = kRate;
  const Timeline t(options.seconds, options.repeats);
  SweepSpec spec;
  spec.rate = kRate;
  spec.seconds = options.seconds;
  spec.peak = 1.0;
  // Made once at full scale; the repeats are scaled copies of it once the level is known.
  const std::vector<float> unitSweep = makeSweep(spec);
  SweepSpec probeSpec = spec;
  probeSpec.seconds = kProbeSeconds;
  // Decibels to a linear peak: -20 dBFS is 0.1.
  probeSpec.peak = std::pow(10.0, kProbeDbfs / 20.0);

  PlayRecord session;
  // The noise capture and the probe are set before the streams start; the
  // sweeps once the probe has chosen their level.
  const std::vector<float> probe = makeSweep(probeSpec);
  tell("recording the noise, then a probe");
  if (!session.start(pw, t.total, 0, why)) return std::nullopt;
  std::copy(probe.begin(), probe.end(), session.signal().begin() + static_cast<std::ptrdiff_t>(t.probeAt));
  // Comes after the probe is in place and reaches only to the first sweep, whose samples cannot be
  // written before its level is known.
  session.setReady(t.sweepsAt);
  // Waits for the probe and 0.3 s after it, not for the whole gap. The remaining 0.6 s are for
  // planning the level and writing the sweeps before play reaches sweepsAt.
  if (!session.waitRecorded(t.probeAt + t.probe + framesOf(kProbeTailSeconds),
                            pw.startSeconds + static_cast<double>(t.sweepsAt) / kRate, why, cancel)) {
    return std::nullopt;
  }
  const std::vector<float> noise = session.recorded(t.noiseAt, t.segment);
  const std::vector<float> probed = session.recorded(t.probeAt, t.probe + framesOf(kProbeTailSeconds));
  // planLevel() is given linear values except for the target, which stays in dBFS. Without a plan
  // the run ends here, before any sweep is written.
  const std::optional<LevelPlan> plan = planLevel(probeSpec.peak, peakOf(probed), rmsOf(noise),
                                                  std::pow(10.0, options.maxLevelDbfs / 20.0), kTargetDbfs, why);
  if (!plan) return std::nullopt;
  // The analysis rebuilds its reference sweep from spec, so spec must carry the level really
  // played.
  spec.peak = plan->sweepPeak;
  for (int k = 0; k < t.repeats; ++k) {
    for (std::size_t i = 0; i < unitSweep.size(); ++i) {
      session.signal()[t.sweepAt(k) + i] = static_cast<float>(static_cast<double>(unitSweep[i]) * plan->sweepPeak);
    }
  }
  // Must follow the loop above: the sweeps have to be complete before their frames are declared
  // ready.
  session.setReady(t.total);
  if (stage) {
    char text[160];
    std::snprintf(text, sizeof text, "%d sweep%s of %.1f s at %.1f dBFS%s", t.repeats, t.repeats == 1 ? "" : "s",
                  options.seconds, toDb(plan->sweepPeak), plan->heard ? "" : " (the probe was not heard over the noise)");
    stage(text);
  }
  // Allows 10 s beyond the length of the timeline, 17.1 s in all for a timeline of 7.1 s.
  if (!session.waitRecorded(t.total, 10.0 + static_cast<double>(t.total) / kRate, why, cancel)) return std::nullopt;
  std::vector<std::vector<float>> recordings;
  // Each recording starts one margin before its sweep and ends one tail after it, so the last one
  // ends exactly at t.total.
  for (int k = 0; k < t.repeats; ++k) recordings.push_back(session.recorded(t.sweepAt(k) - t.margin, t.segment));
  session.stop();

  tell("analysing");
  const std::vector<float> sweep = makeSweep(spec);
  const AnalysisOptions analysis;
  std::optional<Measurement> m = analyse(spec, sweep, recordings, noise, analysis, why);
  if (!m) return std::nullopt;

  RunResult r;
  r.sweepDbfs = toDb(plan->sweepPeak);
  r.probeHeard = plan->heard;
  r.curve = m->response;
  // Latency is counted from the start of a recording, which lies one margin before the sweep, so
  // the margin is taken off: 0.125 s is reported as 25.0 ms. The PipeWire test searches for the
  // wording of the repeats line and reads the number after it, so the two must change together.
  r.curve.comments = {
      "Measurement data measured by cvx measure",
      "Dated: " + dated(),
      "Output: " + (pw.output.empty() ? std::string("default") : pw.output) +
          ", input: " + (pw.input.empty() ? std::string("default") : pw.input),
      "Sweep: 20 Hz..20 kHz exponential, " + fixed1(options.seconds) + " s at " + fixed1(toDb(spec.peak)) + " dBFS, " +
          std::to_string(t.repeats) + " averaged, " + std::to_string(static_cast<int>(kRate)) + " Hz",
      "Format: 1/6 octave smoothed; 0 dB = a recording equal to what was played",
      "Recording peak " + fixed1(m->recordingPeakDbfs) + " dBFS, noise floor " + fixed1(m->noiseFloorDbfs) +
          " dBFS RMS, latency " + fixed1(1000.0 * (m->latencySeconds - kMarginSeconds)) + " ms",
      "Repeats: largest difference from their average " + std::to_string(m->repeatSpreadDb).substr(0, 5) +
          " dB (100 Hz..10 kHz)",
  };
  std::string snr = "SNR per third octave (dB):";
  for (const BandSnr& b : m->bands) {
    char band[48];
    std::snprintf(band, sizeof band, " %g=%.1f", b.nominalHz, b.snrDb);
    snr += band;
  }
  r.curve.comments.push_back(snr);
  // Stays at 1e9 when no band falls within the checked range.
  double worst = 1e9;
  for (const BandSnr& b : m->bands) {
    // The 1 % of slack keeps a band whose exact centre lies just outside a limit: with a limit of
    // 100 Hz, a centre of 99.2 Hz still counts.
    if (b.centreHz >= analysis.checkLowHz / 1.01 && b.centreHz <= analysis.checkHighHz * 1.01) {
      worst = std::min(worst, b.snrDb);
    }
  }
  r.lowestSnrDb = worst;
  // Moved last, because the curve, the comments and the band loops above still read from m.
  r.measurement = std::move(*m);
  return r;
}

namespace {

// The registry's nodes, collected on the loop's thread until the core's
// sync comes back.
struct Listing {
  pw_thread_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreHook{};
  spa_hook registryHook{};
  // The number of the sync being waited for; onDone() ignores any other.
  int pending = 0;
  bool done = false;
  std::vector<AudioDevice>* sinks = nullptr;
  std::vector<AudioDevice>* sources = nullptr;
};

// Runs once for each object the registry announces. Nodes lacking a media class or a name are
// skipped; one without a description is shown by its name.
void onGlobal(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* l = static_cast<Listing*>(data);
  if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  if (mediaClass == nullptr || name == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  AudioDevice d{name, description != nullptr ? description : name};
  // The whole class must match, so Audio/Source/Virtual is not listed. At most one of the two
  // comparisons holds, so d is moved from no more than once.
  if (std::strcmp(mediaClass, "Audio/Sink") == 0) l->sinks->push_back(std::move(d));
  if (std::strcmp(mediaClass, "Audio/Source") == 0) l->sources->push_back(std::move(d));
}

void onDone(void* data, uint32_t id, int seq) {
  auto* l = static_cast<Listing*>(data);
  if (id == PW_ID_CORE && seq == l->pending) {
    l->done = true;
    pw_thread_loop_signal(l->loop, false);
  }
}

pw_registry_events registryEvents() {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  return e;
}

pw_core_events coreEvents() {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onDone;
  return e;
}

// A listener keeps a pointer to its table of events, not a copy, so the tables live as long as the
// program.
const pw_registry_events kRegistryEvents = registryEvents();
const pw_core_events kCoreEvents = coreEvents();

}  // namespace

// Connects, asks for the registry and waits for a sync to come back. Both lists are emptied first;
// after a timeout the result is false, yet they may hold the devices announced so far.
bool listDevices(std::vector<AudioDevice>& sinks, std::vector<AudioDevice>& sources, double timeoutSeconds,
                 std::string& why) {
  sinks.clear();
  sources.clear();
  pw_init(nullptr, nullptr);
  Listing l;
  l.sinks = &sinks;
  l.sources = &sources;
  l.loop = pw_thread_loop_new("cvx-devices", nullptr);
  if (l.loop == nullptr) {
    why = "cannot start PipeWire's loop";
    return false;
  }
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(l.loop), nullptr, 0);
  if (context == nullptr || pw_thread_loop_start(l.loop) != 0) {
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(l.loop);
    why = "cannot start PipeWire's loop";
    return false;
  }
  // Callbacks run on the loop's thread under this lock, so holding it guards l and the calls into
  // PipeWire.
  pw_thread_loop_lock(l.loop);
  bool ok = false;
  l.core = pw_context_connect(context, nullptr, 0);
  if (l.core == nullptr) {
    why = std::string("cannot reach PipeWire: ") + std::strerror(errno) + " (is it running for this user?)";
  } else {
    // libpipewire's method macros cast in C's way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wconversion"
    l.registry = pw_core_get_registry(l.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(l.registry, &l.registryHook, &kRegistryEvents, &l);
    pw_core_add_listener(l.core, &l.coreHook, &kCoreEvents, &l);
    // Sent after the request for the registry, so its answer follows the existing objects. The
    // lock is still held, so onDone() cannot run before pending is stored.
    l.pending = pw_core_sync(l.core, PW_ID_CORE, 0);
#pragma GCC diagnostic pop
    // The timed wait gives up the lock while it sleeps, which lets the callbacks run. It sleeps up
    // to a second at a time, so the timeout can be overrun by about that much.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!l.done && std::chrono::steady_clock::now() < until) pw_thread_loop_timed_wait(l.loop, 1);
    ok = l.done;
    if (!ok) why = "PipeWire did not answer in time";
    // The hooks live in l on this stack, so they are unlinked before the objects they listen to go
    // away.
    spa_hook_remove(&l.registryHook);
    spa_hook_remove(&l.coreHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(l.registry));
    pw_core_disconnect(l.core);
  }
  // Stopping joins the loop's thread, which may need the lock to finish, so the lock is released
  // first.
  pw_thread_loop_unlock(l.loop);
  pw_thread_loop_stop(l.loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(l.loop);
  const auto byName = [](const AudioDevice& a, const AudioDevice& b) { return a.description < b.description; };
  std::sort(sinks.begin(), sinks.end(), byName);
  std::sort(sources.begin(), sources.end(), byName);
  return ok;
}

}  // namespace velcvx::measure
