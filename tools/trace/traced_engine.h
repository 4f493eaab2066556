// The trace of `cvx process --trace`: what the effect's engine does block by
// block. The effect runs inside the module, which shows nothing of its
// engine; so the tool runs an engine of its own beside it, set up from the
// same settings, over the same periods of the same input, skipping the same
// silent periods, and taking a change of the settings at the period the
// module took it. The engine is deterministic, so this one goes through
// exactly the states of the module's engine and gives its output bit for
// bit; `cvx process` checks that on every run before it writes a trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "tools/trace/trace.h"

namespace velcvx::tools {

struct TracedRun {
  bool processed = false;  // false: the engine refused the configuration (status below)
  int32_t status = 0;
  std::vector<TraceRow> rows;  // one per engine block that holds input frames
  std::vector<float> output;   // 2 x frames, aligned: output frame i carries input frame i
};

// Runs `frames` interleaved stereo frames of `input` the way a host streams
// them to the effect: in periods of `periodFrames` (1..1024; the last one
// padded with zeros), a period of nothing but zeros flagged silent (the
// effect runs it through its engine while the engine still holds sound or
// its ring-down, by the rule of engine/silence_watch.h; after that it
// passes silence on and its engine does not run), followed by
// periods of zeros flagged valid until everything held has come out. The
// engine is set up from `config` (its framesPerBuffer replaced by
// periodFrames) with `loadedSet` as coefficient source 1. After every block
// it records the leveler's gain at the block's end and the equaliser's boost
// step, with the input time of the block's first frame. The output has the
// engine's latency (1024 frames, plus 240 while the leveler runs) removed.
// config's rate must be one the engine processes.
TracedRun runTraced(const EngineConfig& config, const CoefficientSet& loadedSet, const float* input,
                    int64_t frames, int32_t periodFrames);

// What the settings store held, as the effect reads it in one pass of its
// settings readers (toolkit/product_view.h gives these fields).
struct TracedSettings {
  bool effectEnabled = true;   // the effect runs: all three values good
  bool blobAccepted = true;    // the blob was good (then taken)
  EngineConfig config{};       // the master configuration after the pass
  CoefficientSet loadedSet{};  // the coefficient set after the pass
};

// A pass of the effect's settings watcher that ended before `period` (the
// count of periods the host had given before it) was processed.
struct SettingsTaken {
  int64_t period = 0;
  TracedSettings settings;
};

// As runTraced above, the engine set up from `initial` (config's rate must
// be one the engine processes), with each of `changes` (in order of period)
// taken as the effect takes a pass of its watcher: the switch at once (off,
// the effect passes the audio through and its engine stands still), the
// leveler's word, when it changes, at the next period the engine runs, and
// a good blob's tables and words where the store puts them (they reach the
// engine at its next setup of the equaliser). The output keeps the
// latency of `initial` removed, as a host aligns the stream by what the
// effect held at its start.
TracedRun runTraced(const TracedSettings& initial, const std::vector<SettingsTaken>& changes,
                    const float* input, int64_t frames, int32_t periodFrames);

// A state of the store the host saw while the stream ran: it was not there
// when the host last looked, before period `earliestPeriod`, so the effect
// cannot have taken it before that period.
struct SettingsSeen {
  int64_t earliestPeriod = 0;
  TracedSettings settings;
};

// Finds the periods at which the effect took the states in `seen` (in the
// order seen), from its aligned output `moduleOutput` (2 x frames, as
// runTraced's output): each state is taken at the latest period, not before
// its earliest and not after the first period where the output leaves what
// the engine gives without it, from which on the output is what the engine
// gives with it, over a window as long as the engine holds a change back
// before it shows (a block, its latency and the leveler's frame). A state
// whose change never shows is left out. False with `why` when some state
// fits no period, or the output leaves the engine's before any change.
bool placeSettingsChanges(const TracedSettings& initial, const std::vector<SettingsSeen>& seen,
                          const float* input, int64_t frames, int32_t periodFrames, const float* moduleOutput,
                          std::vector<SettingsTaken>& placed, std::string& why);

}  // namespace velcvx::tools
