// cvx: one command for the people who run, tune and check the effect.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/cli/commands.h"

namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"process", "run an audio file through the effect", velcvx::tools::runProcess},
    {"reg", "query and change the settings registry, import/export .reg files",
     velcvx::tools::runReg},
    {"settings", "show, switch and reset the effect's settings", velcvx::tools::runSettings},
    {"blob", "make, show and compare coefficient blobs (ClarivoxData)", velcvx::tools::runBlob},
    {"plot", "draw the equaliser's response and boost law, or a trace, as SVG",
     velcvx::tools::runPlot},
};

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: cvx COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out, "\nRun 'cvx COMMAND --help' for a command's options.\n");
}

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    printUsage(stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") {
    printUsage(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (name == c.name) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "cvx: unknown command '%s'\n", argv[1]);
  printUsage(stderr);
  return 2;
}

// Standard output that could not be written (a full disk, a closed pipe)
// fails the command: a listing or report cut short is not a success.
int checkedOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "cvx: cannot write to standard output: %s\n", std::strerror(errno));
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Past a file size limit (ulimit -f) a write fails with EFBIG and the
  // command reports it, removing its temporary files, instead of dying
  // silently on the signal.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return checkedOutput(dispatch(argc, argv));
}
