// Registry change notification on inotify (semantics in registry_notify.h).
//
// One inotify instance per process, read by one background thread (started
// with the first arming) and, under the same lock, by every arming call: an
// arming first processes the events already queued, so that changes made
// before it cannot consume it, then adds its watches and installs itself.
// inotify reports one watch descriptor per watched directory, shared by all
// armings that watch it; a reference count per descriptor decides when the
// watch is removed.
#include "platform/registry/registry_notify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velcvx::platform::registry {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A synchronous caller waits on this until its arming fires.
struct SyncWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// One watched key directory of an arming.
struct Node {
  int parentWd = -1;
  std::string entry;  // entry name in the parent directory
  std::string path;   // absolute path, used to watch and scan its subkeys
};

struct Arming {
  std::uintptr_t owner = 0;
  bool subtree = false;
  DWORD filter = 0;
  HANDLE event = nullptr;
  std::shared_ptr<SyncWait> sync;
  int rootWd = -1;
  std::map<int, Node> nodes;  // by watch descriptor
};

// What to signal once the lock is released.
struct Signal {
  HANDLE event;
  std::shared_ptr<SyncWait> sync;
};

bool isKeyEntry(const char* name) { return name[0] != '.' && name[0] != '=' && name[0] != '\0'; }

LSTATUS errorFromErrno(int err) {
  switch (err) {
    case ENOSPC:  // the user's inotify watch limit
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_KEY_DELETED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

class Notifier {
 public:
  static Notifier& instance() {
    static Notifier* notifier = new Notifier;  // lives as long as the process
    return *notifier;
  }

  LSTATUS arm(std::uintptr_t owner, const KeyDir& key, bool subtree, DWORD filter, HANDLE event,
              bool asynchronous) {
    std::vector<Signal> signals;
    std::shared_ptr<SyncWait> sync;
    LSTATUS rc = ERROR_SUCCESS;
    {
      std::lock_guard lock(mutex_);
      rc = startLocked();
      if (rc == ERROR_SUCCESS) {
        drainLocked(signals);
        rc = installLocked(owner, key, subtree, filter, event, asynchronous, sync);
      }
    }
    deliver(signals);
    if (rc == ERROR_SUCCESS && sync) {
      std::unique_lock lock(sync->mutex);
      sync->cv.wait(lock, [&] { return sync->done; });
    }
    return rc;
  }

  void drop(std::uintptr_t owner) {
    std::vector<Signal> signals;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return;
      for (auto it = armings_.begin(); it != armings_.end();) {
        it = it->second.owner == owner ? fireLocked(it, signals) : std::next(it);
      }
    }
    deliver(signals);
  }

 private:
  Notifier() = default;

  LSTATUS startLocked() {
    if (fd_ >= 0) return ERROR_SUCCESS;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return errorFromErrno(errno);
    std::thread([this] { run(); }).detach();
    return ERROR_SUCCESS;
  }

  void run() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      std::vector<Signal> signals;
      {
        std::lock_guard lock(mutex_);
        drainLocked(signals);
      }
      deliver(signals);
    }
  }

  static void deliver(std::vector<Signal>& signals) {
    for (Signal& s : signals) {
      if (s.sync) {
        std::lock_guard lock(s.sync->mutex);
        s.sync->done = true;
        s.sync->cv.notify_all();
      } else if (s.event != nullptr) {
        SetEvent(s.event);  // fails harmlessly if the event was closed meanwhile
      }
    }
    signals.clear();
  }

  LSTATUS installLocked(std::uintptr_t owner, const KeyDir& key, bool subtree, DWORD filter,
                        HANDLE event, bool asynchronous, std::shared_ptr<SyncWait>& sync) {
    if (key.isDeleted()) return ERROR_KEY_DELETED;
    std::string resolved;
    if (!key.currentPath(resolved)) return errorFromErrno(errno);
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", key.fd());

    Arming a;
    a.owner = owner;
    a.subtree = subtree;
    a.filter = filter;
    a.event = asynchronous ? event : nullptr;
    const int wd = addWatchLocked(procPath);
    if (wd < 0) return errorFromErrno(errno);
    a.rootWd = wd;
    a.nodes.emplace(wd, Node{-1, std::string(), resolved});
    if (subtree) {
      bool changed = false;
      if (!scanLocked(a, wd, resolved, false, changed)) {
        const int err = errno;
        releaseAllLocked(a);
        return errorFromErrno(err);
      }
    }
    // A key deleted between the check above and the watch's start raised
    // its deletion before anything listened, and a watch on a removed
    // directory never fires: look again now that the watch stands. The
    // directory's removal itself raises nothing while the caller holds the
    // key open, so a deletion is caught by its earlier steps: the rename of
    // the deleted key's directory (this key's, or one above it) before this
    // look is seen here, and one after it is seen by the watch (this key's
    // own rename, or the removal of its name record as the deletion empties
    // its directory; see matchesLocked).
    if (key.isDeleted() || key.isBeingDeleted()) {
      releaseAllLocked(a);
      return ERROR_KEY_DELETED;
    }
    if (!asynchronous) a.sync = sync = std::make_shared<SyncWait>();
    armings_.emplace(nextId_++, std::move(a));
    return ERROR_SUCCESS;
  }

  int addWatchLocked(const char* path) {
    const int wd = ::inotify_add_watch(fd_, path, kWatchMask);
    if (wd >= 0) ++refs_[wd];
    return wd;
  }

  void releaseWatchLocked(int wd) {
    const auto it = refs_.find(wd);
    if (it == refs_.end()) return;
    if (--it->second == 0) {
      ::inotify_rm_watch(fd_, wd);  // EINVAL once the kernel dropped it itself
      refs_.erase(it);
    }
  }

  void releaseAllLocked(Arming& a) {
    for (const auto& [wd, node] : a.nodes) releaseWatchLocked(wd);
    a.nodes.clear();
  }

  // Watches the key directory `path` (entry `entry` of the node parentWd)
  // and, recursively, its subkeys. `isNew`: the key appeared after the
  // arming, so anything already inside it is a change (sets `changed` when
  // the arming's filter matches it). False when a watch could not be added.
  bool addTreeLocked(Arming& a, int parentWd, const std::string& path, const std::string& entry,
                     bool isNew, bool& changed) {
    const int wd = addWatchLocked(path.c_str());
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone again: nothing to watch
    if (!a.nodes.emplace(wd, Node{parentWd, entry, path}).second) {
      releaseWatchLocked(wd);  // already watched by this arming
      return true;
    }
    return scanLocked(a, wd, path, isNew, changed);
  }

  bool scanLocked(Arming& a, int wd, const std::string& path, bool isNew, bool& changed) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno == ENOENT;
    std::vector<std::string> subkeys;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '=') {
        if (isNew && (a.filter & REG_NOTIFY_CHANGE_LAST_SET)) changed = true;
        continue;
      }
      if (!isKeyEntry(e->d_name)) continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      subkeys.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : subkeys) {
      if (isNew && (a.filter & REG_NOTIFY_CHANGE_NAME)) changed = true;
      if (!addTreeLocked(a, wd, path + "/" + name, name, isNew, changed)) return false;
    }
    return true;
  }

  void removeNodeTreeLocked(Arming& a, int wd) {
    std::vector<int> children;
    for (const auto& [childWd, node] : a.nodes) {
      if (node.parentWd == wd) children.push_back(childWd);
    }
    for (int child : children) removeNodeTreeLocked(a, child);
    if (a.nodes.erase(wd) != 0) releaseWatchLocked(wd);
  }

  std::map<std::uint64_t, Arming>::iterator fireLocked(std::map<std::uint64_t, Arming>::iterator it,
                                                       std::vector<Signal>& signals) {
    signals.push_back(Signal{it->second.event, it->second.sync});
    releaseAllLocked(it->second);
    return armings_.erase(it);
  }

  void drainLocked(std::vector<Signal>& signals) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = ev.len > 0 ? buf + at + sizeof(inotify_event) : "";
        handleEventLocked(ev, name, signals);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

  void handleEventLocked(const inotify_event& ev, const char* name, std::vector<Signal>& signals) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: any arming may have missed its change.
      for (auto it = armings_.begin(); it != armings_.end();) it = fireLocked(it, signals);
      return;
    }
    for (auto it = armings_.begin(); it != armings_.end();) {
      it = matchesLocked(it->second, ev, name) ? fireLocked(it, signals) : std::next(it);
    }
  }

  // Applies one event to one arming: true when it consumes the arming.
  bool matchesLocked(Arming& a, const inotify_event& ev, const char* name) {
    const auto nodeIt = a.nodes.find(ev.wd);
    if (nodeIt == a.nodes.end()) return false;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      if (ev.wd == a.rootWd) return true;  // the watched key itself was deleted
      removeNodeTreeLocked(a, ev.wd);      // a subkey's removal is its parent's change
      return false;
    }
    // A live key's name record is never removed: its removal is a deletion
    // emptying the watched key's directory (the key's own, or one of a key
    // above it, which raises nothing else here).
    if (ev.wd == a.rootWd && (ev.mask & IN_DELETE) && std::strcmp(name, kKeyNameEntry) == 0) {
      return true;
    }
    if (name[0] == '=') return !(ev.mask & IN_ISDIR) && (a.filter & REG_NOTIFY_CHANGE_LAST_SET);
    if (!isKeyEntry(name) || !(ev.mask & IN_ISDIR)) return false;  // the store's own entries
    if (a.filter & REG_NOTIFY_CHANGE_NAME) return true;
    if (!a.subtree) return false;
    // A subkey appeared or vanished below a LAST_SET-only subtree watch.
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      const std::string path = nodeIt->second.path + "/" + name;
      bool changed = false;
      if (!addTreeLocked(a, ev.wd, path, name, true, changed)) return true;  // cannot watch it
      return changed;
    }
    for (const auto& [childWd, node] : a.nodes) {
      if (node.parentWd == ev.wd && node.entry == name) {
        removeNodeTreeLocked(a, childWd);
        break;
      }
    }
    return false;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::map<std::uint64_t, Arming> armings_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<int, int> refs_;
};

}  // namespace

LSTATUS armChangeNotification(std::uintptr_t owner, const KeyDir& key, bool watchSubtree,
                              DWORD filter, HANDLE event, bool asynchronous) {
  return Notifier::instance().arm(owner, key, watchSubtree, filter, event, asynchronous);
}

void dropChangeNotifications(std::uintptr_t owner) { Notifier::instance().drop(owner); }

}  // namespace velcvx::platform::registry
