#include "tools/trace/traced_engine.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/core/fixed_point.h"
#include "engine/processing_engine.h"
#include "engine/silence_watch.h"

namespace velcvx::tools {

namespace {

// The effect as its host sees it, one period at a time: its engine, the
// master configuration the settings store writes with its dirty mark, the
// processing switch and the silence watch, as the module keeps them. A copy
// is a whole second effect (the engine is copied), so a search can go back
// to a period it has passed.
class EffectModel {
 public:
  EffectModel() = default;
  EffectModel(const EffectModel& other) { *this = other; }
  EffectModel& operator=(const EffectModel& other) {
    if (this == &other) return *this;
    engine_ = other.engine_ ? std::make_unique<ProcessingEngine>(*other.engine_) : nullptr;
    master_ = other.master_;
    dirty_ = other.dirty_;
    enabled_ = other.enabled_;
    silence_ = other.silence_;
    fed_ = other.fed_;
    blockStart_ = other.blockStart_;
    return *this;
  }

  // Initialize and LockForProcess: the settings read, the engine prepared
  // for periods of `periodFrames`. The engine's status.
  int32_t start(const TracedSettings& initial, int32_t periodFrames) {
    engine_ = std::make_unique<ProcessingEngine>();
    engine_->loadedCoefficients() = initial.loadedSet;
    master_ = initial.config;
    master_.framesPerBuffer = periodFrames;
    dirty_ = false;
    enabled_ = initial.effectEnabled;
    silence_.reset();
    return engine_->prepare(&master_);
  }

  int64_t latencyFrames() const { return engine_->latencyFrames(); }

  // A pass of the settings watcher: the switch; the leveler's word as read,
  // marked dirty when it changed; a good blob's tables into the engine's
  // loaded set and its words into the master copy, unmarked.
  void take(const TracedSettings& settings) {
    enabled_ = settings.effectEnabled;
    if (settings.config.section3Enabled != master_.section3Enabled) {
      master_.section3Enabled = settings.config.section3Enabled;
      dirty_ = true;
    }
    if (settings.blobAccepted) {
      engine_->loadedCoefficients() = settings.loadedSet;
      for (const int word : {kWordBoostCeilingDb, kWordInputGain, kWordOutputGain}) {
        master_.section2.params[word] = settings.config.section2.params[word];
      }
    }
  }

  // One APOProcess: `n` frames of `in` (flagged silent or valid) whose first
  // is input frame `first`, the effect's output into `out`. With `rows`, a
  // block completed is recorded there when it starts within `frames`.
  void period(const float* in, bool silent, float* out, int64_t n, int64_t first, int64_t frames,
              int32_t sampleRate, std::vector<TraceRow>* rows) {
    const size_t samples = static_cast<size_t>(2 * n);
    if (!enabled_) {
      if (silent) {
        std::fill(out, out + samples, 0.0f);
      } else {
        std::copy(in, in + samples, out);
      }
      return;
    }
    if (silent) {
      std::fill(out, out + samples, 0.0f);
      if (!silence_.engineRuns()) return;
      runEngine(out, out, n, first, frames, sampleRate, rows);
      silence_.silenceGiven(out, static_cast<uint32_t>(n), 2);
      return;
    }
    if (runEngine(in, out, n, first, frames, sampleRate, rows)) silence_.soundTaken();
  }

 private:
  // processChunk: a pending configuration applied, then the engine run.
  // False, with the input passed through, when either refuses.
  bool runEngine(const float* in, float* out, int64_t n, int64_t first, int64_t frames, int32_t sampleRate,
                 std::vector<TraceRow>* rows) {
    if (dirty_) {
      if (engine_->apply(&master_) != kStatusOk) {
        std::copy(in, in + 2 * n, out);
        return false;
      }
      dirty_ = false;
    }
    if (engine_->process(in, out) != kStatusOk) {
      std::copy(in, in + 2 * n, out);
      return false;
    }
    // At most one block starts within a period of at most one block, and at
    // most one completes.
    const int64_t before = fed_ / kEngineBlockFrames;
    const int64_t boundary = (fed_ + kEngineBlockFrames - 1) / kEngineBlockFrames * kEngineBlockFrames;
    const bool starts = boundary < fed_ + n;
    const int64_t startHere = first + (boundary - fed_);
    fed_ += n;
    if (fed_ / kEngineBlockFrames > before) {
      const int64_t inputFrame = starts && boundary == before * kEngineBlockFrames ? startHere : blockStart_;
      if (rows != nullptr && inputFrame < frames) {
        TraceRow row;
        row.block = before;
        row.timeSeconds = static_cast<double>(inputFrame) / sampleRate;
        const ProcessingEngine::StageReadings now = engine_->readings();
        row.levelerOn = now.levelerOn;
        row.levelerGainQ28 = now.levelerOn ? now.levelerGainQ28 : fixed::kUnityQ28;
        row.boostStep = now.equaliserOn ? now.boostStep : 0;
        rows->push_back(row);
      }
    }
    if (starts) blockStart_ = startHere;
    return true;
  }

  std::unique_ptr<ProcessingEngine> engine_;
  EngineConfig master_{};
  bool dirty_ = false;
  bool enabled_ = true;
  SilenceWatch silence_;
  int64_t fed_ = 0;         // frames the engine has taken
  int64_t blockStart_ = 0;  // input frame of the first frame of the block in progress
};

// The host's periods over an input: the input periods (the last padded with
// zeros; all zeros flagged silent), then the flush, zeros flagged valid.
struct Periods {
  Periods(const float* source, int64_t sourceFrames, int64_t periodFrames, int64_t latencyFrames)
      : input(source), frames(sourceFrames), n(periodFrames), latency(latencyFrames),
        inputPeriods((frames + n - 1) / n), all(inputPeriods + (latency + n - 1) / n),
        in(static_cast<size_t>(2 * n)), out(in.size()) {}

  // Period p's input into `in`; whether it is flagged silent.
  bool load(int64_t p) {
    const int64_t first = p * n;
    const int64_t available = std::clamp<int64_t>(frames - first, 0, n);
    std::fill(in.begin(), in.end(), 0.0f);
    if (available > 0) std::copy(input + 2 * first, input + 2 * (first + available), in.begin());
    return p < inputPeriods && std::all_of(in.begin(), in.end(), [](float s) { return s == 0.0f; });
  }

  // Runs period p through `model`, the output in `out`.
  void run(EffectModel& model, int64_t p, std::vector<TraceRow>* rows, int32_t sampleRate) {
    const bool silent = load(p);
    model.period(in.data(), silent, out.data(), n, p * n, frames, sampleRate, rows);
  }

  // Whether `out`, period p's output, is bit for bit the aligned output's
  // frames it answers.
  bool outMatches(int64_t p, const float* aligned) const {
    const int64_t from = std::max<int64_t>(0, latency - p * n);
    const int64_t to = std::min<int64_t>(n, frames + latency - p * n);
    if (to <= from) return true;
    const int64_t target = p * n + from - latency;
    return std::memcmp(out.data() + 2 * from, aligned + 2 * target,
                       static_cast<size_t>(2 * (to - from)) * sizeof(float)) == 0;
  }

  const float* input;
  int64_t frames;
  int64_t n;
  int64_t latency;
  int64_t inputPeriods;
  int64_t all;  // input and flush
  std::vector<float> in;
  std::vector<float> out;
};

}  // namespace

TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames, int32_t periodFrames) {
  TracedSettings initial;
  initial.config = config;
  initial.loadedSet = loadedSet;
  return runTraced(initial, {}, input, frames, periodFrames);
}

TracedRun runTraced(const TracedSettings& initial, const std::vector<SettingsTaken>& changes,
                    const float* input, int64_t frames, int32_t periodFrames) {
  TracedRun run;
  EffectModel model;
  run.status = model.start(initial, periodFrames);
  if (run.status != kStatusOk) return run;
  run.processed = true;
  Periods periods(input, frames, periodFrames, model.latencyFrames());
  run.output.assign(2 * static_cast<size_t>(frames), 0.0f);
  size_t next = 0;
  for (int64_t p = 0; p < periods.all; ++p) {
    for (; next < changes.size() && changes[next].period <= p; ++next) model.take(changes[next].settings);
    periods.run(model, p, &run.rows, initial.config.sampleRate);
    for (int64_t f = 0; f < periods.n; ++f) {
      const int64_t target = p * periods.n + f - periods.latency;  // the input frame this output frame answers
      if (target < 0 || target >= frames) continue;
      run.output[2 * target] = periods.out[2 * f];
      run.output[2 * target + 1] = periods.out[2 * f + 1];
    }
  }
  return run;
}

bool placeSettingsChanges(const TracedSettings& initial, const std::vector<SettingsSeen>& seen,
                          const float* input, int64_t frames, int32_t periodFrames, const float* moduleOutput,
                          std::vector<SettingsTaken>& placed, std::string& why) {
  placed.clear();
  EffectModel model;
  if (const int32_t status = model.start(initial, periodFrames); status != kStatusOk) {
    why = "the trace's engine refused the settings (status " + std::to_string(status) + ")";
    return false;
  }
  const int32_t rate = initial.config.sampleRate;
  Periods periods(input, frames, periodFrames, model.latencyFrames());
  // A change shows within a block of being taken (the block it reaches),
  // the engine's latency and the leveler's frame, in periods.
  const int64_t window =
      (2 * kEngineBlockFrames + LevelerStage::kFrameFrames + periods.n - 1) / periods.n + 2;
  const auto differsAt = [&](int64_t p) {
    return "the module's output left the trace's engine at period " + std::to_string(p) + " (input frame " +
           std::to_string(std::max<int64_t>(0, p * periods.n - periods.latency)) + ")";
  };

  int64_t p = 0;  // `model` has run periods [0, p), each matching the module
  for (size_t k = 0; k < seen.size(); ++k) {
    const int64_t earliest = std::min(std::max(p, seen[k].earliestPeriod), periods.all);
    for (; p < earliest; ++p) {
      periods.run(model, p, nullptr, rate);
      if (!periods.outMatches(p, moduleOutput)) {
        why = differsAt(p) + " before the settings changed";
        return false;
      }
    }
    // Without the change, until the output leaves it; a copy of the effect
    // kept at least `window` periods back.
    EffectModel without = model;
    EffectModel older = model, newer = model;
    int64_t olderAt = p, newerAt = p;
    int64_t leaves = -1;
    for (int64_t q = p; q < periods.all; ++q) {
      if (q - newerAt >= window) {
        older = newer;
        olderAt = newerAt;
        newer = without;
        newerAt = q;
      }
      periods.run(without, q, nullptr, rate);
      if (!periods.outMatches(q, moduleOutput)) {
        leaves = q;
        break;
      }
    }
    if (leaves < 0) {
      // The rest of the output is the engine's without this change: it never
      // showed, nor did any after it.
      return true;
    }
    const int64_t end = std::min(periods.all, leaves + window);
    bool found = false;
    for (int64_t c = leaves; c >= olderAt && !found; --c) {
      EffectModel trial = older;
      for (int64_t q = olderAt; q < c; ++q) periods.run(trial, q, nullptr, rate);
      trial.take(seen[k].settings);
      int64_t q = c;
      for (; q < end; ++q) {
        periods.run(trial, q, nullptr, rate);
        if (!periods.outMatches(q, moduleOutput)) break;
      }
      if (q == end) {
        found = true;
        placed.push_back({c, seen[k].settings});
        model = std::move(trial);
        p = end;
      }
    }
    if (!found) {
      why = differsAt(leaves) + ", and taking the settings seen after period " +
            std::to_string(seen[k].earliestPeriod) + " at no period from " + std::to_string(olderAt) +
            " to there gives it";
      return false;
    }
  }
  return true;
}

}  // namespace velcvx::tools
