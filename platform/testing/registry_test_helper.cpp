// registry_test_helper: the "other process" of the registry tests.
//
//   registry_test_helper set-dword KEY NAME VALUE
//   registry_test_helper delete-value KEY NAME
//   registry_test_helper create-key KEY
//   registry_test_helper read-dword KEY NAME     prints the value in decimal
//   registry_test_helper write-loop KEY NAME SIZE
//       writes REG_BINARY values of SIZE bytes for ever; the bytes of write i
//       all hold (i % 250) + 1; prints one line after each completed write
//   registry_test_helper transaction KEY COUNT hold|commit
//       in one registry transaction: sets V in KEY to 2 and creates
//       KEY\Sub with COUNT REG_DWORD values V0, V1, ... holding 1000 + i;
//       prints "ready", then holds the transaction open for ever (hold), or
//       for 300 ms, then commits and prints "committed" (commit)
//
// A first argument --as-nobody makes a helper started by the super-user drop
// to the user and group 65534 first (for tests of file-system permissions).
//
// KEY is a path below HKEY_LOCAL_MACHINE; the store is the one that
// VELCVX_REGISTRY_ROOT names. Exit code 0, or the failing call's Win32 error
// code (at most 255) with a message on stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "platform/registry_transaction.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

using velcvx::platform::toWide;
using velcvx::platform::WString;

int fail(const char* what, LSTATUS rc) {
  std::fprintf(stderr, "registry_test_helper: %s failed with %d\n", what, static_cast<int>(rc));
  return rc > 0 && rc < 256 ? static_cast<int>(rc) : 255;
}

LSTATUS transaction(HKEY h, DWORD count, bool hold) {
  velcvx::platform::RegistryTransaction txn;
  std::string problem;
  if (!txn.begin(problem)) return ERROR_ACCESS_DENIED;
  DWORD two = 2;
  LSTATUS rc = RegSetValueExW(h, WSTR("V"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), sizeof two);
  if (rc != ERROR_SUCCESS) return rc;
  HKEY sub = nullptr;
  rc = RegCreateKeyExW(h, WSTR("Sub"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0; i < count && rc == ERROR_SUCCESS; ++i) {
    const DWORD v = 1000 + i;
    const WString name = toWide("V" + std::to_string(i));
    rc = RegSetValueExW(sub, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  RegCloseKey(sub);
  if (rc != ERROR_SUCCESS) return rc;
  std::printf("ready\n");
  std::fflush(stdout);
  if (hold) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!txn.commit(problem)) return ERROR_CANTWRITE;
  std::printf("committed\n");
  std::fflush(stdout);
  return ERROR_SUCCESS;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--as-nobody") == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return fail("setuid", ERROR_ACCESS_DENIED);
    }
    --argc;
    ++argv;
  }
  if (argc < 3) return fail("usage", ERROR_INVALID_PARAMETER);
  const std::string command = argv[1];
  const WString key = toWide(argv[2]);
  const WString name = argc > 3 ? toWide(argv[3]) : WString();
  HKEY h = nullptr;
  DWORD disposition = 0;
  const bool opensOnly = command == "read-dword";
  LSTATUS rc = opensOnly ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h)
                         : RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &h, &disposition);
  if (rc != ERROR_SUCCESS) return fail("open", rc);

  if (command == "set-dword" && argc == 5) {
    const DWORD v = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0));
    rc = RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else if (command == "delete-value" && argc == 4) {
    rc = RegDeleteValueW(h, name.c_str());
  } else if (command == "create-key" && argc == 3) {
    rc = ERROR_SUCCESS;
  } else if (command == "read-dword" && argc == 4) {
    DWORD v = 0;
    DWORD type = 0;
    DWORD size = sizeof v;
    rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (rc == ERROR_SUCCESS) std::printf("%u\n", v);
  } else if (command == "write-loop" && argc == 5) {
    const auto size = static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 0));
    std::vector<BYTE> data(size);
    for (unsigned i = 0;; ++i) {
      std::memset(data.data(), static_cast<int>(i % 250 + 1), data.size());
      rc = RegSetValueExW(h, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(size));
      if (rc != ERROR_SUCCESS) break;
      std::printf("%u\n", i);
      std::fflush(stdout);
    }
  } else if (command == "transaction" && argc == 5) {
    rc = transaction(h, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)), std::strcmp(argv[4], "hold") == 0);
  } else {
    rc = ERROR_INVALID_PARAMETER;
  }
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? 0 : fail(command.c_str(), rc);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
