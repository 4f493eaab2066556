/*
 * Sends output straight to standard output, a character device or a FIFO, or else into a temporary
 * beside the target that takes the final name once complete. open() chooses the way by
 * outputKindOf(); after the data is written, commit() publishes it, while abandon(), which the
 * destructor also runs, discards it. A temporary's path is also kept in gSlots, where the handler
 * set up by removeTemporariesOnSignals() finds it. identityOf() and sameFile() work apart from
 * this and tell whether two names lead to one file.
 */
#include "tools/files/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velcvx::tools::files {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExists = "the file exists (use --force to replace it)";

// The temporaries the signal handler removes: fixed slots, so that the
// handler only reads memory that never moves. A slot's path is written
// before it is marked used and the mark is cleared before it is reused.
constexpr int kSlots = 16;
constexpr std::size_t kSlotPath = 4096;
struct TemporarySlot {
  std::atomic<bool> used{false};
  char path[kSlotPath];
};
TemporarySlot gSlots[kSlots];

// Gives -1 when the path is too long or no slot is free; open() still succeeds then, and that
// temporary is outside the handler's reach.
int claimSlot(const std::string& path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    // A slot is claimed in two steps: reserved (used, with an empty path)
    // and then filled; an empty path is skipped by the handler.
    if (gSlots[i].used.compare_exchange_strong(expected, true)) {
      gSlots[i].path[0] = '\0';
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::memcpy(gSlots[i].path + 1, path.c_str() + 1, path.size());  // with its NUL
      std::atomic_signal_fence(std::memory_order_seq_cst);
      // The first byte goes in last: for "/tmp/a", bytes 1 to 6 with the NUL are in place before
      // '/' makes the slot count for the handler.
      gSlots[i].path[0] = path[0];
      return i;
    }
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot < 0) return;
  gSlots[slot].path[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gSlots[slot].used.store(false);
}

// Both unlink and _exit may be called in a signal handler; exit would run destructors and flush
// streams. SIGINT, number 2, gives status 130.
extern "C" void removeTemporariesAndExit(int signal) {
  for (TemporarySlot& slot : gSlots) {
    if (slot.used.load() && slot.path[0] != '\0') ::unlink(slot.path);
  }
  ::_exit(128 + signal);
}

const char* kindText(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file, character device or FIFO";
}

}  // namespace

OutputKind outputKindOf(const std::string& path) {
  if (path == "-") return OutputKind::standardOutput;
  struct stat st {};
  // lstat looks at the name itself, so a dangling link is not taken for a free name; for a working
  // link, stat then fills st with the target's data.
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
  // The temporary shares the target's folder because rename and link do not work across file
  // systems. A bare "out.wav" has no parent path and uses ".".
  fs::path folder = fs::path(target_).parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ".cvx-XXXXXX").string();
  fd_ = ::mkstemp(temp.data());
  if (fd_ < 0) {
    problem = std::strerror(errno);
    return false;
  }
  temp_ = temp;
  slot_ = claimSlot(temp_);
  return true;
}

// Moving by 0 from the current position changes nothing, yet fails on a pipe.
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
  // The mask can only be read by setting it, so it is put back at once. mkstemp creates the file
  // as 0600; with a mask of 022 it becomes 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The data is synced before the final name exists, so that name does not appear ahead of its
  // contents.
  bool ok = ::fchmod(fd_, 0666 & ~mask) == 0 && ::fsync(fd_) == 0;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (ok && !replace_) {
    // Publish without replacing: a file that appeared meanwhile is kept.
    ok = ::link(temp_.c_str(), target_.c_str()) == 0;
    // unlink may change errno, and EEXIST from link has to survive to be reported as kExists.
    const int saved = errno;
    ::unlink(temp_.c_str());
    errno = saved;
  } else if (ok) {
    ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
  }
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

// Can run in any state and repeatedly, since it resets the descriptor, the path and the slot.
// Standard output is let go without being closed.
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
  struct sigaction action {};
  action.sa_handler = removeTemporariesAndExit;
  sigemptyset(&action.sa_mask);
  // Blocking all three during the handler keeps a second signal from interrupting the removal.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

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
  // A missing file has no inode to compare, so its path stands in, with the existing part resolved
  // and dots removed. If that fails, the given path is only normalized.
  std::error_code ec;
  const fs::path absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  id.path = (ec ? fs::path(path) : absolute).lexically_normal().string();
  return id;
}

// Hard links to one file compare equal, as they share device and inode.
bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.device == b.device && a.inode == b.inode;
  return a.path == b.path;
}

}  // namespace velcvx::tools::files
