// What `cvx setup` shares with `cvx endpoint`.
#pragma once

#include <cstdio>
#include <string>

#include "install/endpoint/endpoint_binding.h"

namespace velcvx::tools {

// `cvx endpoint`: takes its own argv (argv[0] is the subcommand's name) and
// returns the process exit code.
int runEndpoint(int argc, char** argv);

// Attaches every active endpoint that can take the effect, printing one
// report each to `out`. Endpoints without effect slots or with another
// effect in the slot (without options.replace) are skipped with their
// reason. True when at least one is bound and none failed otherwise.
bool attachAllActive(const endpoint::AttachOptions& options, std::FILE* out);

// Detaches every endpoint cvx attached. True when all were restored.
bool detachAll(std::FILE* out);

// The settings' verdict for the doctor, as `cvx settings show` gives it.
bool settingsVerdict(std::string& why);

}  // namespace velcvx::tools
