// cvx setup: install the effect on this machine, or remove it again (see
// install/setup/setup_steps.h).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_services.h"
#include "platform/wide_string.h"
#include "toolkit/cli_files.h"
#include "toolkit/cli_options.h"
#include "install/setup/setup_command.h"
#include "install/setup/setup_steps.h"

namespace velcvx::tools {

namespace {

namespace fs = std::filesystem;

using cli::kExitFailure;
using cli::kExitOk;

constexpr char kUsage[] =
    "usage: cvx setup install [--attach default|all|none] [--replace] [--allow-unsigned]\n"
    "                         [--from DIR] [--to DIR]\n"
    "       cvx setup remove [--to DIR] [--leave-cvx]\n"
    "\n"
    "install   copies the module (velcvxapo64.dll) and cvx.exe to\n"
    "          %ProgramFiles%\\Velmora\\Clarivox, registers the module, writes the\n"
    "          default settings (as 'cvx settings reset') and attaches the effect:\n"
    "          --attach default (the default playback device, the default),\n"
    "          all (every active one that can take it) or none, in any case. An\n"
    "          endpoint it cannot attach is reported with the command that does.\n"
    "          --replace takes the slot from another effect (it stops).\n"
    "          --allow-unsigned sets DisableProtectedAudioDG = 1 so that Windows\n"
    "          loads the unsigned module (see 'cvx endpoint doctor'). Settings the\n"
    "          user has made are kept; defaults go only where a value is missing\n"
    "          or refused. If a step fails, what was there before is put back.\n"
    "remove    detaches every endpoint cvx attached (restoring them exactly),\n"
    "          restores DisableProtectedAudioDG, unregisters the module and\n"
    "          removes the settings key and the files. An endpoint that cannot\n"
    "          be given back keeps its backup, and exit status is 1.\n"
    "--leave-cvx  remove leaves cvx itself for its caller to delete\n"
    "--from DIR  the folder holding the files to install (default: cvx's own)\n"
    "--to DIR    the installation folder (default: %ProgramFiles%\\Velmora\\Clarivox)\n"
    "--store DIR (Linux) works on the registry store in DIR; --to is needed there.\n"
    "Needs an administrator's prompt on Windows.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

int usageError(const std::string& message) { return cli::usageError("cvx setup", message); }

}  // namespace

int runSetup(int argc, char** argv) {
  std::vector<std::string> words;
  std::optional<std::string> storeDir, attach, from, to;
  setup::InstallOptions options;
  setup::RemoveOptions removeOptions;
  cli::OptionParser parser("cvx setup", kUsage);
  parser.value("--store", "a directory", storeDir)
      .value("--attach", "default, all or none", attach)
      .value("--from", "a folder", from)
      .value("--to", "a folder", to)
      .flag("--replace", options.replace)
      .flag("--allow-unsigned", options.allowUnsigned)
      .flag("--leave-cvx", removeOptions.leaveCvx);
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) {
    std::fprintf(stderr, "cvx setup: %s\n", problem.c_str());
    return kExitFailure;
  }
  if (attach) {
    const platform::WString which = platform::toWide(*attach);
    if (platform::wideEqualNoCase(which, WSTR("default"))) {
      options.attach = setup::AttachTo::defaultEndpoint;
    } else if (platform::wideEqualNoCase(which, WSTR("all"))) {
      options.attach = setup::AttachTo::allActive;
    } else if (platform::wideEqualNoCase(which, WSTR("none"))) {
      options.attach = setup::AttachTo::none;
    } else {
      return usageError("--attach takes default, all or none");
    }
  }
  options.sourceDir = from ? platform::pathFromUtf8(*from) : setup::ownDir();
  options.targetDir = to ? platform::pathFromUtf8(*to) : setup::defaultTargetDir();
  if (words.size() > 1) return usageError("one command at a time");
  if (words.empty()) return usageError("no command given (install or remove)");
  if (options.targetDir.empty()) return usageError("--to DIR is needed here (no Program Files)");
  if (words.front() == "install") return setup::install(options, stdout) ? kExitOk : kExitFailure;
  if (words.front() == "remove") return setup::remove(options.targetDir, stdout, removeOptions) ? kExitOk : kExitFailure;
  return usageError("unknown command '" + words.front() + "'");
}

}  // namespace velcvx::tools
