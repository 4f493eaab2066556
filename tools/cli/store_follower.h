// After a tuning command changed the settings store: whatever else plays
// the store's tuning follows it. On Linux that is a running Clarivox
// PipeWire sink set up by `cvx pipewire enable` (its controls are set and
// kept in its configuration); on Windows the module follows the store by
// itself.
#pragma once

#include <string>

namespace velcvx::tools {

// The line to tell the user what followed, or "" when nothing else plays
// the store's tuning.
std::string followersOfStore();

}  // namespace velcvx::tools
