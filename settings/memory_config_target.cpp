/*
 * Keeps a config record, dirty mark and coefficient set in memory, with each method here that
 * touches them after construction taking the same recursive lock, so a caller already holding it
 * can call them.
 */
#include "settings/memory_config_target.h"

#include "engine/filterbank/builtin_tables.h"

namespace velcvx {

MemoryConfigTarget::MemoryConfigTarget() : set_(factorySet) { InitializeCriticalSection(&lock_); }

MemoryConfigTarget::~MemoryConfigTarget() { DeleteCriticalSection(&lock_); }

void MemoryConfigTarget::getConfig(EngineConfig& out) {
  ScopedConfigLock lock(*this);
  out = config_;
}

void MemoryConfigTarget::setConfig(const EngineConfig& in) {
  ScopedConfigLock lock(*this);
  config_ = in;
}

void MemoryConfigTarget::markConfigDirty() {
  ScopedConfigLock lock(*this);
  dirty_ = true;
}

bool MemoryConfigTarget::dirty() {
  ScopedConfigLock lock(*this);
  return dirty_;
}

void MemoryConfigTarget::clearDirty() {
  ScopedConfigLock lock(*this);
  dirty_ = false;
}

CoefficientSet MemoryConfigTarget::loadedSetCopy() {
  ScopedConfigLock lock(*this);
  // The copy is made before the lock is released.
  return set_;
}

}  // namespace velcvx
