// cvx: one command for the people who run, tune and check the effect.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "install/endpoint/endpoint_command.h"
#include "install/setup/setup_command.h"
#include "platform/os_services.h"
#include "toolkit/cli_options.h"
#include "tools/cli/commands.h"

namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// The usage text, the lookup and `cvx help COMMAND` all read this table. Rows appear in the usage
// in this order, and find takes the first match, so names must differ. Help calls an entry with
// --help as its sole argument.
constexpr Command kCommands[] = {
    {"process", "run an audio file through the effect", velcvx::tools::runProcess},
    {"reg", "query and change the settings registry, import/export .reg files",
     velcvx::tools::runReg},
    {"settings", "show, switch and reset the effect's settings", velcvx::tools::runSettings},
    {"blob", "make, show and compare coefficient blobs (ClarivoxData)", velcvx::tools::runBlob},
    {"plot", "draw the equaliser's response and boost law, or a trace, as SVG",
     velcvx::tools::runPlot},
    {"measure", "measure the speakers' response with a sweep and a microphone (PipeWire)",
     velcvx::tools::runMeasure},
    {"tune", "design a tuning for measured speakers", velcvx::tools::runTune},
    {"ui", "a local web page to switch, design, see and apply the effect",
     velcvx::tools::runUi},
    {"endpoint", "bind the effect to playback devices, undo it, check an installation",
     velcvx::tools::runEndpoint},
    {"setup", "install the effect on this machine, or remove it", velcvx::tools::runSetup},
    {"pipewire", "make Clarivox the desktop's output on Linux, check it, retune it live",
     velcvx::tools::runPipewire},
};

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: cvx [--quiet] COMMAND [ARGS...]\n       cvx help COMMAND\n       cvx --version\n\ncommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n--quiet (before or among a command's arguments) prints no report of what was done\n"
               "(what was written or imported, cvx process's summary); data asked for, warnings\n"
               "and errors still appear.\n"
               "Run 'cvx help COMMAND' or 'cvx COMMAND --help' for a command's options.\n");
}

// Takes --quiet (and -q) out of the arguments before "--", for every
// command alike.
void takeQuiet(int& argc, char** argv) {
  // Compacts argv in place; kept never passes i, so no unread argument is overwritten. `cvx -q reg
  // --quiet x` goes from argc 5 to 3: cvx, reg, x.
  int kept = 1;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The "--" itself is still copied, so the command sees it too, and a --quiet after it passes
    // through as an ordinary argument.
    if (arg == "--") options = false;
    if (options && (arg == "--quiet" || arg == "-q")) {
      velcvx::tools::cli::setQuiet(true);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;
}

// Matches the whole name, case included. The result points into the static table, so it stays
// valid; null means no such command.
const Command* find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

int unknownCommand(std::string_view name) {
  return velcvx::tools::cli::usageError("cvx", "unknown command '" + std::string(name) + "'");
}

int dispatch(int argc, char** argv) {
  if (argc < 2) return velcvx::tools::cli::usageError("cvx", "no command given");
  const std::string_view name = argv[1];
  if (name == "--version" || name == "-V") {
    std::printf("cvx (Clarivox velcvxapo64) %s\n", VELCVX_VERSION);
    return velcvx::tools::cli::kExitOk;
  }
  if (name == "help" || name == "--help" || name == "-h") {
    // Only the word help takes a command name: `cvx --help reg` prints the general usage, as a
    // bare `cvx help` does.
    if (argc < 3 || name != "help") {
      printUsage(stdout);
      return velcvx::tools::cli::kExitOk;
    }
    // cvx help COMMAND: that command's own help.
    const Command* command = find(argv[2]);
    if (command == nullptr) return unknownCommand(argv[2]);
    // A writable array, because run takes char** and a string literal is const.
    char help[] = "--help";
    char* helpArgv[] = {argv[2], help, nullptr};
    return command->run(2, helpArgv);
  }
  // Shifting by one drops cvx, so the command finds its own name in argv[0]: `cvx reg a b` has
  // argc 4 here and 3 there.
  if (const Command* command = find(name)) return command->run(argc - 1, argv + 1);
  return unknownCommand(name);
}

// Standard output that could not be written (a full disk, a closed pipe)
// fails the command: a listing or report cut short is not a success.
int checkedOutput(int status) {
  // Output is buffered, so a failed write may show only at this flush; ferror also catches one
  // that failed earlier.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "cvx: cannot write to standard output: %s\n", std::strerror(errno));
    // A command that already failed keeps its own code: 2 stays 2, while 0 becomes 1.
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments in UTF-8; a write past a file-size limit reported, not fatal.
  std::vector<std::string> arguments;
  std::vector<char*> pointers;
  velcvx::platform::prepareProcess(argc, argv, arguments, pointers);
  takeQuiet(argc, argv);
  // The check runs once the command has returned, while the exit code can still change.
  return checkedOutput(dispatch(argc, argv));
}
