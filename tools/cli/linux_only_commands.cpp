// The subcommands that need the build machine's audio-file, plotting and
// web libraries (libsndfile, GNU libplot, cpp-httplib): the Windows cvx
// says so.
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

int runUi(int, char**) {
  return linuxOnly("ui", "serves the tuning page with cpp-httplib and draws with GNU libplot");
}

}  // namespace velcvx::tools
