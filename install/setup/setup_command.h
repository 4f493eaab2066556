// `cvx setup`: installing the effect on this machine and removing it.
#pragma once

namespace velcvx::tools {

// Takes its own argv (argv[0] is the subcommand's name) and returns the
// process exit code.
int runSetup(int argc, char** argv);

}  // namespace velcvx::tools
