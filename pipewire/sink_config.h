// The Clarivox sink's configuration as text: the filter-chain drop-in that
// lv2/clarivox-sink.conf ships, read and changed in place so that a user's
// own edits and comments survive every change cvx makes to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velcvx::tools::pipewire {

// The node names the shipped sink gives its two sides.
inline constexpr const char* kSinkNode = "effect_input.clarivox";
inline constexpr const char* kOutputNode = "effect_output.clarivox";
// The plugin's node in the filter graph: its controls are "clarivox:NAME".
inline constexpr const char* kPluginNode = "clarivox";

struct SinkControl {
  std::string name;
  std::string value;  // as written
};

// The controls of the `control = { ... }` block, in order.
std::vector<SinkControl> sinkControls(const std::string& text);

// `text` with the control `name` set to `value` (written as given), or
// nothing when the block has no such control.
std::optional<std::string> withControl(const std::string& text, const std::string& name,
                                       const std::string& value);

// The device the output side is pinned to (playback.props' target.object),
// if any.
std::optional<std::string> sinkTarget(const std::string& text);

// `text` with the output side pinned to `device`, or following the session
// manager's choice (no target.object) when there is none. Nothing when the
// text has no playback.props block to hold it.
std::optional<std::string> withTarget(const std::string& text, const std::optional<std::string>& device);

// A control value as the configuration writes it: the shortest decimal that
// reads back as the same float ("9", "0.7", "-3.25"). Nothing for a value
// that is not a finite number.
std::optional<std::string> controlValueText(const std::string& given);

}  // namespace velcvx::tools::pipewire
