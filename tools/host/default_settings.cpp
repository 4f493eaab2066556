#include "tools/host/default_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/filterbank/builtin_tables.h"
#if !defined(_WIN32)
#include "platform/registry/registry_store.h"  // storeRoot: the POSIX store only
#endif
#include "engine/processing_engine.h"
#include "settings/settings_store.h"  // the value names
#include "tools/host/apo_host.h"
#include "tuning/blob_model.h"

namespace velcvx::tools {

// The configuration is fixed at 48 kHz and 480-frame periods, so a caller streaming at another
// rate gets the same frame count.
int64_t effectLatencyFrames(bool levelerOn) {
  return ProcessingEngine::latencyFramesWith(defaultEngineConfig(48000, 480, levelerOn));
}

std::vector<uint8_t> builtinCoefficientBlob() {
  const tuning::Header header{kBuiltinBlobInputGainDb, kBuiltinBlobOutputGainDb,
                            factorySet.defaultCeiling, factorySet.slopeSelect};
  return tuning::encode(tuning::fromCoefficientSet(factorySet, header));
}

LSTATUS writeDefaultSettings(DWORD autoVolume) {
  HKEY key = nullptr;
  // Opens the key when it exists and creates it otherwise, so this works on an empty store and
  // overwrites the values in a filled one.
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
  // Closed on the failure path too. A write error takes precedence over the close status, and
  // values written before the error stay in the store.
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
  // Anything but a four-byte REG_DWORD of exactly 1 counts as off: a missing value, a REG_BINARY
  // of the same bytes, or a DWORD of 2.
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

bool writeDefaultStore(const std::string& modulePath, std::string& error) {
  const LSTATUS status = writeDefaultSettings(kDefaultAutoVolume);
  if (status != ERROR_SUCCESS) {
    error = "cannot write the default settings (Win32 error " + std::to_string(status) + ")";
    return false;
  }
  ApoModule module;
  HostError hostError;
  // Short-circuits at the first failing step, so hostError describes that step. A failed unload
  // also makes the whole call fail.
  if (!module.load(modulePath, hostError) || !module.registerServer(kVelCvxApoClsid, hostError) ||
      !module.unload(hostError)) {
    error = hostError.message();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

#if !defined(_WIN32)
namespace {

namespace fs = std::filesystem;

// The stored default is valid for one module file and one set of default
// settings; its name says which (FNV-1a over both).
constexpr const char* kDefaultStoreFormat = "velcvx default store 1";

// Takes the running hash, so hashing two buffers in turn equals hashing them joined. The
// multiplication wraps modulo 2^64, as the algorithm requires.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// "default-store-<16 hex digits>", or empty when the module is not there.
std::string defaultStoreName(const std::string& modulePath) {
  struct stat status{};
  if (::stat(modulePath.c_str(), &status) != 0) return {};
  // The module's contents are not read; its file metadata stands in for them, so a rebuilt module
  // gets a new name. The path is hashed as given, so two spellings of one path give two stores.
  const std::string identity = std::string(kDefaultStoreFormat) + " " + std::to_string(kDefaultAutoVolume) + "\n" +
                               modulePath + "\n" +
                               std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                               std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ino) + " " +
                               std::to_string(status.st_dev) + "\n";
  const std::vector<uint8_t> blob = builtinCoefficientBlob();
  uint64_t hash = fnv1a(0xCBF29CE484222325ull, identity.data(), identity.size());
  hash = fnv1a(hash, blob.data(), blob.size());
  // Needs 31 bytes: 14 for the prefix, 16 hex digits and the terminator.
  char name[40];
  std::snprintf(name, sizeof name, "default-store-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// $XDG_CACHE_HOME/velcvx or ~/.cache/velcvx; empty when neither is set.
fs::path cacheDirectory() {
  // A relative or empty value counts as unset, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "velcvx";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".cache" / "velcvx";
  }
  return {};
}

// The store at the current root holds the default settings as written.
bool holdsDefaultSettings() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const std::vector<uint8_t> expected = builtinCoefficientBlob();
  // One spare byte lets a value one byte too long be read whole and then fail the comparison by
  // its size.
  std::vector<uint8_t> blob(expected.size() + 1);
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(blob.size());
  const LSTATUS status = RegQueryValueExW(key, WSTR("ClarivoxData"), nullptr, &type, blob.data(), &size);
  blob.resize(size);
  DWORD autoVolume = 0;
  DWORD autoVolumeType = 0;
  DWORD autoVolumeSize = sizeof autoVolume;
  const LSTATUS autoVolumeStatus =
      RegQueryValueExW(key, WSTR("AutoVolumeAdjustmentEnabled"), nullptr, &autoVolumeType,
                       reinterpret_cast<BYTE*>(&autoVolume), &autoVolumeSize);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_BINARY && blob == expected && autoVolumeStatus == ERROR_SUCCESS &&
         autoVolumeType == REG_DWORD && autoVolume == kDefaultAutoVolume;
}

}  // namespace

ScopedRegistryStore::~ScopedRegistryStore() {
  if (active_) {
    if (hadPrevious_) {
      ::setenv("VELCVX_REGISTRY_ROOT", previous_.c_str(), 1);
    } else {
      ::unsetenv("VELCVX_REGISTRY_ROOT");
    }
  }
  // Set by createTemporary alone, so stores from useExisting and the cache are left on disk.
  // Errors while removing are ignored.
  if (!temporaryBase_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporaryBase_, ec);
  }
}

void ScopedRegistryStore::publish() {
  // useDefault publishes several roots in turn. Saving the old value just the first time keeps a
  // later call from recording one of our own roots as the value to restore.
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
  source_ = "the store " + directory;
  publish();
  return true;
}

bool ScopedRegistryStore::createTemporary(std::string& error) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "cvx-settings-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` is the name of the created
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a temporary registry store in '" + tmp.string() + "': " + std::strerror(errno);
    return false;
  }
  temporaryBase_ = pattern;
  root_ = (std::filesystem::path(pattern) / "registry").string();
  publish();
  return true;
}

namespace {

// The store at the current root holds at least one of the four values under
// the settings key (a damaged one counts: the effect judges it). A store
// that is not there is not opened, since opening a key of it would create
// its folders.
bool holdsAnySetting(const std::string& root) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(root) / "HKEY_LOCAL_MACHINE", ec)) return false;
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) return opened != ERROR_FILE_NOT_FOUND;
  bool holds = false;
  for (const WCHAR* name : {kValueClarivoxEnabled, kValueAutoVolume, kValueClarivoxData, kValueLog}) {
    DWORD type = 0;
    DWORD size = 0;
    holds = holds || RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_FILE_NOT_FOUND;
  }
  RegCloseKey(key);
  return holds;
}

}  // namespace

bool ScopedRegistryStore::useDefault(const std::string& modulePath, std::string& error) {
  builtinValues_.clear();
  const std::string userRoot = velcvx::platform::registry::storeRoot();
  // A store that holds settings is the user's word on them, as the
  // product installed would take it: used as it is, a value missing or
  // refused making the effect pass audio through, exactly as 'cvx settings
  // show' says. One that holds none (or no store at all) is a fresh user's.
  if (holdsAnySetting(userRoot)) {
    root_ = userRoot;
    source_ = "the store " + userRoot;
    publish();
    return true;
  }
  builtinValues_ = {"ClarivoxEnabled", "AutoVolumeAdjustmentEnabled", "ClarivoxData"};
  if (!useBuiltinDefaults(modulePath, error)) return false;
  source_ = "the built-in defaults (" + userRoot + " holds no settings)";
  return true;
}

bool ScopedRegistryStore::useBuiltinDefaults(const std::string& modulePath, std::string& error) {
  const std::string name = defaultStoreName(modulePath);
  const fs::path cache = cacheDirectory();
  std::error_code ec;
  if (!name.empty() && !cache.empty()) {
    const fs::path stored = cache / name;
    // Reused as it is when it holds what it should (a store damaged since
    // is built again).
    if (fs::is_directory(stored / "registry", ec)) {
      root_ = (stored / "registry").string();
      publish();
      if (holdsDefaultSettings()) return true;
      fs::remove_all(stored, ec);
    }
    fs::create_directories(cache, ec);
    std::string pattern = (cache / ".building-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      const fs::path building = pattern;
      root_ = (building / "registry").string();
      publish();
      std::ofstream(building / "module") << modulePath << "\n";
      if (!writeDefaultStore(modulePath, error)) {
        fs::remove_all(building, ec);
        return false;
      }
      // Into place; when another run was first, its store is as good.
      if (::rename(building.c_str(), stored.c_str()) != 0) {
        fs::remove_all(building, ec);
      } else {
        // Stores built for earlier versions of the same module file go, and
        // so do stores an interrupted run left half built an hour ago.
        const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const fs::directory_entry& entry : fs::directory_iterator(cache, ec)) {
          const std::string entryName = entry.path().filename().string();
          std::error_code timeError;
          if (entryName.rfind(".building-", 0) == 0 && entry.last_write_time(timeError) < anHourAgo && !timeError) {
            fs::remove_all(entry.path(), ec);
            continue;
          }
          if (entry.path() == stored || entryName.rfind("default-store-", 0) != 0) continue;
          std::ifstream owner(entry.path() / "module");
          std::string line;
          if (std::getline(owner, line) && line == modulePath) fs::remove_all(entry.path(), ec);
        }
      }
      root_ = (stored / "registry").string();
      publish();
      if (holdsDefaultSettings()) return true;
    }
  }
  // No cache to keep it in: a temporary store for this run.
  if (!createTemporary(error)) return false;
  return writeDefaultStore(modulePath, error);
}
#endif  // !_WIN32

}  // namespace velcvx::tools
