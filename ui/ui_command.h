// `cvx ui`: the tuning page, served on this machine.
#pragma once

namespace velcvx::tools {

// Takes its own argv (argv[0] is the subcommand's name) and returns the
// process exit code: cvx's `ui` subcommand and the cvx-ui program.
int runUi(int argc, char** argv);

}  // namespace velcvx::tools
