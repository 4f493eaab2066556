// Fuzz target: the registry store's value files. The input becomes the file
// of the value "ClarivoxData" of the settings key (raw bytes, or a record
// built from the input with a correct checksum and then damaged in one
// chosen way), which is then read back through every reader: the store's
// record decoder, RegQueryValueExW (size query, short, exact and large
// buffers), RegEnumValueW, RegQueryInfoKeyW and CRegKey's typed queries.
//
// Invariants: no crash, no read or write outside the caller's buffers; a file
// the decoder refuses reads as ERROR_BADDB everywhere; a file it accepts
// reads back exactly its data, type and size, under its own name or, when it
// holds another, under the name its file name gives (the file name wins); typed queries give their data
// or ERROR_INVALID_DATA / ERROR_MORE_DATA, never success for the wrong type
// or size (data longer than asked for is ERROR_MORE_DATA, as on Windows),
// and a string query's result is always terminated.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/atl/reg_key.h"
#include "platform/registry/registry_store.h"
#include "platform/win32_api.h"

namespace {

namespace reg = velcvx::platform::registry;
using velcvx::fuzz::FuzzInput;

constexpr const char16_t* kKeyPath = u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
constexpr const char16_t* kValueName = u"ClarivoxData";

struct Fixture {
  velcvx::fuzz::PrivateRegistryStore store;
  HKEY key = nullptr;
  std::string valueFile;

  Fixture() {
    FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &key, nullptr) == ERROR_SUCCESS,
               "cannot create the settings key");
    const BYTE one[4] = {1, 0, 0, 0};
    FUZZ_CHECK(RegSetValueExW(key, kValueName, 0, REG_BINARY, one, 4) == ERROR_SUCCESS,
               "cannot write the value");
    valueFile = (store.root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "VELMORA" / "SONARELLE" /
                 "CLARIVOX" / reg::encodeName(kValueName).insert(0, "="))
                    .string();
    FUZZ_CHECK(::access(valueFile.c_str(), R_OK) == 0, "the value file is not at %s", valueFile.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The file's bytes: the input itself, or a well-formed record of a type and
// data from the input with one damage applied.
std::vector<uint8_t> makeFile(FuzzInput& in) {
  const uint8_t mode = in.u8();
  if ((mode & 1) == 0) {
    const auto raw = in.rest();
    return {raw.begin(), raw.end()};
  }
  static const uint32_t kTypes[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                                    REG_MULTI_SZ, REG_QWORD, 0xFFFFFFFFu};
  const uint32_t type = kTypes[in.u8() % 8];
  std::u16string name = kValueName;
  switch (in.u8() % 4) {
    case 0: break;
    case 1: name = u"CLARIVOXDATA"; break;  // same name, other spelling
    case 2: name = u"ClarivoxDat"; break;   // another value's name
    default: name.clear(); break;
  }
  const auto data = in.bytes(in.range(0, 64) == 0 ? in.remaining() : in.range(0, 24));
  std::vector<uint8_t> file = reg::encodeRecord(reg::kRecordValue, type, name, data);
  const size_t at = static_cast<size_t>(in.range(0, static_cast<int64_t>(file.size()) - 1));
  switch ((mode >> 1) % 8) {
    case 0: break;  // intact
    case 1: file.resize(at); break;  // truncated
    case 2: file[at] ^= static_cast<uint8_t>(in.range(1, 255)); break;  // one byte garbled
    case 3: file.insert(file.end(), in.range(1, 8), uint8_t{0}); break;  // grown
    case 4:  // a size field that lies, with a checksum that agrees
    case 5: {
      putU32(file, (mode >> 1) % 8 == 4 ? 12 : 16, in.u32());
      const size_t crcAt = file.size() - 4;
      putU32(file, crcAt, reg::crc32(std::span<const uint8_t>(file.data(), crcAt)));
      break;
    }
    case 6: putU32(file, 4, in.u32()); break;  // version and kind
    default: file.clear(); break;  // empty
  }
  return file;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "cannot write %s", path.c_str());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0, "short write to %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  FuzzInput in(data, size);
  const std::vector<uint8_t> file = makeFile(in);
  writeFile(f.valueFile, file);

  reg::ValueData expected;
  const bool decodes = reg::decodeRecord(file, reg::kRecordValue, expected) == reg::StoreStatus::ok;
  // A record goes by its file's name: one holding another name is read all
  // the same, under the name the file name decodes to (and reported).
  const bool sameName = decodes;
  const std::u16string expectedName = reg::foldName(expected.name) == reg::foldName(kValueName)
                                          ? expected.name
                                          : reg::foldName(kValueName);

  // Size query.
  DWORD type = 0xABCD;
  DWORD needed = 0;
  LSTATUS rc = RegQueryValueExW(f.key, kValueName, nullptr, &type, nullptr, &needed);
  if (!sameName) {
    FUZZ_CHECK(rc == ERROR_BADDB, "an unreadable value file gave %ld", static_cast<long>(rc));
  } else {
    FUZZ_CHECK(rc == ERROR_SUCCESS && type == expected.type && needed == expected.bytes.size(),
               "size query gave %ld, type %u, size %u", static_cast<long>(rc), type, needed);
  }

  // Buffers of exactly the capacity given, so a write past it is caught.
  // (new BYTE[0] is a valid pointer to no bytes at all.)
  for (DWORD capacity : {needed, needed > 0 ? needed - 1 : 0u, needed + 3}) {
    const std::unique_ptr<BYTE[]> buffer(new BYTE[capacity]);
    DWORD got = capacity;
    rc = RegQueryValueExW(f.key, kValueName, nullptr, &type, buffer.get(), &got);
    if (!sameName) {
      FUZZ_CHECK(rc == ERROR_BADDB, "a data query of a damaged file gave %ld", static_cast<long>(rc));
    } else if (capacity < expected.bytes.size()) {
      FUZZ_CHECK(rc == ERROR_MORE_DATA && got == expected.bytes.size(), "short buffer: %ld, %u",
                 static_cast<long>(rc), got);
    } else {
      FUZZ_CHECK(rc == ERROR_SUCCESS && got == expected.bytes.size() &&
                     (got == 0 || std::memcmp(buffer.get(), expected.bytes.data(), got) == 0),
                 "data query gave %ld, %u bytes", static_cast<long>(rc), got);
    }
  }

  // Enumeration reads the file by its entry, whatever name it holds.
  WCHAR name[32];
  DWORD nameUnits = 32;
  DWORD enumSize = 0;
  rc = RegEnumValueW(f.key, 0, name, &nameUnits, nullptr, &type, nullptr, &enumSize);
  if (!decodes) {
    FUZZ_CHECK(rc == ERROR_BADDB, "enumerating a damaged file gave %ld", static_cast<long>(rc));
  } else {
    FUZZ_CHECK(rc == ERROR_SUCCESS && nameUnits == expectedName.size() && name[nameUnits] == 0 &&
                   std::u16string(name, nameUnits) == expectedName,
               "enumeration gave %ld", static_cast<long>(rc));
  }
  DWORD values = 0;
  DWORD maxData = 0;
  rc = RegQueryInfoKeyW(f.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                        &maxData, nullptr, nullptr);
  FUZZ_CHECK(rc == ERROR_SUCCESS && values == 1, "key information gave %ld, %u values",
             static_cast<long>(rc), values);

  // The typed readers the settings store uses.
  ATL::CRegKey key;
  FUZZ_CHECK(key.Open(HKEY_LOCAL_MACHINE, kKeyPath, KEY_READ) == ERROR_SUCCESS, "cannot open the key");
  DWORD dword = 0;
  rc = key.QueryDWORDValue(kValueName, dword);
  if (rc == ERROR_SUCCESS) {
    FUZZ_CHECK(sameName && expected.type == REG_DWORD && expected.bytes.size() == 4,
               "QueryDWORDValue accepted type %u of %zu bytes", expected.type, expected.bytes.size());
  } else {
    // Data longer than a DWORD is ERROR_MORE_DATA whatever its type, as on Windows.
    FUZZ_CHECK(rc == ERROR_BADDB || rc == ERROR_INVALID_DATA || rc == ERROR_MORE_DATA,
               "QueryDWORDValue gave %ld", static_cast<long>(rc));
  }
  ULONGLONG qword = 0;
  rc = key.QueryQWORDValue(kValueName, qword);
  if (rc == ERROR_SUCCESS) {
    FUZZ_CHECK(sameName && expected.type == REG_QWORD && expected.bytes.size() == 8,
               "QueryQWORDValue accepted type %u of %zu bytes", expected.type, expected.bytes.size());
  }
  for (ULONG capacity : {ULONG{0}, ULONG{4}, ULONG{16056}}) {
    std::vector<BYTE> buffer(capacity);
    ULONG got = capacity;
    rc = key.QueryBinaryValue(kValueName, capacity == 0 ? nullptr : buffer.data(), &got);
    if (rc == ERROR_SUCCESS) {
      FUZZ_CHECK(sameName && expected.type == REG_BINARY && got == expected.bytes.size(),
                 "QueryBinaryValue accepted type %u, size %u", expected.type, got);
    }
  }
  for (ULONG capacity : {ULONG{1}, ULONG{3}, ULONG{40}}) {
    std::vector<WCHAR> text(capacity, u'#');
    ULONG units = capacity;
    rc = key.QueryStringValue(kValueName, text.data(), &units);
    if (rc == ERROR_SUCCESS) {
      FUZZ_CHECK(sameName && (expected.type == REG_SZ || expected.type == REG_EXPAND_SZ),
                 "QueryStringValue accepted type %u", expected.type);
      FUZZ_CHECK(units >= 1 && units <= capacity && text[units - 1] == 0,
                 "QueryStringValue gave %u units, not terminated", units);
    } else {
      FUZZ_CHECK(rc == ERROR_BADDB || rc == ERROR_INVALID_DATA || rc == ERROR_MORE_DATA,
                 "QueryStringValue gave %ld", static_cast<long>(rc));
    }
  }
  return 0;
}
