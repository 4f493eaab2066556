#include "toolkit/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velcvx::tools::files {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExists = "the file exists (use --force to replace it)";

// What the signal thread removes: temporary files of outputs not yet
// committed, and folders registered by removeOnSignal.
struct Cleanup {
  std::mutex mutex;
  int next = 0;
  std::map<int, std::pair<std::string, bool>> entries;  // path, is a folder
};
Cleanup& cleanup() {
  static Cleanup* instance = new Cleanup;  // never destroyed: the signal thread may use it at exit
  return *instance;
}

int claimSlot(const std::string& path, bool folder) {
  Cleanup& c = cleanup();
  const std::lock_guard<std::mutex> lock(c.mutex);
  c.entries[c.next] = {path, folder};
  return c.next++;
}

void releaseSlot(int slot) {
  if (slot < 0) return;
  Cleanup& c = cleanup();
  const std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.erase(slot);
}

const char* kindText(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file, character device or FIFO";
}

constexpr char kTempPrefix[] = ".cvx-";
constexpr std::size_t kTempSuffixBytes = 6;  // mkstemp's XXXXXX

// Removes the temporary outputs in `folder` whose writer is gone. A writer
// holds its temporary locked (flock) from the moment it is created until it
// has been renamed onto its path or removed, so a temporary whose lock is
// free was left by a process that was killed (or crashed) before either.
void removeAbandonedTemporaries(const fs::path& folder) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() == sizeof kTempPrefix - 1 + kTempSuffixBytes && name.rfind(kTempPrefix, 0) == 0) {
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // Still the same file under that name once its lock is ours: the
    // writer did not finish in between.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// A new temporary output in `folder`, locked for as long as this process
// holds it; -1 with errno set on failure.
int createTemporary(const fs::path& folder, std::string& temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return -1;
    // Another run's sweep may take the file between its creation and the
    // lock: then the name no longer holds it, and a new one is made.
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

OutputKind outputKindOf(const std::string& path) {
  if (path == "-") return OutputKind::standardOutput;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OutputKind::missing;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return OutputKind::other;  // dangling
  if (S_ISREG(st.st_mode)) return OutputKind::regular;
  if (S_ISCHR(st.st_mode)) return OutputKind::characterDevice;
  if (S_ISFIFO(st.st_mode)) return OutputKind::fifo;
  return OutputKind::other;
}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const std::string& path, bool replace, std::string& problem) {
  abandon();
  path_ = path;
  replace_ = replace;
  kind_ = outputKindOf(path);
  switch (kind_) {
    case OutputKind::standardOutput:
      fd_ = STDOUT_FILENO;
      return true;
    case OutputKind::characterDevice:
    case OutputKind::fifo:
      fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) {
        problem = std::strerror(errno);
        return false;
      }
      return true;
    case OutputKind::other: {
      struct stat st {};
      const bool dangling = ::stat(path.c_str(), &st) != 0;
      // Without --force a dangling link is a name taken, as a file is.
      problem = dangling ? (replace ? "a symbolic link to nothing" : kExists) : kindText(st.st_mode);
      return false;
    }
    case OutputKind::regular:
      if (!replace) {
        problem = kExists;
        return false;
      }
      break;
    case OutputKind::missing:
      break;
  }
  // The file that ends up there: a symbolic link's target, so the link stays.
  std::error_code ec;
  target_ = path;
  if (kind_ == OutputKind::regular) {
    const fs::path resolved = fs::canonical(path, ec);
    if (!ec) target_ = resolved.string();
  }
  fs::path folder = fs::path(target_).parent_path();
  if (folder.empty()) folder = ".";
  removeAbandonedTemporaries(folder);
  std::string temp;
  fd_ = createTemporary(folder, temp);
  if (fd_ < 0) {
    problem = std::strerror(errno);
    return false;
  }
  temp_ = temp;
  behind_ = 0;
  reserved_ = 0;
  slot_ = claimSlot(temp_, false);
  return true;
}

void OutputFile::reserve(uint64_t bytes) {
  // A WAV file holds at most 4 GiB; a header promising more reserves no more.
  constexpr uint64_t kMostReserved = uint64_t{1} << 32;
  if (fd_ < 0 || temp_.empty() || bytes == 0) return;
  const off_t room = static_cast<off_t>(std::min(bytes, kMostReserved));
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, room) == 0) reserved_ = room;
}

void OutputFile::writeBehind() {
  if (fd_ < 0 || temp_.empty()) return;
  // Smaller steps cost a call each for little to write.
  constexpr off_t kStep = off_t{1} << 20;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size - behind_ < kStep) return;
  // Only a hint: where it fails, commit()'s sync still writes everything.
  if (::sync_file_range(fd_, behind_, st.st_size - behind_, SYNC_FILE_RANGE_WRITE) == 0) behind_ = st.st_size;
}

bool OutputFile::seekable() const { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) != -1; }

bool OutputFile::commit(std::string& problem) {
  if (fd_ < 0) {
    problem = "not open";
    return false;
  }
  if (kind_ == OutputKind::standardOutput) {
    fd_ = -1;
    return true;
  }
  if (direct()) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      problem = std::strerror(errno);
      return false;
    }
    return true;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = true;
  if (reserved_ > 0) {
    // Room reserved beyond what was written goes back (the size stays).
    struct stat st {};
    ok = ::fstat(fd_, &st) == 0 && (st.st_size >= reserved_ || ::ftruncate(fd_, st.st_size) == 0);
  }
  ok = ok && ::fchmod(fd_, 0666 & ~mask) == 0 && ::fsync(fd_) == 0;
  // The descriptor (and with it the temporary's lock) stays open until the
  // file has its name: a free lock would let another run take the
  // temporary for one left behind.
  if (ok && !replace_) {
    // Publish without replacing: a file that appeared meanwhile is kept.
    ok = ::link(temp_.c_str(), target_.c_str()) == 0;
    const int saved = errno;
    ::unlink(temp_.c_str());
    errno = saved;
  } else if (ok) {
    ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
  }
  if (::close(fd_) != 0 && ok) ok = false;
  fd_ = -1;
  if (!ok) {
    problem = errno == EEXIST ? kExists : std::strerror(errno);
    abandon();
    return false;
  }
  releaseSlot(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

void OutputFile::abandon() {
  if (fd_ >= 0 && kind_ != OutputKind::standardOutput) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  releaseSlot(slot_);
  slot_ = -1;
}

void removeTemporariesOnSignals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // The signals are blocked in this thread and so in every thread started
  // after it; one thread of its own takes them, so the cleanup can be
  // ordinary code (no async-signal-safety limits) while the rest of the
  // process is stopped wherever it was.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    Cleanup& c = cleanup();
    {
      const std::lock_guard<std::mutex> lock(c.mutex);
      for (const auto& [slot, entry] : c.entries) {
        std::error_code ec;
        if (entry.second) {
          fs::remove_all(entry.first, ec);
        } else {
          ::unlink(entry.first.c_str());
        }
      }
    }
    ::_exit(128 + signal);
  }).detach();
}

int removeOnSignal(const std::string& folder) { return claimSlot(folder, true); }

void keepOnSignal(int token) { releaseSlot(token); }

FileIdentity identityOf(const std::string& path, bool output) {
  FileIdentity id;
  struct stat st {};
  const bool found = path == "-" ? ::fstat(output ? STDOUT_FILENO : STDIN_FILENO, &st) == 0
                                 : ::stat(path.c_str(), &st) == 0;
  if (found) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  std::error_code ec;
  const fs::path absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  id.path = (ec ? fs::path(path) : absolute).lexically_normal().string();
  return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.device == b.device && a.inode == b.inode;
  return a.path == b.path;
}

}  // namespace velcvx::tools::files
