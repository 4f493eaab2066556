// What the settings store needs of the object that holds an APO object's
// master EngineConfig: take-change-put of the record under its lock, the
// dirty mark that sends it to the engine, and the engine's loadedSet.
//
// The stream processor (apo/) implements this interface, so that settings/
// depends only on the engine and the platform, never on apo/.
//
// Locking: configLock() is one recursive critical section. Every writer holds
// it from getConfig through setConfig (and markConfigDirty where the change
// must reach the engine), and while it writes loadedSet(); the engine's
// initialise and apply entry points run under the same lock. Never hold it
// while waiting for anything.
#pragma once

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "platform/win32_api.h"

namespace velcvx {

class ConfigTarget {
 public:
  // Copies the whole master record into `out`, holding configLock. Any thread.
  virtual void getConfig(EngineConfig& out) = 0;
  // Replaces the whole master record by `in`, holding configLock; leaves the
  // dirty mark alone. Any thread except the real-time one.
  virtual void setConfig(const EngineConfig& in) = 0;
  // Marks the master record for the engine to apply before its next chunk,
  // holding configLock. Any thread except the real-time one.
  virtual void markConfigDirty() = 0;
  // The recursive lock guarding the record, its dirty mark and loadedSet.
  virtual CRITICAL_SECTION& configLock() = 0;
  // The engine's coefficient set read by the filter-bank setup (coefficient
  // source 1). Write it only while holding configLock.
  virtual CoefficientSet& loadedSet() = 0;

 protected:
  ConfigTarget() = default;
  ConfigTarget(const ConfigTarget&) = default;
  ConfigTarget& operator=(const ConfigTarget&) = default;
  ~ConfigTarget() = default;
};

// Holds a target's configLock for the lifetime of the object.
class ScopedConfigLock {
 public:
  explicit ScopedConfigLock(ConfigTarget& target) noexcept : lock_(target.configLock()) {
    EnterCriticalSection(&lock_);
  }
  ~ScopedConfigLock() { LeaveCriticalSection(&lock_); }
  ScopedConfigLock(const ScopedConfigLock&) = delete;
  ScopedConfigLock& operator=(const ScopedConfigLock&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

}  // namespace velcvx
