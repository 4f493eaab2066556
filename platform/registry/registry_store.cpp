// The on-disk registry store (format and rules in registry_store.h).
#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velcvx::platform::registry {

namespace {

constexpr char kRecordMagic[4] = {'V', 'C', 'X', 'R'};
constexpr std::uint16_t kRecordVersion = 1;
constexpr std::size_t kRecordHeaderBytes = 20;
constexpr std::size_t kRecordTrailerBytes = 4;
constexpr char kKeyNameEntry[] = ".name";
constexpr char kValuePrefix = '=';

StoreStatus statusFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return StoreStatus::notFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return StoreStatus::accessDenied;
    case ENOSPC:
    case EDQUOT:
      return StoreStatus::diskFull;
    case ENAMETOOLONG:
      return StoreStatus::invalidArgument;
    default:
      return StoreStatus::ioError;
  }
}

// ---- names ----

char16_t foldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs an upper-case letter with the next unit, except
    // in two runs where the pairs start on odd units; a few letters have no
    // pair (dotless i, kra, n preceded by apostrophe, long s).
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    const bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool isLower = oddRun ? (c % 2 == 0) : (c % 2 == 1);
    return isLower ? static_cast<char16_t>(c - 1) : c;
  }
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool isSafeByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '_' || b == '-' || b == '{' || b == '}';
}

// UTF-16 to UTF-8, lone surrogates encoded as if they were code points.
std::string toWtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> fromWtf8(std::string_view bytes) {
  std::u16string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    if (i + len > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp >= 0x110000) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::uint64_t fnv1a64(std::u16string_view units) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char16_t u : units) {
    for (unsigned byte : {static_cast<unsigned>(u & 0xFFu), static_cast<unsigned>(u >> 8)}) {
      h ^= byte;
      h *= 0x100000001B3ull;
    }
  }
  return h;
}

std::string valueEntry(std::u16string_view name) { return kValuePrefix + encodeName(name); }

bool isStoreInternal(const char* entry) { return entry[0] == '.'; }

// ---- little-endian helpers ----

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// ---- file helpers ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a whole regular file opened at dirfd/entry. A file that is not a
// regular file, or is larger than any record can be, is corrupt.
StoreStatus readFileAt(int dirfd, const char* entry, std::vector<std::uint8_t>& out) {
  Fd fd(::openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return StoreStatus::corrupt;
    return statusFromErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return statusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return StoreStatus::corrupt;
  constexpr std::size_t kMaxRecordBytes =
      kRecordHeaderBytes + 2 * kMaxValueNameUnits + kMaxValueBytes + kRecordTrailerBytes;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return StoreStatus::corrupt;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EISDIR ? StoreStatus::corrupt : StoreStatus::ioError;
    }
    if (n == 0) break;  // shrank while reading: the size check below fails
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return StoreStatus::ok;
}

// Reads only the stored name of the record in dirfd/entry (header and name;
// the checksum over the data is not checked).
bool readRecordName(int dirfd, const char* entry, std::uint16_t kind, std::u16string& name) {
  Fd fd(::openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  std::uint8_t header[kRecordHeaderBytes];
  if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  const std::span<const std::uint8_t> h(header);
  if (std::memcmp(header, kRecordMagic, sizeof kRecordMagic) != 0 || getU16(h, 4) != kRecordVersion ||
      getU16(h, 6) != kind) {
    return false;
  }
  const std::uint32_t units = getU32(h, 12);
  if (units > kMaxValueNameUnits) return false;
  std::vector<std::uint8_t> raw(2 * std::size_t{units});
  if (::pread(fd.get(), raw.data(), raw.size(), sizeof header) != static_cast<ssize_t>(raw.size())) {
    return false;
  }
  name.resize(units);
  for (std::size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(getU16(raw, 2 * i));
  return true;
}

std::atomic<std::uint32_t> gTempCounter{0};

std::string tempName(const char* kind) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ".tmp%s-%ld-%u", kind, static_cast<long>(::getpid()),
                gTempCounter.fetch_add(1, std::memory_order_relaxed));
  return buf;
}

// Creates a file named by tempName in dirfd with O_EXCL, retrying a few names
// (a crashed process with the same pid may have left one behind).
int createTempFile(int dirfd, std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = tempName("v");
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int createTempDir(int dirfd, std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = tempName("k");
    const int rc = ::mkdirat(dirfd, name.c_str(), 0777);
    if (rc == 0 || errno != EEXIST) return rc;
  }
  errno = EEXIST;
  return -1;
}

// One entry of a directory as readdir gives it.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // d_type: DT_DIR, DT_REG, ... or DT_UNKNOWN
};

// Every entry of the directory dirfd but "." and "..", in directory order.
// The directory is read whole before the caller acts on any entry: removing
// entries while readdir walks it makes it skip entries on some file systems.
StoreStatus readDirectory(int dirfd, std::vector<DirEntry>& entries) {
  entries.clear();
  Fd listFd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listFd.get() < 0) return statusFromErrno(errno);
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return statusFromErrno(errno);
  listFd.release();
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back({e->d_name, e->d_type});
  }
  ::closedir(dir);
  return StoreStatus::ok;
}

// Whether `entry` of dirfd is itself a directory (a link to one is not); the
// file system says, or else lstat does.
bool isDirectory(int dirfd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat st {};
  return ::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A subkey's directory entry can have any name but the store's own (hidden)
// entries and the values'.
bool mayBeKeyEntry(const DirEntry& entry) {
  return !isStoreInternal(entry.name.c_str()) && entry.name[0] != kValuePrefix;
}

// Removes every entry below dirfd (files and directories, recursively).
StoreStatus removeContents(int dirfd) {
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<DirEntry> entries;
    if (StoreStatus st = readDirectory(dirfd, entries); st != StoreStatus::ok) return st;
    if (entries.empty()) return StoreStatus::ok;
    for (const DirEntry& e : entries) {
      const std::string& entry = e.name;
      if (isDirectory(dirfd, e)) {
        Fd sub(::openat(dirfd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) {
          const StoreStatus st = removeContents(sub.get());
          if (st != StoreStatus::ok) return st;
        }
        if (::unlinkat(dirfd, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
            errno != ENOTEMPTY && errno != EEXIST) {
          return statusFromErrno(errno);
        }
      } else if (::unlinkat(dirfd, entry.c_str(), 0) != 0 && errno != ENOENT) {
        return statusFromErrno(errno);
      }
    }
    // Another pass picks up entries that a concurrent writer added meanwhile.
  }
  return StoreStatus::ioError;
}

// Deletes the key directory `entry` of the directory parentFd: renames it to a
// hidden name first, so the key disappears at once, then removes it.
StoreStatus removeKeyEntry(int parentFd, const std::string& entry) {
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ".del-%ld-%u", static_cast<long>(::getpid()),
                  gTempCounter.fetch_add(1, std::memory_order_relaxed));
    hidden = buf;
    if (::renameat2(parentFd, entry.c_str(), parentFd, hidden.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && attempt < 16) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      if (::renameat(parentFd, entry.c_str(), parentFd, hidden.c_str()) == 0) break;
    }
    return statusFromErrno(errno);
  }
  ::fsync(parentFd);
  Fd doomed(::openat(parentFd, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (doomed.get() >= 0) {
    const StoreStatus st = removeContents(doomed.get());
    if (st != StoreStatus::ok) return st;
  }
  if (::unlinkat(parentFd, hidden.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return statusFromErrno(errno);
  }
  return StoreStatus::ok;
}

// Creates `path` and its missing parents as directories (mode 0700 for the
// ones created: the store is private to its user).
bool makeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    partial = path.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::u16string nameFromEntry(int dirfd, const std::string& entry) {
  std::vector<std::uint8_t> bytes;
  const std::string nameFile = entry + "/" + kKeyNameEntry;
  ValueData rec;
  if (readFileAt(dirfd, nameFile.c_str(), bytes) == StoreStatus::ok &&
      decodeRecord(bytes, kRecordKeyName, rec) == StoreStatus::ok) {
    return rec.name;
  }
  if (auto decoded = decodeName(entry)) return *decoded;
  return std::u16string(entry.begin(), entry.end());
}

}  // namespace

// ---- public helpers ----

std::string storeRoot() {
  if (const char* env = std::getenv("VELCVX_REGISTRY_ROOT"); env != nullptr && *env != '\0') {
    return env;
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/velcvx/registry";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : ".") +
         "/.local/share/velcvx/registry";
}

const char* hiveDirectoryName(Hive hive) {
  switch (hive) {
    case Hive::localMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::classesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::currentUser: return "HKEY_CURRENT_USER";
    case Hive::users: return "HKEY_USERS";
    case Hive::currentConfig: return "HKEY_CURRENT_CONFIG";
  }
  return "HKEY_INVALID";
}

std::u16string foldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = foldUnit(c);
  return out;
}

std::string encodeName(std::u16string_view name) {
  const std::u16string folded = foldName(name);
  const std::string utf8 = toWtf8(folded);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if (isSafeByte(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  if (out.size() <= kMaxPlainEncodedBytes) return out;
  std::size_t cut = kHashedPrefixBytes;
  // Never cut inside a %XX escape.
  if (out[cut - 1] == '%') {
    cut -= 1;
  } else if (out[cut - 2] == '%') {
    cut -= 2;
  }
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx",
                static_cast<unsigned long long>(fnv1a64(folded)));
  return out.substr(0, cut) + hash;
}

std::optional<std::u16string> decodeName(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      auto hexVal = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hexVal(encoded[i + 1]);
      const int lo = hexVal(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (isSafeByte(c)) {
      bytes.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return fromWtf8(bytes);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encodeRecord(std::uint16_t kind, std::uint32_t type,
                                       std::u16string_view name,
                                       std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes + 2 * name.size() + data.size() + kRecordTrailerBytes);
  for (char m : kRecordMagic) out.push_back(static_cast<std::uint8_t>(m));
  putU16(out, kRecordVersion);
  putU16(out, kind);
  putU32(out, type);
  putU32(out, static_cast<std::uint32_t>(name.size()));
  putU32(out, static_cast<std::uint32_t>(data.size()));
  for (char16_t u : name) putU16(out, u);
  const std::size_t dataAt = out.size();
  out.resize(dataAt + data.size());
  if (!data.empty()) std::memcpy(out.data() + dataAt, data.data(), data.size());
  putU32(out, crc32(out));
  return out;
}

StoreStatus decodeRecord(std::span<const std::uint8_t> file, std::uint16_t expectedKind,
                         ValueData& out) {
  if (file.size() < kRecordHeaderBytes + kRecordTrailerBytes) return StoreStatus::corrupt;
  if (std::memcmp(file.data(), kRecordMagic, sizeof kRecordMagic) != 0) return StoreStatus::corrupt;
  if (getU16(file, 4) != kRecordVersion || getU16(file, 6) != expectedKind) {
    return StoreStatus::corrupt;
  }
  const std::uint64_t nameUnits = getU32(file, 12);
  const std::uint64_t dataBytes = getU32(file, 16);
  if (file.size() != kRecordHeaderBytes + 2 * nameUnits + dataBytes + kRecordTrailerBytes) {
    return StoreStatus::corrupt;
  }
  const std::size_t crcAt = file.size() - kRecordTrailerBytes;
  if (crc32(file.first(crcAt)) != getU32(file, crcAt)) return StoreStatus::corrupt;
  out.type = getU32(file, 8);
  out.name.resize(static_cast<std::size_t>(nameUnits));
  for (std::size_t i = 0; i < out.name.size(); ++i) {
    out.name[i] = static_cast<char16_t>(getU16(file, kRecordHeaderBytes + 2 * i));
  }
  const std::size_t dataAt = kRecordHeaderBytes + 2 * static_cast<std::size_t>(nameUnits);
  out.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(dataAt),
                   file.begin() + static_cast<std::ptrdiff_t>(crcAt));
  return StoreStatus::ok;
}

StoreStatus splitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  parts.clear();
  if (path.empty()) return StoreStatus::ok;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = path.find(u'\\', pos);
    const std::u16string_view part =
        path.substr(pos, next == std::u16string_view::npos ? std::u16string_view::npos : next - pos);
    if (part.empty() || part.size() > kMaxKeyNameUnits) return StoreStatus::invalidArgument;
    parts.push_back(part);
    if (next == std::u16string_view::npos) return StoreStatus::ok;
    pos = next + 1;
  }
}

// ---- KeyDir ----

KeyDir::~KeyDir() {
  if (fd_ >= 0) ::close(fd_);
}

KeyDir::KeyDir(KeyDir&& other) noexcept : fd_(other.fd_), hive_(other.hive_) { other.fd_ = -1; }

KeyDir& KeyDir::operator=(KeyDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    hive_ = other.hive_;
    other.fd_ = -1;
  }
  return *this;
}

StoreStatus KeyDir::openHive(const std::string& root, Hive hive, KeyDir& out) {
  int rawRoot = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rawRoot < 0) {
    if (errno != ENOENT || !makeDirectories(root)) return statusFromErrno(errno);
    rawRoot = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rawRoot < 0) return statusFromErrno(errno);
  }
  Fd rootFd(rawRoot);
  const char* name = hiveDirectoryName(hive);
  int fd = ::openat(rootFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(rootFd.get(), name, 0777) != 0 && errno != EEXIST) return statusFromErrno(errno);
    fd = ::openat(rootFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return statusFromErrno(errno);
  out = KeyDir(fd, true);
  return StoreStatus::ok;
}

bool KeyDir::isDeleted() const {
  struct stat st {};
  return fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

StoreStatus KeyDir::checkAlive() const {
  return isDeleted() ? StoreStatus::keyDeleted : StoreStatus::ok;
}

StoreStatus KeyDir::openComponent(std::u16string_view name, KeyDir& out) const {
  const std::string entry = encodeName(name);
  const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (isDeleted()) return StoreStatus::keyDeleted;
    return err == ELOOP ? StoreStatus::notFound : statusFromErrno(err);
  }
  out = KeyDir(fd);
  return StoreStatus::ok;
}

StoreStatus KeyDir::createComponent(std::u16string_view name, KeyDir& out, bool& created) const {
  created = false;
  StoreStatus st = openComponent(name, out);
  if (st != StoreStatus::notFound) return st;

  const std::string entry = encodeName(name);
  std::string temp;
  if (createTempDir(fd_, temp) != 0) return isDeleted() ? StoreStatus::keyDeleted : statusFromErrno(errno);
  bool ok = false;
  {
    Fd tempFd(::openat(fd_, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tempFd.get() >= 0) {
      Fd nameFd(::openat(tempFd.get(), kKeyNameEntry, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      const std::vector<std::uint8_t> rec = encodeRecord(kRecordKeyName, 0, name, {});
      ok = nameFd.get() >= 0 && writeAll(nameFd.get(), rec) && ::fsync(nameFd.get()) == 0;
    }
  }
  const int writeErr = errno;
  if (!ok) {
    const std::string nameFile = temp + "/" + kKeyNameEntry;
    ::unlinkat(fd_, nameFile.c_str(), 0);
    ::unlinkat(fd_, temp.c_str(), AT_REMOVEDIR);
    return statusFromErrno(writeErr);
  }
  int rc = ::renameat2(fd_, temp.c_str(), fd_, entry.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = ::renameat(fd_, temp.c_str(), fd_, entry.c_str());
  }
  const int renameErr = errno;
  if (rc != 0) {
    const std::string nameFile = temp + "/" + kKeyNameEntry;
    ::unlinkat(fd_, nameFile.c_str(), 0);
    ::unlinkat(fd_, temp.c_str(), AT_REMOVEDIR);
    if (renameErr == EEXIST || renameErr == ENOTEMPTY) return openComponent(name, out);  // lost a race
    return isDeleted() ? StoreStatus::keyDeleted : statusFromErrno(renameErr);
  }
  ::fsync(fd_);
  st = openComponent(name, out);
  created = st == StoreStatus::ok;
  return st;
}

StoreStatus KeyDir::openSubkey(std::u16string_view path, KeyDir& out) const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<std::u16string_view> parts;
  if (StoreStatus st = splitKeyPath(path, parts); st != StoreStatus::ok) return st;
  const int self = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return statusFromErrno(errno);
  KeyDir current(self, hive_ && parts.empty());
  for (std::u16string_view part : parts) {
    KeyDir next;
    if (StoreStatus st = current.openComponent(part, next); st != StoreStatus::ok) return st;
    current = std::move(next);
  }
  out = std::move(current);
  return StoreStatus::ok;
}

StoreStatus KeyDir::createSubkey(std::u16string_view path, KeyDir& out, bool& created) const {
  created = false;
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<std::u16string_view> parts;
  if (StoreStatus st = splitKeyPath(path, parts); st != StoreStatus::ok) return st;
  const int self = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return statusFromErrno(errno);
  KeyDir current(self, hive_ && parts.empty());
  for (std::u16string_view part : parts) {
    KeyDir next;
    if (StoreStatus st = current.createComponent(part, next, created); st != StoreStatus::ok) {
      return st;
    }
    current = std::move(next);
  }
  out = std::move(current);
  return StoreStatus::ok;
}

StoreStatus KeyDir::openParentOf(std::u16string_view path, KeyDir& parent,
                                 std::u16string_view& last) const {
  std::vector<std::u16string_view> parts;
  if (StoreStatus st = splitKeyPath(path, parts); st != StoreStatus::ok) return st;
  if (parts.empty()) return StoreStatus::invalidArgument;
  last = parts.back();
  const std::size_t parentLen = path.size() - last.size();
  return openSubkey(path.substr(0, parentLen == 0 ? 0 : parentLen - 1), parent);
}

StoreStatus KeyDir::deleteSubkey(std::u16string_view path) const {
  KeyDir parent;
  std::u16string_view last;
  if (StoreStatus st = openParentOf(path, parent, last); st != StoreStatus::ok) return st;
  KeyDir child;
  if (StoreStatus st = parent.openComponent(last, child); st != StoreStatus::ok) return st;
  std::vector<std::u16string> subkeys;
  if (StoreStatus st = child.listSubkeys(subkeys); st != StoreStatus::ok) return st;
  if (!subkeys.empty()) return StoreStatus::hasSubkeys;
  return removeKeyEntry(parent.fd_, encodeName(last));
}

StoreStatus KeyDir::deleteTree(std::u16string_view path) const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  if (!path.empty()) {
    KeyDir parent;
    std::u16string_view last;
    if (StoreStatus st = openParentOf(path, parent, last); st != StoreStatus::ok) return st;
    KeyDir child;
    if (StoreStatus st = parent.openComponent(last, child); st != StoreStatus::ok) return st;
    return removeKeyEntry(parent.fd_, encodeName(last));
  }
  // Everything below this key, the key itself stays.
  std::vector<std::string> values;
  if (StoreStatus st = listValueEntries(values); st != StoreStatus::ok) return st;
  for (const std::string& entry : values) {
    if (::unlinkat(fd_, entry.c_str(), 0) != 0 && errno != ENOENT) return statusFromErrno(errno);
  }
  std::vector<DirEntry> entries;
  if (StoreStatus st = readDirectory(fd_, entries); st != StoreStatus::ok) return st;
  for (const DirEntry& e : entries) {
    if (!mayBeKeyEntry(e)) continue;
    if (StoreStatus st = removeKeyEntry(fd_, e.name);
        st != StoreStatus::ok && st != StoreStatus::notFound) {
      return st;
    }
  }
  return StoreStatus::ok;
}

StoreStatus KeyDir::readValue(std::u16string_view name, ValueData& out) const {
  if (name.size() > kMaxValueNameUnits) return StoreStatus::invalidArgument;
  if (StoreStatus st = readValueEntry(valueEntry(name), out); st != StoreStatus::ok) return st;
  if (foldName(out.name) != foldName(name)) return StoreStatus::corrupt;
  return StoreStatus::ok;
}

StoreStatus KeyDir::readValueEntry(const std::string& entry, ValueData& out) const {
  std::vector<std::uint8_t> bytes;
  StoreStatus st = readFileAt(fd_, entry.c_str(), bytes);
  if (st == StoreStatus::notFound && isDeleted()) return StoreStatus::keyDeleted;
  if (st != StoreStatus::ok) return st;
  return decodeRecord(bytes, kRecordValue, out);
}

StoreStatus KeyDir::writeValue(std::u16string_view name, std::uint32_t type,
                               std::span<const std::uint8_t> data) const {
  if (name.size() > kMaxValueNameUnits || data.size() > kMaxValueBytes) {
    return StoreStatus::invalidArgument;
  }
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  const std::string entry = valueEntry(name);
  // The spelling first written is kept.
  std::u16string existing;
  const bool keepSpelling =
      readRecordName(fd_, entry.c_str(), kRecordValue, existing) && foldName(existing) == foldName(name);
  const std::vector<std::uint8_t> rec =
      encodeRecord(kRecordValue, type, keepSpelling ? std::u16string_view(existing) : name, data);

  std::string temp;
  Fd fd(createTempFile(fd_, temp));
  if (fd.get() < 0) return isDeleted() ? StoreStatus::keyDeleted : statusFromErrno(errno);
  if (!writeAll(fd.get(), rec) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return statusFromErrno(err);
  }
  if (::renameat(fd_, temp.c_str(), fd_, entry.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return statusFromErrno(err);
  }
  ::fsync(fd_);
  return StoreStatus::ok;
}

StoreStatus KeyDir::deleteValue(std::u16string_view name) const {
  if (name.size() > kMaxValueNameUnits) return StoreStatus::invalidArgument;
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  const std::string entry = valueEntry(name);
  if (::unlinkat(fd_, entry.c_str(), 0) != 0) {
    const int err = errno;
    if (isDeleted()) return StoreStatus::keyDeleted;
    return err == EISDIR ? StoreStatus::corrupt : statusFromErrno(err);
  }
  return StoreStatus::ok;
}

StoreStatus KeyDir::listSubkeys(std::vector<std::u16string>& names) const {
  names.clear();
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<DirEntry> entries;
  if (StoreStatus st = readDirectory(fd_, entries); st != StoreStatus::ok) return st;
  std::vector<std::pair<std::u16string, std::u16string>> sorted;  // folded, spelling
  sorted.reserve(entries.size());
  for (const DirEntry& e : entries) {
    if (!mayBeKeyEntry(e) || !isDirectory(fd_, e)) continue;
    std::u16string spelling = nameFromEntry(fd_, e.name);
    sorted.emplace_back(foldName(spelling), std::move(spelling));
  }
  std::sort(sorted.begin(), sorted.end());
  for (auto& [folded, spelling] : sorted) names.push_back(std::move(spelling));
  return StoreStatus::ok;
}

StoreStatus KeyDir::listValueEntries(std::vector<std::string>& entries) const {
  entries.clear();
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<DirEntry> all;
  if (StoreStatus st = readDirectory(fd_, all); st != StoreStatus::ok) return st;
  for (DirEntry& e : all) {
    // Whatever sits under a value's name is listed; reading a non-file
    // reports it as corrupt.
    if (e.name[0] == kValuePrefix) entries.push_back(std::move(e.name));
  }
  std::sort(entries.begin(), entries.end());
  return StoreStatus::ok;
}

StoreStatus KeyDir::queryInfo(KeyInfo& info) const {
  info = KeyInfo{};
  std::vector<std::u16string> subkeys;
  if (StoreStatus st = listSubkeys(subkeys); st != StoreStatus::ok) return st;
  info.subkeyCount = static_cast<std::uint32_t>(subkeys.size());
  for (const auto& s : subkeys) {
    info.maxSubkeyNameUnits = std::max(info.maxSubkeyNameUnits, static_cast<std::uint32_t>(s.size()));
  }
  std::vector<std::string> values;
  if (StoreStatus st = listValueEntries(values); st != StoreStatus::ok) return st;
  info.valueCount = static_cast<std::uint32_t>(values.size());
  for (const std::string& entry : values) {
    ValueData v;
    if (readValueEntry(entry, v) != StoreStatus::ok) continue;  // counted, sizes unknown
    info.maxValueNameUnits = std::max(info.maxValueNameUnits, static_cast<std::uint32_t>(v.name.size()));
    info.maxValueBytes = std::max(info.maxValueBytes, static_cast<std::uint32_t>(v.bytes.size()));
  }
  info.lastWriteUnixNanos = lastWriteUnixNanos();
  return StoreStatus::ok;
}

StoreStatus KeyDir::deleteSelf() const {
  if (hive_) return StoreStatus::accessDenied;
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<std::u16string> subkeys;
  if (StoreStatus st = listSubkeys(subkeys); st != StoreStatus::ok) return st;
  if (!subkeys.empty()) return StoreStatus::hasSubkeys;
  // The entry in the parent is the one with this directory's inode.
  struct stat self {};
  if (::fstat(fd_, &self) != 0) return statusFromErrno(errno);
  Fd parent(::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return statusFromErrno(errno);
  std::vector<DirEntry> entries;
  if (StoreStatus st = readDirectory(parent.get(), entries); st != StoreStatus::ok) return st;
  for (const DirEntry& e : entries) {
    if (!mayBeKeyEntry(e)) continue;
    struct stat st {};
    if (::fstatat(parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == self.st_ino && st.st_dev == self.st_dev) {
      return removeKeyEntry(parent.get(), e.name);
    }
  }
  return StoreStatus::keyDeleted;
}

std::int64_t KeyDir::lastWriteUnixNanos() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

StoreStatus KeyDir::flush() const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  return ::fsync(fd_) == 0 ? StoreStatus::ok : statusFromErrno(errno);
}

std::u16string KeyDir::storedName() const {
  std::vector<std::uint8_t> bytes;
  ValueData rec;
  if (readFileAt(fd_, kKeyNameEntry, bytes) == StoreStatus::ok &&
      decodeRecord(bytes, kRecordKeyName, rec) == StoreStatus::ok) {
    return rec.name;
  }
  return {};
}

}  // namespace velcvx::platform::registry
