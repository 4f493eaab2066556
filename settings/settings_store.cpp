/*
 * Turns registry values under the settings key into changes to a shared engine configuration and
 * one shared atomic on/off flag. Each read opens the key afresh, and the object itself caches
 * nothing. Configuration changes are made as read, modify and write back under one
 * ScopedConfigLock, so an update by another holder of that lock is not overwritten. The processing
 * readers pass a local verdict along, and only their public wrappers store it in the flag. The
 * first reader sets the verdict and the later two can only clear it, so their order matters.
 */
#include "settings/settings_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/atl/reg_key.h"
#include "tuning/coefficient_blob.h"

namespace velcvx {

namespace {

// Opens the settings key for reading; ERROR_SUCCESS or the error.
LONG openSettingsKey(ATL::CRegKey& key) noexcept {
  return key.Open(HKEY_LOCAL_MACHINE, kSettingsKeyPath, KEY_READ);
}

struct DwordQuery {
  bool succeeded = false;
  DWORD type = REG_NONE;
  uint32_t value = 0;  // what the query left in the 4-byte buffer; 0 on failure
};

// Queries `name` into a 4-byte buffer holding 0.
DwordQuery queryDword(ATL::CRegKey& key, LPCWSTR name) noexcept {
  // A failed query returns this untouched, so callers see REG_NONE and 0. That includes a value
  // longer than 4 bytes, which fails with ERROR_MORE_DATA. A shorter value succeeds with the
  // remaining bytes still 0, so callers must check the type as well as the number.
  DwordQuery result;
  unsigned char buffer[4] = {};
  DWORD type = REG_NONE;
  DWORD bytes = sizeof buffer;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, buffer, &bytes);
  if (status != ERROR_SUCCESS) return result;
  result.succeeded = true;
  result.type = type;
  std::memcpy(&result.value, buffer, sizeof buffer);
  return result;
}

}  // namespace

SettingsStore::SettingsStore(std::shared_ptr<ConfigTarget> target,
                             std::shared_ptr<std::atomic<bool>> clarivoxEnabled) noexcept
    : target_(std::move(target)), clarivoxEnabled_(std::move(clarivoxEnabled)) {}

void SettingsStore::loadDefaults() const {
  // The product's default configuration (the leveler off until its switch
  // is read) for the format, the two stages' enable words and compared
  // words; the record's other words and the reserved sections are kept.
  constexpr EngineConfig kDefaults = defaultEngineConfig(48000, 480, false);
  ScopedConfigLock lock(*target_);
  EngineConfig config;
  target_->getConfig(config);
  config.sampleRate = kDefaults.sampleRate;
  config.channelCount = kDefaults.channelCount;
  config.framesPerBuffer = kDefaults.framesPerBuffer;
  config.equaliserEnabled() = kDefaults.equaliserEnabled();
  std::copy_n(kDefaults.equaliser().params, kFilterBankWordCount, config.equaliser().params);
  config.equaliser().extraCount = 0;
  config.levelerEnabled() = kDefaults.levelerEnabled();
  std::copy_n(kDefaults.leveler().params, kLevelerWordCount, config.leveler().params);
  config.leveler().extraCount = 0;
  target_->setConfig(config);
}

// A failed step does not stop the later ones. With the switch at 0, auto volume at 1 and a good
// blob, section3Enabled still becomes 1 and the blob is applied, but false is published.
void SettingsStore::readProcessingValues() const {
  bool enabled = false;
  readEnabledSwitch(enabled);
  readAutoVolumeSwitch(enabled);
  readCoefficientBlob(enabled);
  clarivoxEnabled_->store(enabled, std::memory_order_release);
}

void SettingsStore::readEnabledSwitch() const {
  bool enabled = false;
  readEnabledSwitch(enabled);
  clarivoxEnabled_->store(enabled, std::memory_order_release);
}

void SettingsStore::readAutoVolumeSwitch() const {
  // Starts true so that only a failure shows. Called alone, this can switch processing off but
  // never on.
  bool enabled = true;
  readAutoVolumeSwitch(enabled);
  if (!enabled) clarivoxEnabled_->store(false, std::memory_order_release);
}

void SettingsStore::readCoefficientBlob() const {
  bool enabled = true;
  readCoefficientBlob(enabled);
  if (!enabled) clarivoxEnabled_->store(false, std::memory_order_release);
}

void SettingsStore::readEnabledSwitch(bool& enabled) const {
  enabled = false;
  ATL::CRegKey key;
  if (openSettingsKey(key) != ERROR_SUCCESS) return;
  const DwordQuery query = queryDword(key, kValueClarivoxEnabled);
  enabled = query.succeeded && query.type == REG_DWORD && query.value == 1;
  key.Close();
}

void SettingsStore::readAutoVolumeSwitch(bool& enabled) const {
  ATL::CRegKey key;
  if (openSettingsKey(key) != ERROR_SUCCESS) {
    enabled = false;
    return;
  }
  const DwordQuery query = queryDword(key, kValueAutoVolume);
  // The verdict and the stored word are separate: a DWORD of 7 clears `enabled` yet still goes
  // into section3Enabled as 7, and a missing value goes in as 0.
  if (!query.succeeded || query.type != REG_DWORD || query.value > 1) enabled = false;
  key.Close();
  const auto word = static_cast<int32_t>(query.value);
  ScopedConfigLock lock(*target_);
  EngineConfig config;
  target_->getConfig(config);
  // An unchanged word is neither written nor marked dirty, so repeated passes over the same
  // settings cause no extra work.
  if (config.section3Enabled != word) {
    config.section3Enabled = word;
    target_->setConfig(config);
    target_->markConfigDirty();
  }
}

void SettingsStore::readCoefficientBlob(bool& enabled) const {
  ATL::CRegKey key;
  if (openSettingsKey(key) != ERROR_SUCCESS) {
    enabled = false;
    return;
  }
  // The size first: a value of any other size is refused unread, however
  // large it is.
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key, kValueClarivoxData, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size != kBlobBytes) {
    key.Close();
    enabled = false;
    return;
  }
  // Off the real-time path; the two 16 KiB records live on this thread's stack.
  unsigned char bytes[kBlobBytes] = {};
  // The value may have changed since the size query, so the capacity is set again and status, type
  // and size are all checked anew. The parser runs last, only on a full-length blob.
  size = sizeof bytes;
  const LSTATUS status = RegQueryValueExW(key, kValueClarivoxData, nullptr, &type, bytes, &size);
  key.Close();
  CoefficientBlob blob;
  if (status != ERROR_SUCCESS || type != REG_BINARY || size != kBlobBytes ||
      parseCoefficientBlob(bytes, size, blob) != BlobError::kNone) {
    enabled = false;
    return;
  }

  // Taken only after parsing succeeds, so a bad blob leaves the tables and the words as they were,
  // and no registry call runs under the lock.
  ScopedConfigLock lock(*target_);
  EngineConfig config;
  target_->getConfig(config);
  applyCoefficientBlob(blob, target_->loadedSet(), config.equaliser());
  target_->setConfig(config);
}

bool SettingsStore::readLogSwitch() noexcept {
  ATL::CRegKey key;
  if (openSettingsKey(key) != ERROR_SUCCESS) return false;
  const DwordQuery query = queryDword(key, kValueLog);
  const bool on = query.succeeded && query.type == REG_DWORD && query.value == 1;
  if (key.Close() != ERROR_SUCCESS) return false;
  return on;
}

}  // namespace velcvx
