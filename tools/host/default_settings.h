// The settings `cvx process` runs the effect with when the user names no
// registry store: those of the store `cvx settings` shows and changes, only
// read, or where it holds none the built-in defaults, under the key the
// effect reads:
//
//   "ClarivoxEnabled"              REG_DWORD 1
//   "AutoVolumeAdjustmentEnabled"  REG_DWORD 0 (the automatic level control off)
//   "ClarivoxData"                 REG_BINARY, the built-in coefficient set
//
// Also what the tool needs to know about the effect's timing: the effect
// reports a latency of 0 to its host, so the tool asks the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_api.h"
#include "install/setup/reset_settings.h"  // kDefaultAutoVolume
#include "settings/settings_key.h"  // kSettingsKeyPath

namespace velcvx::tools {

// The effect's latency in frames, asked of the engine (its latencyFramesWith)
// for the default configuration with the automatic level control on or off.
// The object's GetLatency says 0, so a host that wants output aligned with
// its input must ask this itself.
int64_t effectLatencyFrames(bool levelerOn);

// kDefaultAutoVolume, "AutoVolumeAdjustmentEnabled" of the default
// settings, is the installation's (install/setup/reset_settings.h): `cvx
// process` streams with what a fresh installation gets.

// Header gains of the built-in blob. The effect's default configuration
// carries the filter bank's gain words 515 and 25844 (the built-in set's
// default gains in Q12): both outside the -200..200 tenths of a dB that the
// filter bank takes as gains, so the filter bank runs at unity gain. The blob
// holds gains in dB and the effect takes ten times them, truncated, as the
// words; 51.5 and 2584.45 give exactly 515 and 25844 back (51.5 x 10 is exact
// in single precision, 2584.45 x 10 rounds to 25844.5), so with this blob the
// engine gets exactly the default configuration. (0 dB and 0 dB would give
// the same audio through words 0 and 0, but not the same configuration.)
// `cvx blob make` writes 2584.4 dB (tuning::productDefaultHeader), the same
// word by another float; each blob keeps its bytes.
inline constexpr float kBuiltinBlobInputGainDb = 51.5f;
inline constexpr float kBuiltinBlobOutputGainDb = 2584.45f;

// The 16056-byte "ClarivoxData" blob of the built-in coefficient set
// (factorySet), encoded by tuning::encode: the two gains above, the set's
// default ceiling (14 dB) and slope selector (500), then b0, b1, b2, -a1 and
// -a2 of sections 0 and 1, columns 0 to 400, as float32. Each Q28 value q of
// the set is stored as the float q / 2^28 (exact: every built-in value came
// from a float by the same rule), so the effect's conversion (x * 2^28 in
// single precision, +/-0.5, truncated) gives q back.
std::vector<uint8_t> builtinCoefficientBlob();

// Writes the three processing values of the default settings under
// HKEY_LOCAL_MACHINE\<kSettingsKeyPath> in the current registry store, with
// "AutoVolumeAdjustmentEnabled" = `autoVolume`. Returns the first failing
// Win32 status, or ERROR_SUCCESS.
LSTATUS writeDefaultSettings(DWORD autoVolume = kDefaultAutoVolume);

// "AutoVolumeAdjustmentEnabled" of the current store is REG_DWORD 1: the
// automatic level control runs whenever the effect processes.
bool levelerSwitchedOn();

#if !defined(_WIN32)
// (The platform layer's registry store: POSIX only. Windows has one
// registry.)
// Points the registry functions of this process, and of the modules it
// loads, at one store for the lifetime of the object (VELCVX_REGISTRY_ROOT;
// the previous value comes back afterwards). Set it up before the module is
// loaded and end it after the module is freed: no thread may read the
// registry while it changes.
class ScopedRegistryStore {
 public:
  ScopedRegistryStore() = default;
  ScopedRegistryStore(const ScopedRegistryStore&) = delete;
  ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;
  // Restores the variable and removes a temporary store with its contents.
  ~ScopedRegistryStore();

  // The store in `directory`, which must exist.
  bool useExisting(const std::string& directory, std::string& error);
  // A new, empty store in a temporary directory of its own.
  bool createTemporary(std::string& error);
  // The settings of the user's store, the one `cvx settings` and `cvx reg`
  // use without --store ($VELCVX_REGISTRY_ROOT, else
  // $XDG_DATA_HOME/velcvx/registry, else ~/.local/share/velcvx/registry),
  // only read: nothing in it is written, created or removed. A store that
  // holds any of the four values ("ClarivoxEnabled",
  // "AutoVolumeAdjustmentEnabled", "ClarivoxData", "Log") is used as it is:
  // the effect judges it as it would installed, so a value missing or bad
  // makes it pass audio through, as 'cvx settings show' says. A store that
  // holds none of them, or no store at all (which is then not made), gives
  // way to useBuiltinDefaults(), and builtinValues() names the three
  // processing values.
  bool useDefault(const std::string& modulePath, std::string& error);

  // The built-in default store for the module at `modulePath`: its
  // registration (DllRegisterServer) and writeDefaultSettings(). It is
  // built once, in the user's cache directory ($XDG_CACHE_HOME/velcvx,
  // else ~/.cache/velcvx), under a name taken from the module file (path,
  // size, modification time, inode) and the default settings, and reused,
  // only read, by every later run: building it takes dozens of synced
  // writes, opening it a few reads. It is built aside and renamed into
  // place, so runs at the same time see either no store or a whole one.
  // Without a cache directory to write, a temporary store is built instead
  // (and removed at the end). Loads and frees the module while building.
  bool useBuiltinDefaults(const std::string& modulePath, std::string& error);

  const std::string& root() const { return root_; }
  // After useDefault: the processing values taken from the built-in
  // defaults (all three, when the user's store holds no settings; else
  // none).
  const std::vector<std::string>& builtinValues() const { return builtinValues_; }
  // Where the settings came from, as a report says it: "the store DIR", or
  // "the built-in defaults (DIR holds no settings)".
  const std::string& source() const { return source_; }
  // The folder of a temporary store (removed at the end), else empty.
  const std::string& temporaryBase() const { return temporaryBase_; }

 private:
  void publish();

  bool active_ = false;
  bool hadPrevious_ = false;
  std::string previous_;
  std::string root_;
  std::string temporaryBase_;  // removed at the end when not empty
  std::vector<std::string> builtinValues_;
  std::string source_;
};

// Fills the current store as useDefault does: the module's registration
// and the default settings.
bool writeDefaultStore(const std::string& modulePath, std::string& error);

#endif  // !_WIN32

}  // namespace velcvx::tools
