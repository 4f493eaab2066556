// Descriptor helpers of the store: whole-file reads, temporary entries,
// directory listings and recursive removal, all relative to a directory
// descriptor.
#include "platform/registry/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "platform/registry/store_record.h"

namespace velcvx::platform::registry::detail {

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

StoreStatus readRecordInfo(int dirfd, const char* entry, std::uint16_t kind, ValueInfo& info) {
  Fd fd(::openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return StoreStatus::corrupt;
    return statusFromErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return statusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return StoreStatus::corrupt;
  std::uint8_t header[kRecordHeaderBytes];
  if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return StoreStatus::corrupt;
  }
  const std::span<const std::uint8_t> h(header);
  if (std::memcmp(header, kRecordMagic, sizeof kRecordMagic) != 0 || getU16(h, 4) != kRecordVersion ||
      getU16(h, 6) != kind) {
    return StoreStatus::corrupt;
  }
  const std::uint32_t units = getU32(h, 12);
  const std::uint32_t dataBytes = getU32(h, 16);
  if (units > kMaxValueNameUnits || dataBytes > kMaxValueBytes ||
      static_cast<std::uint64_t>(st.st_size) !=
          kRecordHeaderBytes + 2 * std::uint64_t{units} + dataBytes + kRecordTrailerBytes) {
    return StoreStatus::corrupt;
  }
  std::vector<std::uint8_t> raw(2 * std::size_t{units});
  if (::pread(fd.get(), raw.data(), raw.size(), sizeof header) != static_cast<ssize_t>(raw.size())) {
    return StoreStatus::corrupt;
  }
  // The checksum, streamed through a small buffer: the data is checked but
  // never held.
  const auto crcAt = static_cast<std::uint64_t>(st.st_size) - kRecordTrailerBytes;
  std::uint32_t crc = 0;
  std::uint8_t chunk[16384];
  for (std::uint64_t at = 0; at < crcAt;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, crcAt - at));
    const ssize_t n = ::pread(fd.get(), chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? StoreStatus::ioError : StoreStatus::corrupt;
    crc = crc32(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)), crc);
    at += static_cast<std::uint64_t>(n);
  }
  std::uint8_t trailer[kRecordTrailerBytes];
  if (::pread(fd.get(), trailer, sizeof trailer, static_cast<off_t>(crcAt)) !=
          static_cast<ssize_t>(sizeof trailer) ||
      getU32(trailer, 0) != crc) {
    return StoreStatus::corrupt;
  }
  info.name.resize(units);
  for (std::size_t i = 0; i < units; ++i) info.name[i] = static_cast<char16_t>(getU16(raw, 2 * i));
  info.type = getU32(h, 8);
  info.size = dataBytes;
  return StoreStatus::ok;
}

namespace {
std::atomic<std::uint32_t> gTempCounter{0};
}  // namespace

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

// Removes every entry below dirfd (files and directories, recursively).
StoreStatus removeContents(int dirfd, int depth) {
  if (depth > kMaxKeyDepth) return StoreStatus::ioError;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<DirEntry> entries;
    if (StoreStatus st = readDirectory(dirfd, entries); st != StoreStatus::ok) return st;
    if (entries.empty()) return StoreStatus::ok;
    for (const DirEntry& e : entries) {
      const std::string& entry = e.name;
      if (isDirectory(dirfd, e)) {
        Fd sub(::openat(dirfd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) {
          const StoreStatus st = removeContents(sub.get(), depth + 1);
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
    std::snprintf(buf, sizeof buf, "%s%ld-%u", kDeletingPrefix, static_cast<long>(::getpid()),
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
    const StoreStatus st = removeContents(doomed.get(), 0);
    if (st != StoreStatus::ok) return st;
  }
  if (::unlinkat(parentFd, hidden.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return statusFromErrno(errno);
  }
  return StoreStatus::ok;
}

namespace {

// A writer changes its temporary with every write, and keeps it after its
// last write for one fsync of at most 64 MiB: seconds, a minute on a slow
// disk. One untouched for ten minutes was left by a writer that was killed
// (or by one whose process id another process has taken since).
constexpr std::int64_t kStaleTemporarySeconds = 600;

// The process id in a temporary's name (".tmpv-PID-N", ".tmpk-PID-N",
// ".del-PID-N" after `prefixLength` bytes); 0 when there is none.
long writerOf(const std::string& name, std::size_t prefixLength) {
  long pid = 0;
  std::size_t i = prefixLength;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 1000000000L; ++i) {
    pid = pid * 10 + (name[i] - '0');
  }
  return i < name.size() && name[i] == '-' ? pid : 0;
}

bool processRuns(long pid) {
  if (pid <= 0) return true;  // unknown: only its age can tell
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void removeAbandonedTemporaries(int dirfd) {
  std::vector<DirEntry> entries;
  if (readDirectory(dirfd, entries) != StoreStatus::ok) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const DirEntry& e : entries) {
    std::size_t prefix = 0;
    bool file = false;
    if (e.name.rfind(".tmpv-", 0) == 0) {
      prefix = 6;
      file = true;
    } else if (e.name.rfind(".tmpk-", 0) == 0) {
      prefix = 6;
    } else if (e.name.rfind(kDeletingPrefix, 0) == 0) {
      prefix = sizeof kDeletingPrefix - 1;
    } else {
      continue;
    }
    struct stat st {};
    if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool old = now.tv_sec - st.st_mtim.tv_sec >= kStaleTemporarySeconds;
    if (!old && processRuns(writerOf(e.name, prefix))) continue;
    if (file && S_ISREG(st.st_mode)) {
      ::unlinkat(dirfd, e.name.c_str(), 0);
    } else if (!file && S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0 && removeContents(sub.get(), 0) == StoreStatus::ok) {
        ::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR);
      }
    }
  }
}

void sweepTemporariesOnce(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return;
  static std::mutex lock;
  static std::set<std::pair<dev_t, ino_t>> swept;
  {
    const std::lock_guard<std::mutex> guard(lock);
    // Bounded: a process writing in very many keys sweeps some twice.
    if (swept.size() >= 65536) swept.clear();
    if (!swept.emplace(st.st_dev, st.st_ino).second) return;
  }
  removeAbandonedTemporaries(dirfd);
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

}  // namespace velcvx::platform::registry::detail
