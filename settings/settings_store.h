// The settings store: the four values under HKEY_LOCAL_MACHINE
// "SOFTWARE\Velmora\Sonarelle\Clarivox", read only. Each reader opens the key
// (KEY_READ), queries one value and closes the key; nothing is cached.
//
//   "ClarivoxEnabled"              REG_DWORD 1 sets clarivoxEnabled
//   "AutoVolumeAdjustmentEnabled"  REG_DWORD 0/1 -> section3Enabled
//   "ClarivoxData"                 REG_BINARY, the 16056-byte coefficient blob
//                                  -> loadedSet + section 2 words 1..3
//   "Log"                          REG_DWORD 1 switches the capture files on
//
// A bad or missing value is reported only by clearing clarivoxEnabled (the
// object then passes audio through). After a full pass in the order
// readEnabledSwitch, readAutoVolumeSwitch, readCoefficientBlob the flag is
// set exactly when all three values are good.
//
// The store keeps no state besides shared references to one APO object's
// config holder and clarivoxEnabled flag, so copies of it (the settings
// watcher keeps one) keep both alive.
#pragma once

#include <atomic>
#include <memory>

#include "platform/win32_api.h"
#include "settings/config_target.h"
#include "settings/settings_key.h"  // kSettingsKeyPath

namespace velcvx {

inline constexpr const WCHAR* kValueClarivoxEnabled = WSTR("ClarivoxEnabled");
inline constexpr const WCHAR* kValueAutoVolume = WSTR("AutoVolumeAdjustmentEnabled");
inline constexpr const WCHAR* kValueClarivoxData = WSTR("ClarivoxData");
inline constexpr const WCHAR* kValueLog = WSTR("Log");

class SettingsStore {
 public:
  // `target` holds the master EngineConfig and loadedSet; `clarivoxEnabled`
  // is the object's processing switch, read by the real-time thread without
  // a lock. Both must be non-null.
  SettingsStore(std::shared_ptr<ConfigTarget> target,
                std::shared_ptr<std::atomic<bool>> clarivoxEnabled) noexcept;

  // Writes the default configuration into the master copy (take-change-put
  // under configLock): 48000 Hz, 2 channels, 480 frames, section 2 enabled
  // with words {1, 14, 515, 25844} and no extras, section 3 disabled with
  // words {20000, 4000, 20000, 50000, 25, 20, 16384} and no extras; every
  // other field is kept. Not marked dirty. Control thread (Initialize).
  void loadDefaults() const;

  // The three readers below in their order, with clarivoxEnabled published
  // once at the end of the pass: true exactly when all three found their
  // values good. The real-time thread never sees the switch drop in the
  // middle of a pass that leaves it on (which would pass one buffer through
  // unprocessed, undelayed, between processed ones). Control thread
  // (Initialize) and watcher thread.
  void readProcessingValues() const;

  // Clears clarivoxEnabled, then sets it if "ClarivoxEnabled" is REG_DWORD 1.
  // Control thread (Initialize) and watcher thread.
  void readEnabledSwitch() const;

  // Reads "AutoVolumeAdjustmentEnabled" into section3Enabled (the 32 bits
  // read; 0 when missing) and marks the config dirty when that changes it,
  // all in one holding of configLock. Clears clarivoxEnabled when the key
  // cannot be opened (then nothing else changes) or the value is missing,
  // not a DWORD, or above 1. Control thread and watcher thread.
  void readAutoVolumeSwitch() const;

  // Reads "ClarivoxData". A good blob replaces loadedSet's slopeSelect and
  // elements 0..801 of its five tables, and section 2 words 1..3 of the
  // master copy, in one holding of configLock; not marked dirty (the words
  // and tables reach the engine at its next initialise or filter-bank
  // setup). The key missing, the value missing, not REG_BINARY, not exactly
  // 16056 bytes, or holding a bad value (see parseCoefficientBlob): clears
  // clarivoxEnabled and changes nothing else. Control and watcher thread.
  void readCoefficientBlob() const;

  // True when the key opens and "Log" is REG_DWORD 1 and the key closes
  // cleanly. Used once by each stream processor at construction. Any thread
  // except the real-time one.
  static bool readLogSwitch() noexcept;

 private:
  // The readers' work, accumulating the pass's verdict in `enabled` (the
  // first sets it, the later two only clear it) instead of the shared flag.
  void readEnabledSwitch(bool& enabled) const;
  void readAutoVolumeSwitch(bool& enabled) const;
  void readCoefficientBlob(bool& enabled) const;

  std::shared_ptr<ConfigTarget> target_;
  std::shared_ptr<std::atomic<bool>> clarivoxEnabled_;
};

}  // namespace velcvx
