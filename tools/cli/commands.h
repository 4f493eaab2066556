// Entry points of the cvx subcommands. Each takes its own argv (argv[0] is
// the subcommand's name) and returns the process exit code. Those of the
// rooms below cvx are declared there: runEndpoint
// (install/endpoint/endpoint_command.h) and runSetup
// (install/setup/setup_command.h).
#pragma once

namespace velcvx::tools {

int runProcess(int argc, char** argv);
int runReg(int argc, char** argv);
int runBlob(int argc, char** argv);
int runSettings(int argc, char** argv);
int runPlot(int argc, char** argv);
// `cvx tune` designs a tuning from a measured response; `cvx measure`
// measures one through PipeWire. Both are of the Linux build.
int runTune(int argc, char** argv);
int runMeasure(int argc, char** argv);
// `cvx ui`: on Linux it starts cvx-ui (ui_launcher.cpp); cvx.exe serves the
// page itself (ui/ui_command.h).
int runUi(int argc, char** argv);
// `cvx pipewire`: the Clarivox sink in the user's PipeWire (Linux only).
int runPipewire(int argc, char** argv);

}  // namespace velcvx::tools
