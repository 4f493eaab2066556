#include "tools/host/default_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/filterbank/builtin_tables.h"
#include "engine/processing_engine.h"
#include "settings/settings_store.h"  // the value names
#include "tools/tuning/blob_model.h"

namespace velcvx::tools {

int64_t effectLatencyFrames(bool levelerOn) {
  return ProcessingEngine::latencyFramesWith(defaultEngineConfig(48000, 480, levelerOn));
}

std::vector<uint8_t> builtinCoefficientBlob() {
  const blob::Header header{kBuiltinBlobInputGainDb, kBuiltinBlobOutputGainDb,
                            factorySet.defaultCeiling, factorySet.slopeSelect};
  return blob::encode(blob::fromCoefficientSet(factorySet, header));
}

LSTATUS writeDefaultSettings(DWORD autoVolume) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  const DWORD enabled = 1;
  const std::vector<uint8_t> blob = builtinCoefficientBlob();
  status = RegSetValueExW(key, kValueClarivoxEnabled, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&enabled), sizeof enabled);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, kValueAutoVolume, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&autoVolume), sizeof autoVolume);
  }
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, kValueClarivoxData, 0, REG_BINARY, blob.data(),
                            static_cast<DWORD>(blob.size()));
  }
  const LSTATUS closed = RegCloseKey(key);
  return status != ERROR_SUCCESS ? status : closed;
}

bool levelerSwitchedOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key, kValueAutoVolume, nullptr, &type,
                                          reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

// ---------------------------------------------------------------------------

#if !defined(_WIN32)
ScopedRegistryStore::~ScopedRegistryStore() {
  if (active_) {
    if (hadPrevious_) {
      ::setenv("VELCVX_REGISTRY_ROOT", previous_.c_str(), 1);
    } else {
      ::unsetenv("VELCVX_REGISTRY_ROOT");
    }
  }
  if (!temporaryBase_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporaryBase_, ec);
  }
}

void ScopedRegistryStore::publish() {
  if (!active_) {
    if (const char* old = std::getenv("VELCVX_REGISTRY_ROOT")) {
      hadPrevious_ = true;
      previous_ = old;
    }
    active_ = true;
  }
  ::setenv("VELCVX_REGISTRY_ROOT", root_.c_str(), 1);
}

bool ScopedRegistryStore::useExisting(const std::string& directory, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    error = "no registry store at '" + directory + "' (not a directory)";
    return false;
  }
  root_ = std::filesystem::absolute(directory, ec).string();
  if (ec) root_ = directory;
  publish();
  return true;
}

bool ScopedRegistryStore::createTemporary(std::string& error) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "cvx-settings-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a temporary registry store in '" + tmp.string() + "': " + std::strerror(errno);
    return false;
  }
  temporaryBase_ = pattern;
  root_ = (std::filesystem::path(pattern) / "registry").string();
  publish();
  return true;
}
#endif  // !_WIN32

}  // namespace velcvx::tools
