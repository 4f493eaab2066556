// Fuzz target: the .reg importer's apply step, on a private store seeded
// with a few keys and values and a file where a key's folder would be (so
// that changes below it fail halfway).
//
// Invariants: no crash, no undefined behaviour; an import that fails with
// every change undone leaves the store exactly as it was (every hive read
// back whole); an import that succeeds can be applied again and the second
// application changes nothing (a .reg file states the end it reaches).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/win32_api.h"
#include "toolkit/reg_apply.h"
#include "toolkit/reg_file.h"

namespace {

namespace fs = std::filesystem;
namespace rf = velcvx::tools::regfile;

velcvx::fuzz::PrivateRegistryStore& store() {
  static velcvx::fuzz::PrivateRegistryStore s;
  return s;
}

void setValue(const char16_t* key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
  HKEY h = nullptr;
  FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) ==
                 ERROR_SUCCESS,
             "cannot seed a key");
  FUZZ_CHECK(RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS,
             "cannot seed a value");
  RegCloseKey(h);
}

// A fresh store: the seed state only.
void reset() {
  std::error_code ec;
  fs::remove_all(store().root(), ec);
  setValue(u"Base", u"A", REG_DWORD, {1, 0, 0, 0});
  setValue(u"Base", u"Text", REG_SZ, {'h', 0, 'i', 0, 0, 0});
  setValue(u"Base\\Sub\\Deep", u"", REG_BINARY, {0xAA, 0xBB});
  setValue(u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox", u"ClarivoxEnabled", REG_DWORD, {1, 0, 0, 0});
  std::ofstream(store().root() / "HKEY_LOCAL_MACHINE" / "BLOCKED") << "not a key";
}

// Every hive read back whole.
std::vector<rf::RegDocument> snapshot() {
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS,
                        HKEY_CURRENT_CONFIG};
  std::vector<rf::RegDocument> docs;
  for (HKEY root : roots) {
    rf::RegDocument doc;
    std::string failedAt;
    const LSTATUS rc = rf::exportRegTree(root, u"ROOT", doc, failedAt);
    FUZZ_CHECK(rc == ERROR_SUCCESS, "cannot read the store back at %s: %ld", failedAt.c_str(),
               static_cast<long>(rc));
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rf::RegDocument doc;
  rf::ParseError err;
  if (!rf::parseRegFile(std::span<const uint8_t>(data, size), doc, err)) return 0;
  reset();
  const std::vector<rf::RegDocument> before = snapshot();
  rf::ApplyReport report;
  if (!rf::applyRegDocument(doc, report)) {
    FUZZ_CHECK(!report.message.empty(), "a failed import without a message");
    if (report.restored) {
      FUZZ_CHECK(snapshot() == before, "a failed import (line %d: %s) left the store changed", report.line,
                 report.message.c_str());
    }
    return 0;
  }
  const std::vector<rf::RegDocument> after = snapshot();
  rf::ApplyReport again;
  FUZZ_CHECK(rf::applyRegDocument(doc, again), "applying the same file again failed: line %d: %s",
             again.line, again.message.c_str());
  FUZZ_CHECK(snapshot() == after, "applying the same file again changed the store");
  return 0;
}
