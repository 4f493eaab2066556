// A ConfigTarget that holds the master record, its dirty mark and the
// coefficient set in memory under one recursive lock, as an APO object's
// stream processor holds them, without an engine behind it. For reading the
// settings the way the product does (cvx's view of the store) and for tests
// of the settings store. The set starts with the built-in contents, as an
// engine's loadedSet does.
#pragma once

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "platform/win32_api.h"
#include "settings/config_target.h"

namespace velcvx {

class MemoryConfigTarget final : public ConfigTarget {
 public:
  MemoryConfigTarget();
  ~MemoryConfigTarget();
  MemoryConfigTarget(const MemoryConfigTarget&) = delete;
  MemoryConfigTarget& operator=(const MemoryConfigTarget&) = delete;

  void getConfig(EngineConfig& out) override;
  void setConfig(const EngineConfig& in) override;
  void markConfigDirty() override;
  CRITICAL_SECTION& configLock() override { return lock_; }
  CoefficientSet& loadedSet() override { return set_; }

  // The record itself, for single-threaded use (no lock).
  EngineConfig& config() { return config_; }
  // The dirty mark, and a copy of the set, each read under the lock.
  bool dirty();
  void clearDirty();
  CoefficientSet loadedSetCopy();

 private:
  CRITICAL_SECTION lock_;
  EngineConfig config_{};
  bool dirty_ = false;
  CoefficientSet set_;
};

}  // namespace velcvx
