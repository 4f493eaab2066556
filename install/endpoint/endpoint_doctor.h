// `cvx endpoint doctor`: everything the effect needs to run on a Windows
// machine, checked one by one, each failure explained with its fix.
//   - the module file named by the class registration exists and is a
//     64-bit module;
//   - the class (HKCR\CLSID\{CLSID}\InprocServer32) and the audio engine's
//     APO registration (HKCR\AudioEngine\AudioProcessingObjects\{CLSID})
//     are there;
//   - the settings keep the effect on (as `cvx settings show` judges them);
//   - each endpoint cvx attached is still bound (a driver or Windows update
//     rewrites FxProperties) and has its enhancements on; at least one
//     endpoint runs the effect;
//   - the audio engine loads unsigned modules (DisableProtectedAudioDG = 1):
//     the module is not signed.
// With `repair`, endpoints whose backup says cvx attached them are bound
// again first; with `allowUnsigned`, DisableProtectedAudioDG is set to 1
// (its earlier state kept under cvx's key, see restoreAudioPolicy).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velcvx::tools::endpoint {

struct Check {
  std::string title;
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // empty when ok
};

struct DoctorOptions {
  bool repair = false;
  bool allowUnsigned = false;
  // The settings' verdict: true when the effect runs with them, with a
  // line saying why or why not.
  std::function<bool(std::string& why)> settingsVerdict;
};

struct DoctorResult {
  std::vector<std::string> repairs;  // what --repair and --allow-unsigned did
  std::vector<Check> checks;
  bool allHold() const;
};

DoctorResult runDoctor(const DoctorOptions& options);

// The module file as the class registration names it (the default value
// of HKCR\CLSID\{CLSID}\InprocServer32, environment variables expanded on Windows); empty when
// not registered.
std::string registeredModulePath();

// True when `path` is a 64-bit x86 module: PE32+ with machine AMD64, or on
// POSIX builds an ELF64 x86-64 shared object. False with `problem` set.
bool isModule64(const std::string& path, std::string& problem);

// Sets DisableProtectedAudioDG = 1 (REG_DWORD), keeping its earlier state
// under cvx's key the first time. `result` says what happened.
bool allowUnsignedModules(std::string& result);

// Puts DisableProtectedAudioDG back as it was before --allow-unsigned set it
// (deleted when it was absent). True when there was nothing to do.
bool restoreAudioPolicy(std::string& problem);

}  // namespace velcvx::tools::endpoint
