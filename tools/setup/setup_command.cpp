// cvx setup: install the effect on this machine, or remove it again (see
// tools/setup/setup_steps.h).
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/cli/commands.h"
#include "tools/setup/setup_steps.h"
#if !defined(_WIN32)
#include "tools/cli/cli_files.h"
#endif

namespace velcvx::tools {

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The defaults, option names and exit statuses promised here are carried out by runSetup below, so
// the two have to change together.
constexpr char kUsage[] =
    "usage: cvx setup install [--attach default|all|none] [--replace] [--allow-unsigned]\n"
    "                         [--from DIR] [--to DIR]\n"
    "       cvx setup remove [--to DIR]\n"
    "\n"
    "install   copies the module (velcvxapo64.dll) and cvx.exe to\n"
    "          %ProgramFiles%\\Velmora\\Clarivox, registers the module, writes the\n"
    "          default settings (as 'cvx settings reset') and attaches the effect:\n"
    "          --attach default (the default playback device, the default),\n"
    "          all (every active one that can take it) or none. --replace takes\n"
    "          the slot from another effect (it stops). --allow-unsigned sets\n"
    "          DisableProtectedAudioDG = 1 so that Windows loads the unsigned\n"
    "          module (see 'cvx endpoint doctor'). If a step fails, the steps\n"
    "          before it are undone.\n"
    "remove    detaches every endpoint cvx attached (restoring them exactly),\n"
    "          restores DisableProtectedAudioDG, unregisters the module and\n"
    "          removes the settings key and the files.\n"
    "--from DIR  the folder holding the files to install (default: cvx's own)\n"
    "--to DIR    the installation folder (default: %ProgramFiles%\\Velmora\\Clarivox)\n"
    "--store DIR (Linux) works on the registry store in DIR; --to is needed there.\n"
    "Needs an administrator's prompt on Windows.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "cvx setup: %s\n(run 'cvx setup --help' for usage)\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int runSetup(int argc, char** argv) {
  std::string command;
  setup::InstallOptions options;
  options.sourceDir = setup::ownDir();
  options.targetDir = setup::defaultTargetDir();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (a == "--store") {
#if defined(_WIN32)
      return usageError("--store is for the Linux build; on Windows cvx works on the registry");
#else
      const char* dir = next("--store");
      if (dir == nullptr) return usageError("--store needs a directory");
      if (std::string problem; !cli::useExistingStore(dir, problem)) {
        std::fprintf(stderr, "cvx setup: %s\n", problem.c_str());
        return kExitFailure;
      }
#endif
    } else if (a == "--attach") {
      const char* how = next("--attach");
      const std::string_view h = how == nullptr ? "" : how;
      if (h == "default") {
        options.attach = setup::AttachTo::defaultEndpoint;
      } else if (h == "all") {
        options.attach = setup::AttachTo::allActive;
      } else if (h == "none") {
        options.attach = setup::AttachTo::none;
      } else {
        return usageError("--attach takes default, all or none");
      }
    } else if (a == "--from" || a == "--to") {
      const char* dir = next(a == "--from" ? "--from" : "--to");
      if (dir == nullptr) return usageError(std::string(a) + " needs a folder");
      // The narrow arguments as the system gives them (the ANSI code page on
      // Windows), as fs::path reads them.
      (a == "--from" ? options.sourceDir : options.targetDir) = fs::path(std::string(dir));
    } else if (a == "--replace") {
      options.replace = true;
    } else if (a == "--allow-unsigned") {
      options.allowUnsigned = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usageError("unknown option " + std::string(a));
    } else if (command.empty()) {
      command = a;
    } else {
      return usageError("one command at a time");
    }
  }
  if (options.targetDir.empty()) return usageError("--to DIR is needed here (no Program Files)");
  if (command == "install") return setup::install(options, stdout) ? kExitOk : kExitFailure;
  if (command == "remove") return setup::remove(options.targetDir, stdout) ? kExitOk : kExitFailure;
  if (command.empty()) return usageError("no command given (install or remove)");
  return usageError("unknown command '" + command + "'");
}

}  // namespace velcvx::tools
