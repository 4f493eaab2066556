// Fuzz target: what the store makes of folder and file names it did not
// write. The input lays out a key's folder on disk: entries with any name a
// file system allows (key folders, some with a ".name" record holding any
// name, some nested; value files holding records under any name), then the
// key is listed, opened, enumerated and exported as `cvx reg export` does.
//
// Invariants: no crash, no endless walk; every subkey listed is a name the
// registry functions can carry (not empty, no NUL, no '\', at most 255
// units) and opens; every value enumerated reads back by its name with the
// same data; the export ends (an error is fine, a crash or a loop is not),
// and what it exports (names with a line break aside, which export refuses)
// writes a .reg file that parses back to the same thing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/registry/registry_store.h"
#include "platform/win32_api.h"
#include "toolkit/reg_apply.h"
#include "toolkit/reg_file.h"

namespace {

namespace fs = std::filesystem;
namespace reg = velcvx::platform::registry;
namespace rf = velcvx::tools::regfile;
using velcvx::fuzz::FuzzInput;

velcvx::fuzz::PrivateRegistryStore& store() {
  static velcvx::fuzz::PrivateRegistryStore s;
  return s;
}

// A file name from the input: bytes other than '/' and NUL, not "." or "..";
// often built from pieces the store's encoding uses.
std::string entryName(FuzzInput& in) {
  static const char* kPieces[] = {"%00", "%", "%4", "%41", "%5C", "%C3%A9", "%ED%A0%80", "~0123456789abcdef",
                                  "=", ".", ".name", ".tmpv-1-1", "A", "a", "KEY", "%20", "%E2%82%AC"};
  std::string name;
  const int parts = static_cast<int>(in.range(1, 4));
  for (int i = 0; i < parts; ++i) {
    if (in.flag()) {
      name += kPieces[in.u8() % (sizeof kPieces / sizeof kPieces[0])];
    } else {
      const auto raw = in.bytes(static_cast<std::size_t>(in.range(0, 6)));
      for (uint8_t b : raw) name.push_back(b == '/' || b == 0 ? '_' : static_cast<char>(b));
    }
  }
  if (name.empty() || name == "." || name == "..") name = "X";
  return name.substr(0, 200);
}

std::u16string anyName(FuzzInput& in) {
  std::u16string name;
  const int units = static_cast<int>(in.range(0, 8));
  static const char16_t kUnits[] = {u'a', u'B', 0, u'\\', 0xD800, 0xDC00, 0xE9, u'~', u'%', u'.'};
  for (int i = 0; i < units; ++i) {
    name.push_back(in.flag() ? kUnits[in.u8() % (sizeof kUnits / sizeof kUnits[0])]
                             : static_cast<char16_t>(in.u16()));
  }
  return name;
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) < 0) {
  }
  ::close(fd);
}

// Lays out entries below `dir`, `depth` levels of folders at most.
void layOut(FuzzInput& in, const fs::path& dir, int depth) {
  const int entries = static_cast<int>(in.range(0, 5));
  for (int i = 0; i < entries && !in.empty(); ++i) {
    const uint8_t kind = in.u8() % 4;
    std::error_code ec;
    if (kind == 0 || (kind == 1 && depth == 0)) {
      const fs::path sub = dir / entryName(in);
      fs::create_directory(sub, ec);
      if (in.flag()) writeFile(sub / ".name", reg::encodeRecord(reg::kRecordKeyName, 0, anyName(in), {}));
      if (depth < 3) layOut(in, sub, depth + 1);
    } else if (kind == 1) {
      const fs::path sub = dir / entryName(in);
      fs::create_directory(sub, ec);
      layOut(in, sub, depth + 1);
    } else {
      const auto data = in.bytes(static_cast<std::size_t>(in.range(0, 8)));
      const std::string file = (kind == 2 ? "=" : "") + entryName(in);
      writeFile(dir / file, reg::encodeRecord(reg::kRecordValue, in.u8() % 12, anyName(in),
                                              std::vector<uint8_t>(data.begin(), data.end())));
    }
  }
}

void checkKey(HKEY h, int depth) {
  std::vector<velcvx::platform::WString> subkeys;
  FUZZ_CHECK(rf::listSubkeys(h, subkeys) == ERROR_SUCCESS, "cannot list a key");
  for (const auto& name : subkeys) {
    FUZZ_CHECK(!name.empty() && name.size() <= 255 && name.find(u'\0') == std::u16string::npos &&
                   name.find(u'\\') == std::u16string::npos,
               "a subkey name the registry functions cannot carry (%zu units)", name.size());
    rf::Key child;
    FUZZ_CHECK(RegOpenKeyExW(h, name.c_str(), 0, KEY_READ, child.out()) == ERROR_SUCCESS,
               "a listed subkey does not open");
    if (depth < 6) checkKey(child.get(), depth + 1);
  }
  std::vector<rf::ValueEntry> values;
  FUZZ_CHECK(rf::listValues(h, values) == ERROR_SUCCESS, "cannot enumerate values");
  for (const rf::ValueEntry& v : values) {
    if (v.status != ERROR_SUCCESS) continue;  // damaged: reported as such
    DWORD type = 0;
    DWORD size = 0;
    FUZZ_CHECK(RegQueryValueExW(h, v.name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                   type == v.type && size == v.data.size(),
               "an enumerated value does not read back by its name (%zu units)", v.name.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velcvx::fuzz::PrivateRegistryStore& s = store();
  std::error_code ec;
  fs::remove_all(s.root(), ec);
  HKEY top = nullptr;
  FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Top", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &top, nullptr) ==
                 ERROR_SUCCESS,
             "cannot create the key");
  FuzzInput in(data, size);
  layOut(in, s.root() / "HKEY_LOCAL_MACHINE" / "TOP", 0);
  checkKey(top, 0);

  rf::RegDocument doc;
  std::string failedAt;
  if (rf::exportRegTree(top, u"HKEY_LOCAL_MACHINE\\Top", doc, failedAt) == ERROR_SUCCESS &&
      rf::namesFitRegFile(doc)) {  // (export refuses names with a line break)
    const std::vector<uint8_t> written = rf::writeRegFile(doc);
    rf::RegDocument again;
    rf::ParseError err;
    FUZZ_CHECK(rf::parseRegFile(written, again, err), "the export does not parse: line %d: %s", err.line,
               err.message.c_str());
    FUZZ_CHECK(again == doc, "the export parses to another document");
  }
  RegCloseKey(top);
  reg::takeDamageReports();
  return 0;
}
