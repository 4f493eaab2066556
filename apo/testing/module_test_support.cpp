/*
 * Loads a built module and creates objects through its exports, reads and writes registry keys,
 * and takes apart ELF files and version blocks held in memory. Loading goes from the library
 * handle to the export table, the class factory and then an object; a failed load leaves a text in
 * error_, and a failed creation gives an empty pointer. Registry readers report a missing key or
 * value as an empty result, while the writers throw. The parsers copy fixed-size fields out
 * through one bounds-checked read, so truncated input ends in a failure result or a shorter list.
 */
#include "apo/testing/module_test_support.h"

#if !defined(_WIN32)
#include <elf.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "apo/velcvx_ids.h"
#if !defined(_WIN32)
#include "platform/registry/registry_store.h"
#endif

namespace velcvx::apo::testing {

namespace {

// The step through void (*)() keeps compilers from warning about a cast between unrelated function
// types.
template <class Fn>
Fn exportAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  handle_ = LoadLibraryW(velcvx::platform::toWide(path).c_str());
  if (handle_ == nullptr) {
    error_ = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return;
  }
  // Every missing name is added to error_, so one run reports them all.
  auto lookup = [this](const char* name) {
    FARPROC symbol = GetProcAddress(handle_, name);
    if (symbol == nullptr) error_ += std::string("missing export ") + name + "; ";
    return symbol;
  };
  exports_.DllGetClassObject =
      exportAs<HRESULT (*)(REFCLSID, REFIID, void**)>(lookup("DllGetClassObject"));
  exports_.DllCanUnloadNow = exportAs<HRESULT (*)()>(lookup("DllCanUnloadNow"));
  exports_.DllRegisterServer = exportAs<HRESULT (*)()>(lookup("DllRegisterServer"));
  exports_.DllUnregisterServer = exportAs<HRESULT (*)()>(lookup("DllUnregisterServer"));
  // One missing export clears the whole table, so a partly filled one is never left behind.
  if (!error_.empty()) exports_ = {};
}

std::string LoadedModule::builtPath() { return VELCVX_MODULE_PATH; }

LoadedModule& LoadedModule::built() {
  // The object is created at the first call and never deleted, so no destructor runs at process
  // exit and pointers into the module stay usable until then.
  static LoadedModule* module = new LoadedModule(builtPath());  // never unloaded
  return *module;
}

ComPtr<IClassFactory> LoadedModule::factory() const {
  ComPtr<IClassFactory> factory;
  if (!ok() || FAILED(exports_.DllGetClassObject(CLSID_VelCvxAPO, IID_IClassFactory,
                                                  factory.putVoid()))) {
    return {};
  }
  return factory;
}

ComPtr<IUnknown> LoadedModule::createObject() const {
  // The factory reference is released on return, so the object has to outlive the factory that
  // made it.
  ComPtr<IClassFactory> f = factory();
  ComPtr<IUnknown> object;
  if (!f || FAILED(f->CreateInstance(nullptr, IID_IUnknown, object.putVoid()))) return {};
  return object;
}

// ---------------------------------------------------------------------------

namespace {

// Holds a key open for one scope. A failed open leaves a null handle, which callers test through
// get() and the destructor skips.
class OpenedKey {
 public:
  OpenedKey(HKEY root, const WString& path, REGSAM access) {
    if (RegOpenKeyExW(root, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

bool keyExists(HKEY root, const WString& path) { return OpenedKey(root, path, KEY_READ).get() != nullptr; }

// A missing key and a key without subkeys both give an empty list.
std::vector<WString> subkeyNames(HKEY root, const WString& path) {
  std::vector<WString> names;
  OpenedKey key(root, path, KEY_READ);
  if (key.get() == nullptr) return names;
  for (DWORD i = 0;; ++i) {
    // Key names have at most 255 characters, so 256 units leave room for the terminator. The size
    // is set anew on each turn because the call overwrites it with the length of the name found.
    WCHAR name[256];
    DWORD units = 256;
    if (RegEnumKeyExW(key.get(), i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, units);
  }
  return names;
}

std::vector<RegValue> keyValues(HKEY root, const WString& path) {
  std::vector<RegValue> values;
  OpenedKey key(root, path, KEY_READ);
  if (key.get() == nullptr) return values;
  // Each value takes two calls with the same index: the first gives type and size, the second
  // fills a buffer of that size.
  for (DWORD i = 0;; ++i) {
    WCHAR name[16384];
    DWORD units = 16384;
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegEnumValueW(key.get(), i, name, &units, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) {
      break;
    }
    RegValue v;
    v.name.assign(name, units);
    v.type = type;
    v.data.resize(bytes);
    // The first call left the name's length here, without the terminator. Passing that on would
    // make the buffer look one unit too small and the second call fail.
    units = 16384;
    if (RegEnumValueW(key.get(), i, name, &units, nullptr, &type, v.data.data(), &bytes) !=
        ERROR_SUCCESS) {
      break;
    }
    v.data.resize(bytes);
    values.push_back(std::move(v));
  }
  return values;
}

std::optional<RegValue> keyValue(HKEY root, const WString& path, const WString& name) {
  OpenedKey key(root, path, KEY_READ);
  if (key.get() == nullptr) return std::nullopt;
  DWORD type = 0;
  DWORD bytes = 0;
  // A null name selects the key's default value, which callers ask for with an empty name.
  if (RegQueryValueExW(key.get(), name.empty() ? nullptr : name.c_str(), nullptr, &type, nullptr,
                       &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegValue v;
  v.name = name;
  v.type = type;
  v.data.resize(bytes);
  if (RegQueryValueExW(key.get(), name.empty() ? nullptr : name.c_str(), nullptr, &type,
                       v.data.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  v.data.resize(bytes);
  return v;
}

// Gives the text without its terminator, whether or not one was stored: "AB" kept as 6 bytes
// becomes 3 units, and dropping the trailing zero leaves 2. Another type or an odd byte count
// gives nullopt.
std::optional<WString> stringValue(HKEY root, const WString& path, const WString& name) {
  const std::optional<RegValue> v = keyValue(root, path, name);
  if (!v || v->type != REG_SZ || v->data.size() % 2 != 0) return std::nullopt;
  WString text(v->data.size() / 2, WCHAR{0});
  std::memcpy(text.data(), v->data.data(), v->data.size());
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

void createKey(HKEY root, const WString& path) {
  HKEY key = nullptr;
  // Opens the key if it already exists, so creating it twice does no harm; missing parent keys are
  // created too.
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create key " + narrow(path));
  }
  RegCloseKey(key);
}

void setStringValue(HKEY root, const WString& path, const WString& name, const WString& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create key " + narrow(path));
  }
  const std::vector<uint8_t> data = regSzBytes(value);
  const LSTATUS status = RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                        data.data(), static_cast<DWORD>(data.size()));
  // Closed before the status is checked, so the throw below does not leak the handle.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write value " + narrow(name));
}

// Low byte first, with one zero unit left at the end as terminator: "A" becomes 41 00 00 00.
std::vector<uint8_t> regSzBytes(const WString& text) {
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return bytes;
}

std::vector<uint8_t> regDwordBytes(DWORD value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

WString wide(std::string_view utf8) { return velcvx::platform::toWide(utf8); }
std::string narrow(const WString& text) { return velcvx::platform::toUtf8(text); }

std::string guidText(const GUID& guid) {
  WCHAR buffer[64];
  const int units = StringFromGUID2(guid, buffer, 64);
  // The returned count includes the terminator, hence the minus one: 39 units give the 38
  // characters of a GUID in braces. Zero means failure.
  return units > 0 ? narrow(WString(buffer, static_cast<size_t>(units - 1))) : std::string();
}

#if !defined(_WIN32)
namespace reg = velcvx::platform::registry;

// Goes down one level per component, each encoded on its own; an empty list gives the hive's own
// directory.
std::filesystem::path classesRootEntry(std::initializer_list<std::u16string_view> components) {
  std::filesystem::path path = std::filesystem::path(reg::storeRoot()) /
                               reg::hiveDirectoryName(reg::Hive::classesRoot);
  for (std::u16string_view c : components) path /= reg::encodeName(c);
  return path;
}

std::string valueEntryName(std::u16string_view valueName) { return "=" + reg::encodeName(valueName); }
#endif  // !_WIN32

// ---------------------------------------------------------------------------

std::vector<uint8_t> readFileBytes(const std::string& path) {
  // A file that cannot be opened reads as empty rather than raising an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Compares by subtraction so that a huge offset cannot wrap around: for 4 bytes at offset 10 of
// 12, only 2 remain and the read is refused. The memcpy allows any alignment.
template <class T>
bool readAt(const std::vector<uint8_t>& bytes, size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

#if !defined(_WIN32)
// Accepts 64-bit ELF only, and fails if any section header runs past the end of the file.
bool sectionHeaders(const std::vector<uint8_t>& elf, Elf64_Ehdr& header,
                    std::vector<Elf64_Shdr>& sections) {
  if (!readAt(elf, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  sections.resize(header.e_shnum);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    if (!readAt(elf, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return false;
  }
  return true;
}

// Stops at the zero byte, the table's end or the file's end, whichever comes first, so an index
// outside the table gives an empty string.
std::string stringAt(const std::vector<uint8_t>& elf, const Elf64_Shdr& table, size_t index) {
  const size_t start = table.sh_offset + index;
  std::string s;
  for (size_t i = start; i < elf.size() && i < table.sh_offset + table.sh_size && elf[i] != 0; ++i) {
    s.push_back(static_cast<char>(elf[i]));
  }
  return s;
}
#endif  // !_WIN32

}  // namespace

#if !defined(_WIN32)
std::vector<std::string> definedDynamicSymbols(const std::vector<uint8_t>& elf) {
  std::vector<std::string> names;
  Elf64_Ehdr header;
  std::vector<Elf64_Shdr> sections;
  if (!sectionHeaders(elf, header, sections)) return names;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections.size()) continue;
    // For a dynamic symbol table, sh_link is the index of the string table holding its names.
    const Elf64_Shdr& strings = sections[s.sh_link];
    for (size_t off = s.sh_offset; off + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size;
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!readAt(elf, off, sym)) break;
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports from other modules, and local ones are not visible outside;
      // neither counts as an export.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.push_back(stringAt(elf, strings, sym.st_name));
    }
  }
  return names;
}

std::optional<std::vector<uint8_t>> sectionContents(const std::vector<uint8_t>& elf,
                                                    const std::string& name) {
  Elf64_Ehdr header;
  std::vector<Elf64_Shdr> sections;
  if (!sectionHeaders(elf, header, sections) || header.e_shstrndx >= sections.size()) {
    return std::nullopt;
  }
  for (const Elf64_Shdr& s : sections) {
    if (stringAt(elf, sections[header.e_shstrndx], s.sh_name) != name) continue;
    // A NOBITS section such as .bss takes no space in the file, so its offset and size describe no
    // bytes to copy.
    if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > elf.size()) return std::nullopt;
    return std::vector<uint8_t>(elf.begin() + static_cast<std::ptrdiff_t>(s.sh_offset),
                                elf.begin() + static_cast<std::ptrdiff_t>(s.sh_offset + s.sh_size));
  }
  return std::nullopt;
}

#endif  // !_WIN32

std::optional<size_t> findBytes(const std::vector<uint8_t>& haystack,
                                const std::vector<uint8_t>& needle) {
  // An empty needle counts as not found instead of matching at offset 0.
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::nullopt;
}

namespace {

// Reads one block and, by recursion, its children: a 6-byte header, a zero-terminated UTF-16 key,
// the value, then child blocks up to the block's length. Key and children are appended to, so out
// must start empty; after a failure it may be partly filled.
bool parseBlockAt(const std::vector<uint8_t>& bytes, size_t base, size_t offset, VersionBlock& out) {
  // Rounds up to 4 bytes counted from the root block, not from the start of the buffer: with base
  // 1002, position 1015 is 13 bytes in and moves to 1018.
  auto align = [base](size_t p) { return base + ((p - base + 3) & ~size_t{3}); };
  if (!readAt(bytes, offset, out.length) || !readAt(bytes, offset + 2, out.valueLength) ||
      !readAt(bytes, offset + 4, out.type)) {
    return false;
  }
  const size_t end = offset + out.length;
  // The minimum of 6 also ensures that each child moves pos forward, so the loop over children
  // ends.
  if (out.length < 6 || end > bytes.size()) return false;
  size_t pos = offset + 6;
  for (;;) {
    uint16_t unit = 0;
    if (pos + 2 > end || !readAt(bytes, pos, unit)) return false;
    pos += 2;
    if (unit == 0) break;
    out.key.push_back(static_cast<WCHAR>(unit));
  }
  pos = align(pos);
  // Type 1 is text, whose length counts 16-bit units: 5 means 10 bytes. Otherwise the length is in
  // bytes already.
  const size_t valueBytes = out.type == 1 ? size_t{out.valueLength} * 2 : out.valueLength;
  if (pos + valueBytes > end) return false;
  out.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + valueBytes));
  pos = align(pos + valueBytes);
  while (pos < end) {
    VersionBlock child;
    if (!parseBlockAt(bytes, base, pos, child)) return false;
    pos = align(pos + child.length);
    out.children.push_back(std::move(child));
  }
  // A block's length leaves out its trailing padding, so pos may stop up to 3 bytes past end: with
  // base 0 and end 38, both sides are 40. A child reaching beyond that makes the parse fail.
  return pos == align(end);
}

}  // namespace

// The root's own offset becomes the alignment base, so the block may start anywhere in the buffer.
bool parseVersionBlock(const std::vector<uint8_t>& bytes, size_t offset, VersionBlock& out) {
  return parseBlockAt(bytes, offset, offset, out);
}

}  // namespace velcvx::apo::testing
