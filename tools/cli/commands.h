// Entry points of the cvx subcommands. Each takes its own argv (argv[0] is
// the subcommand's name) and returns the process exit code.
#pragma once

namespace velcvx::tools {

int runProcess(int argc, char** argv);
int runReg(int argc, char** argv);
int runBlob(int argc, char** argv);
int runSettings(int argc, char** argv);
int runPlot(int argc, char** argv);
int runUi(int argc, char** argv);

}  // namespace velcvx::tools
