// Descriptor helpers of the store (store_files.cpp): every operation works
// relative to an open directory descriptor. Internal to the store.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/os_services.h"
#include "platform/registry/registry_store.h"

namespace velcvx::platform::registry::detail {

// The store's outcome for a failed call's errno.
StoreStatus statusFromErrno(int err);

// Owns one descriptor, closed on destruction.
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


// Writes all of `bytes` to fd (retrying short writes); false with errno set.
using ::velcvx::platform::writeAll;

// Reads a whole regular file opened at dirfd/entry. A file that is not a
// regular file, or is larger than any record can be, is corrupt.
StoreStatus readFileAt(int dirfd, const char* entry, std::vector<std::uint8_t>& out);

// Reads only the stored name of the record in dirfd/entry (header and name;
// the checksum over the data is not checked).
bool readRecordName(int dirfd, const char* entry, std::uint16_t kind, std::u16string& name);

// Reads the header and stored name of the record in dirfd/entry: the
// value's type and data size, with every check decodeRecord makes (the
// checksum is streamed through a small buffer), in constant memory however
// large the value is.
StoreStatus readRecordInfo(int dirfd, const char* entry, std::uint16_t kind, ValueInfo& info);

// A fresh hidden temporary name: ".tmp" + kind + "-PID-COUNTER".
std::string tempName(const char* kind);

// Creates a file named by tempName in dirfd with O_EXCL, retrying a few names
// (a crashed process with the same pid may have left one behind).
int createTempFile(int dirfd, std::string& name);
// The same for a directory.
int createTempDir(int dirfd, std::string& name);

// One entry of a directory as readdir gives it.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // d_type: DT_DIR, DT_REG, ... or DT_UNKNOWN
};

// Every entry of the directory dirfd but "." and "..", in directory order.
// The directory is read whole before the caller acts on any entry.
StoreStatus readDirectory(int dirfd, std::vector<DirEntry>& entries);

// Whether `entry` of dirfd is itself a directory (a link to one is not).
bool isDirectory(int dirfd, const DirEntry& entry);

// Removes every entry below dirfd (files and directories, recursively, at
// most kMaxKeyDepth levels below the key at `depth`; deeper is ioError).
StoreStatus removeContents(int dirfd, int depth);

// Removes the store's temporaries in dirfd (".tmpv-*" files, ".tmpk-*"
// folders, ".del-*" folders of keys being deleted) left by writers that are
// gone: the process named in the entry no longer runs, or the entry was last
// changed more than ten minutes ago (no live writer keeps one that long).
void removeAbandonedTemporaries(int dirfd);
// The same, once per directory in this process (the first write beside
// them): a sweep reads the whole directory, so doing it on every write
// would make filling a key quadratic.
void sweepTemporariesOnce(int dirfd);

// Deletes the key directory `entry` of the directory parentFd: renames it to a
// hidden name first, so the key disappears at once, then removes it.
StoreStatus removeKeyEntry(int parentFd, const std::string& entry);

// Creates `path` and its missing parents as directories (mode 0700 for the
// ones created: the store is private to its user).
bool makeDirectories(const std::string& path);

}  // namespace velcvx::platform::registry::detail
