/*
 * Hands the request to the PipeWire code and returns its answer.
 */
#include "tools/cli/store_follower.h"

#include "pipewire/sink_tuning.h"

namespace velcvx::tools {

std::string followersOfStore() { return pipewire::followStore(); }

}  // namespace velcvx::tools
