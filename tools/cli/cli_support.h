// Helpers shared by the cvx subcommands that tune the effect (settings,
// blob, plot): files and standard streams, the settings key of the store,
// and the exit codes they all use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "tools/cli/cli_files.h"  // useExistingStore, writeFileAtomically

namespace velcvx::tools::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // also: "differs" for diff, "bad" for show
inline constexpr int kExitUsage = 2;

// The key every setting lives under, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSettingsKeyDisplay =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox";

// Reads a whole file, or standard input for "-". False with `problem` set
// on failure.
bool readInput(const std::string& path, std::vector<uint8_t>& out, std::string& problem);

// Writes `bytes` to `path` whole or not at all (writeFileAtomically); "-"
// writes to standard output. Without `replace` an existing file is kept and
// the write fails.
bool writeOutput(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                 std::string& problem);

// A short description of a registry status ("not found (error 2)").
std::string describeStatus(LSTATUS status);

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

}  // namespace velcvx::tools::cli
