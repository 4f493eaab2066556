// `cvx setup install` and `cvx setup remove`: putting the effect on a
// machine in one step, and taking it off again.
//
// install, in this order, each step undone (latest first) when a later one
// fails; an undo puts back what was there before (the files it replaced,
// the registration and settings of an earlier installation), never more:
//   1. copies the module and cvx into the target folder (on Windows
//      %ProgramFiles%\Velmora\Clarivox); files already in place (the
//      installer has put them there) are kept; deletions of these files an
//      earlier uninstall planned for the next restart are taken back;
//   2. registers the module through its own DllRegisterServer;
//   3. writes the default settings (as `cvx settings reset` does) where a
//      value is missing or the product refuses it; the user's stay;
//   4. attaches the effect: to the default render endpoint, to every active
//      one, or to none; an endpoint it cannot attach is reported with the
//      command that does, and does not fail the install;
//   5. with allowUnsigned, sets DisableProtectedAudioDG = 1.
// remove detaches every endpoint cvx attached (restoring the backups),
// restores DisableProtectedAudioDG, unregisters the module
// (DllUnregisterServer), deletes the settings key and removes the files; it
// goes on past a failing step and reports each. A backup whose endpoint
// could not be given back stays; while that endpoint still names the
// effect, nothing after the detach step is done.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace velcvx::tools::setup {

enum class AttachTo { defaultEndpoint, allActive, none };

struct InstallOptions {
  std::filesystem::path sourceDir;  // holds the module and cvx
  std::filesystem::path targetDir;
  AttachTo attach = AttachTo::defaultEndpoint;
  bool replace = false;  // attach takes slots from other effects
  bool allowUnsigned = false;
};

struct Files {
  std::string module;  // "velcvxapo64.dll"
  std::string cvx;     // "cvx.exe"
};

// The file names of this build.
Files productFiles();

// %ProgramFiles%\Velmora\Clarivox on Windows; empty elsewhere.
std::filesystem::path defaultTargetDir();

// The folder of the running cvx.
std::filesystem::path ownDir();

bool install(const InstallOptions& options, std::FILE* out);

struct RemoveOptions {
  // cvx itself stays: the program that runs it (the uninstaller) deletes it
  // once cvx has ended, instead of Windows at the next restart.
  bool leaveCvx = false;
};

// Removes what install put in place. `targetDir` holds the files. True when
// everything went; false when something stays (each reported).
bool remove(const std::filesystem::path& targetDir, std::FILE* out, const RemoveOptions& options = {});

}  // namespace velcvx::tools::setup
