// Test support for tests that read the settings: a private registry store
// per test (the platform's own store, through its environment variable),
// writes of the settings values in this process or from a second one,
// coefficient blobs, and a plain ConfigTarget.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "platform/atl/reg_key.h"
#include "platform/testing/os_test_support.h"
#include "platform/testing/registry_test_support.h"
#include "tuning/coefficient_blob.h"
#include "tuning/testing/blob_bytes.h"
#include "settings/config_target.h"
#include "settings/memory_config_target.h"
#include "settings/settings_store.h"

namespace velcvx::settings_test {

using platform::registry_test::TempRegistryRoot;

// ---- writes in this process ----

inline LONG createSettingsKey() {
  ATL::CRegKey key;
  return key.Create(HKEY_LOCAL_MACHINE, kSettingsKeyPath);
}

inline LONG writeValue(LPCWSTR name, DWORD type, const void* data, std::size_t size) {
  ATL::CRegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, kSettingsKeyPath);
  if (rc != ERROR_SUCCESS) return rc;
  return key.SetValue(name, type, data, static_cast<ULONG>(size));
}

inline LONG writeDword(LPCWSTR name, DWORD value) {
  return writeValue(name, REG_DWORD, &value, sizeof value);
}

inline LONG writeBinary(LPCWSTR name, const std::vector<unsigned char>& bytes) {
  return writeValue(name, REG_BINARY, bytes.data(), bytes.size());
}

inline LONG writeString(LPCWSTR name, LPCWSTR text) {
  ATL::CRegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, kSettingsKeyPath);
  if (rc != ERROR_SUCCESS) return rc;
  return key.SetStringValue(name, text);
}

inline LONG deleteValue(LPCWSTR name) {
  ATL::CRegKey key;
  LONG rc = key.Open(HKEY_LOCAL_MACHINE, kSettingsKeyPath, KEY_READ | KEY_WRITE);
  if (rc != ERROR_SUCCESS) return rc;
  return key.DeleteValue(name);
}

inline LONG deleteSettingsKey() {
  ATL::CRegKey parent;
  LONG rc = parent.Open(HKEY_LOCAL_MACHINE, kSettingsParentKeyPath, KEY_READ | KEY_WRITE);
  if (rc != ERROR_SUCCESS) return rc;
  return parent.RecurseDeleteKey(kSettingsKeyLeaf);
}

// ---- coefficient blobs ----

using tuning_test::BlobBytes;

// ---- writes from a second process ----

#ifdef VELCVX_SETTINGS_TEST_WRITER
// Runs settings_test_writer with `args` in a process of its own (same
// environment, so the same store) and returns its exit code.
inline int runWriter(const std::vector<std::string>& args) {
  std::vector<std::string> all = {VELCVX_SETTINGS_TEST_WRITER};
  all.insert(all.end(), args.begin(), args.end());
  return platform::os_test::runProcess(all);
}

// Writes `blob` to a file under `dir` and has the writer process store it
// as "ClarivoxData".
inline int runWriterBlob(const std::filesystem::path& dir, const BlobBytes& blob) {
  const std::filesystem::path file = dir / "blob.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.bytes().data()),
              static_cast<std::streamsize>(blob.bytes().size()));
  }
  return runWriter({"binary", "ClarivoxData", file.string()});
}
#endif

// ---- a plain config holder ----

// The in-memory holder of the record, its dirty mark and the set (the
// product's own, settings/memory_config_target.h).
using TestConfigTarget = MemoryConfigTarget;

}  // namespace velcvx::settings_test
