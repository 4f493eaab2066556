// settings_test_writer: changes the settings key from a process of its own,
// the way the product's control software would, for the tests of the
// settings watcher and the stream processor. The registry is the private one
// of the test that started it (named by the environment).
//
//   settings_test_writer dword NAME VALUE     REG_DWORD
//   settings_test_writer binary NAME FILE     REG_BINARY with FILE's bytes
//   settings_test_writer delete NAME          deletes the value
//   settings_test_writer deletekey            deletes the settings key
//
// Exit code 0 on success, otherwise the Win32 error (or 2 for bad usage).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/atl/reg_key.h"
#include "platform/testing/os_test_support.h"
#include "platform/wide_string.h"
#include "settings/settings_key.h"

namespace {

using velcvx::kSettingsKeyLeaf;
using velcvx::kSettingsKeyPath;
using velcvx::kSettingsParentKeyPath;

int run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "deletekey") {
    ATL::CRegKey parent;
    LONG rc = parent.Open(HKEY_LOCAL_MACHINE, kSettingsParentKeyPath, KEY_READ | KEY_WRITE);
    if (rc == ERROR_SUCCESS) rc = parent.RecurseDeleteKey(kSettingsKeyLeaf);
    return static_cast<int>(rc);
  }
  if (argc < 3) return 2;
  const velcvx::platform::WString name = velcvx::platform::toWide(argv[2]);
  ATL::CRegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, kSettingsKeyPath);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  if (command == "dword" && argc == 4) {
    rc = key.SetDWORDValue(name.c_str(), static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)));
  } else if (command == "binary" && argc == 4) {
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) return 2;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    rc = key.SetBinaryValue(name.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()));
  } else if (command == "delete") {
    rc = key.DeleteValue(name.c_str());
  } else {
    return 2;
  }
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (!velcvx::platform::os_test::useInheritedTestRegistry()) return 2;
  return run(argc, argv);
}
