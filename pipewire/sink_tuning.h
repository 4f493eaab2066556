// The tuning of the Clarivox sink that `cvx pipewire enable` set up for this
// user. The sink plays the plugin, and the plugin's tuning controls
// (lv2/clarivox.ttl) are the sink's tuning: the running node holds them, the
// sink's configuration keeps them for its next start, and nothing else
// holds a tuning for it. The tuning page and the tuning commands (`cvx blob
// make --to-store`, `cvx settings`) retune it here, from a tuning or from
// what the settings store holds.
//
// Linux only; one thread at a time per RunningSink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tuning/tuning.h"

namespace velcvx::tools::pipewire {

class Connection;

// The plugin's controls by their bare names ("low_boost" = 9).
using Controls = std::vector<std::pair<std::string, float>>;

// The tuning controls that design `tuning`: each section's centre taken to
// the rate the plugin designs at (44.1 kHz: a 48 kHz tuning's 1000 Hz is
// 918.75 Hz there), its boost and Q, the gains (0 dB for the product's
// default gain words: the filter bank at unity gain either way), the
// ceiling and the slope selector. Nothing, with `problem` naming the field,
// when a value lies outside the control's range (the plugin would clamp it,
// and play another tuning).
std::optional<Controls> controlsOfTuning(const tuning::Tuning& tuning, std::string& problem);

// The controls that the settings store in use gives: the two switches
// (enabled, auto_volume) as the product reads them, and the tuning of
// ClarivoxData when it reads back exactly as a tuning (a blob `cvx blob
// make` or the page designed). `note` says why the tuning controls are left
// out when they are (a missing, refused or hand-made blob).
Controls controlsOfStore(std::string& note);

// The sink enabled for this user (the record of `cvx pipewire enable` is
// there) and running in the user's PipeWire now.
class RunningSink {
 public:
  // Nothing when there is none; `enabled` says whether one is set up at
  // all, and `why` why it cannot be reached (not running, PipeWire gone).
  static std::unique_ptr<RunningSink> find(bool& enabled, std::string& why);
  ~RunningSink();
  RunningSink(const RunningSink&) = delete;
  RunningSink& operator=(const RunningSink&) = delete;

  // The running node's values of the plugin's controls.
  bool read(Controls& out, std::string& problem);
  // Sets `controls` on the running node, all in one change.
  bool set(const Controls& controls, std::string& problem);
  // Sets them and keeps them in the sink's configuration (written whole),
  // for its next start.
  bool keep(const Controls& controls, std::string& problem);

  const std::filesystem::path& configuration() const { return configuration_; }

 private:
  RunningSink() = default;
  std::unique_ptr<Connection> connection_;
  uint32_t node_ = 0;
  std::filesystem::path configuration_;
};

// After a command changed the store: the running sink takes what the store
// now holds (controlsOfStore) and keeps it. The line the command prints
// ("the running Clarivox sink follows: ..."), or "" when no sink is set up.
std::string followStore();

}  // namespace velcvx::tools::pipewire
