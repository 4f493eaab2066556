// Helpers shared by the cvx subcommands that tune the effect (settings,
// blob, plot): files and standard streams and the settings key of the
// store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "settings/settings_key.h"
#include "toolkit/cli_files.h"  // readInput, useExistingStore, writeFileAtomically
#include "toolkit/cli_options.h"  // the exit codes, OptionParser

namespace velcvx::tools::cli {

// The key every setting lives under, with its hive.
using ::velcvx::kSettingsKeyDisplay;

// Writes `bytes` to `path` whole or not at all (writeFileAtomically); "-"
// writes to standard output. Without `replace` an existing file is kept and
// the write fails.
bool writeOutput(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                 std::string& problem);


// One value of the settings key as stored.
struct StoredValue {
  LSTATUS status = ERROR_SUCCESS;  // ERROR_FILE_NOT_FOUND when the key or value is missing
  DWORD type = 0;
  std::vector<uint8_t> data;
  bool present() const { return status == ERROR_SUCCESS; }
};

// Reads `name` under the settings key (opened KEY_READ and closed again).
StoredValue readSetting(const WCHAR* name);

// Writes one value under the settings key, creating the key if needed. Each
// value is written whole (the store replaces a value atomically).
LSTATUS writeSetting(const WCHAR* name, DWORD type, std::span<const uint8_t> data);
LSTATUS writeDwordSetting(const WCHAR* name, uint32_t value);

// How a value is stored, in a few words: "REG_DWORD 1", "REG_BINARY, 888
// bytes", "missing", "unreadable: ...".
std::string describeStored(const StoredValue& v);

}  // namespace velcvx::tools::cli
