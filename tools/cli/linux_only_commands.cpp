// The subcommands that need the build machine's audio-file and plotting
// libraries (libsndfile, GNU libplot): the Windows cvx says so.
#include <cstdio>

#include "tools/cli/commands.h"

namespace velcvx::tools {

namespace {

int linuxOnly(const char* name, const char* what) {
  std::fprintf(stderr,
               "cvx %s is for the Linux build of cvx: it %s. On Windows the effect\n"
               "processes what the audio engine plays; check it with 'cvx endpoint doctor'.\n",
               name, what);
  return 2;
}

}  // namespace

int runProcess(int, char**) {
  return linuxOnly("process", "reads and writes audio files with libsndfile");
}

int runPlot(int, char**) { return linuxOnly("plot", "draws SVG charts with GNU libplot"); }

int runPipewire(int, char**) {
  return linuxOnly("pipewire", "sets up the Clarivox sink in PipeWire, Linux's audio server");
}

int runMeasure(int, char**) { return linuxOnly("measure", "plays and records through PipeWire"); }

int runTune(int, char**) { return linuxOnly("tune", "designs from measurements with FFTW and draws them with GNU libplot"); }

}  // namespace velcvx::tools
