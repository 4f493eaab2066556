// The store's undo journal and RegistryTransaction on POSIX (rules in
// registry_store.h, "Transactions").
//
// ROOT/.journal is a sequence of entries, each a u32 length followed by one
// record (store_record.h) of kind kRecordJournal whose type field says what
// the entry holds and whose data is the entry's fields, little-endian:
//
//   kValueState  u8 hive, str key path, str value name, u8 existed,
//                u32 type, bytes data
//   kKeyAbsent   u8 hive, str key path
//   kTreeState   u8 hive, str key path, str the key's stored spelling,
//                u32 keys, then per key: str path below the key ("" for
//                itself), u32 values, then per value: str name, u32 type,
//                bytes data
//
// (str: u32 units then UTF-16LE; bytes: u32 length then the bytes.) Each
// entry holds what one thing was just before its first change in the
// transaction; an entry is synced before that change is made. Undoing
// restores the entries last first; each restores its thing whole, whatever
// it holds now, so undoing again (after a kill part way) gives the same
// store. A torn last entry (the writer was killed writing it) guarded a
// change never made and is ignored.
//
// The journal is created under a temporary name (".journal-PID-N"), locked
// (flock), and only then renamed to ".journal": a journal under its own name
// is locked for as long as its writer lives, so taking its lock tells that
// the writer is gone (or has unlinked it, committing).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/registry/store_files.h"
#include "platform/registry/store_journal.h"
#include "platform/registry/store_record.h"
#include "platform/registry_transaction.h"

namespace velcvx::platform::registry::detail {
namespace {

constexpr char kJournalEntry[] = ".journal";
constexpr char kJournalTempPrefix[] = ".journal-";
constexpr std::uint16_t kRecordJournal = 3;

enum EntryKind : std::uint32_t { kValueState = 1, kKeyAbsent = 2, kTreeState = 3 };

struct SavedValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const SavedValue&) const = default;
};

struct SavedKey {
  std::u16string path;  // below the saved key; "" for the key itself
  std::vector<SavedValue> values;
  bool operator==(const SavedKey&) const = default;
};

struct Entry {
  EntryKind kind = kValueState;
  Hive hive = Hive::localMachine;
  std::u16string keyPath;
  // kValueState
  std::u16string valueName;
  bool existed = false;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // kTreeState
  std::u16string spelling;
  std::vector<SavedKey> tree;
};

class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) { putU32(out, v); }
  void str(std::u16string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    for (char16_t c : s) putU16(out, c);
  }
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  std::vector<std::uint8_t> out;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == in_.size(); }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return in_[at_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    const std::uint32_t v = getU32(in_, at_);
    at_ += 4;
    return v;
  }
  std::u16string str() {
    const std::uint32_t n = u32();
    std::u16string s;
    if (!need(2 * std::size_t{n})) return s;
    s.resize(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(getU16(in_, at_ + 2 * i));
    at_ += 2 * std::size_t{n};
    return s;
  }
  std::vector<std::uint8_t> bytes() {
    const std::uint32_t n = u32();
    if (!need(n)) return {};
    std::vector<std::uint8_t> b(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                                in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return b;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || in_.size() - at_ < n) ok_ = false;
    return ok_;
  }
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::vector<std::uint8_t> encodeEntry(const Entry& e) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(e.hive));
  w.str(e.keyPath);
  if (e.kind == kValueState) {
    w.str(e.valueName);
    w.u8(e.existed ? 1 : 0);
    w.u32(e.type);
    w.bytes(e.data);
  } else if (e.kind == kTreeState) {
    w.str(e.spelling);
    w.u32(static_cast<std::uint32_t>(e.tree.size()));
    for (const SavedKey& k : e.tree) {
      w.str(k.path);
      w.u32(static_cast<std::uint32_t>(k.values.size()));
      for (const SavedValue& v : k.values) {
        w.str(v.name);
        w.u32(v.type);
        w.bytes(v.data);
      }
    }
  }
  const std::vector<std::uint8_t> record = encodeRecord(kRecordJournal, e.kind, u"", w.out);
  std::vector<std::uint8_t> framed;
  framed.reserve(4 + record.size());
  putU32(framed, static_cast<std::uint32_t>(record.size()));
  framed.insert(framed.end(), record.begin(), record.end());
  return framed;
}

bool decodeEntry(std::span<const std::uint8_t> record, Entry& e) {
  ValueData rec;
  if (decodeRecord(record, kRecordJournal, rec) != StoreStatus::ok) return false;
  if (rec.type != kValueState && rec.type != kKeyAbsent && rec.type != kTreeState) return false;
  e.kind = static_cast<EntryKind>(rec.type);
  Reader r(rec.bytes);
  const std::uint8_t hive = r.u8();
  if (hive > static_cast<std::uint8_t>(Hive::currentConfig)) return false;
  e.hive = static_cast<Hive>(hive);
  e.keyPath = r.str();
  if (e.kind == kValueState) {
    e.valueName = r.str();
    e.existed = r.u8() != 0;
    e.type = r.u32();
    e.data = r.bytes();
  } else if (e.kind == kTreeState) {
    e.spelling = r.str();
    const std::uint32_t keys = r.u32();
    for (std::uint32_t i = 0; i < keys && r.ok(); ++i) {
      SavedKey k;
      k.path = r.str();
      const std::uint32_t values = r.u32();
      for (std::uint32_t j = 0; j < values && r.ok(); ++j) {
        SavedValue v;
        v.name = r.str();
        v.type = r.u32();
        v.data = r.bytes();
        k.values.push_back(std::move(v));
      }
      e.tree.push_back(std::move(k));
    }
  }
  return r.ok() && r.done();
}

// The entries of a journal, up to the first that is torn or damaged.
std::vector<Entry> readEntries(int fd) {
  std::vector<Entry> entries;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return entries;
  std::vector<std::uint8_t> all(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = ::pread(fd, all.data() + done, all.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  all.resize(done);
  const std::span<const std::uint8_t> bytes(all);
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::uint32_t len = getU32(bytes, at);
    if (bytes.size() - at - 4 < len) break;
    Entry e;
    if (!decodeEntry(bytes.subspan(at + 4, len), e)) break;
    entries.push_back(std::move(e));
    at += 4 + std::size_t{len};
  }
  return entries;
}

// The state of `key` and its subtree, at most kMaxKeyDepth levels down.
// Damaged values are not kept (they cannot be written back as they were).
StoreStatus snapshotTree(const KeyDir& key, const std::u16string& rel, int depth,
                         std::vector<SavedKey>& out) {
  if (depth > kMaxKeyDepth) return StoreStatus::ioError;
  SavedKey saved;
  saved.path = rel;
  std::vector<std::string> entries;
  if (StoreStatus st = key.listValueEntries(entries); st != StoreStatus::ok) return st;
  for (const std::string& entry : entries) {
    ValueData v;
    const StoreStatus st = key.readValueEntry(entry, v);
    if (st == StoreStatus::notFound || st == StoreStatus::corrupt) continue;
    if (st != StoreStatus::ok) return st;
    saved.values.push_back({std::move(v.name), v.type, std::move(v.bytes)});
  }
  out.push_back(std::move(saved));
  std::vector<std::u16string> names;
  if (StoreStatus st = key.listSubkeys(names); st != StoreStatus::ok) return st;
  for (const std::u16string& name : names) {
    KeyDir sub;
    const StoreStatus st = key.openSubkey(name, sub);
    if (st == StoreStatus::notFound) continue;
    if (st != StoreStatus::ok) return st;
    const std::u16string childRel = rel.empty() ? name : rel + u'\\' + name;
    if (StoreStatus r = snapshotTree(sub, childRel, depth + 1, out); r != StoreStatus::ok) return r;
  }
  return StoreStatus::ok;
}

std::pair<std::u16string_view, std::u16string_view> splitLast(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return {std::u16string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Removes what writers that are gone left in the key at `path` (when it
// exists).
void sweepKey(const KeyDir& hive, std::u16string_view path) {
  KeyDir key;
  if (hive.openSubkey(path, key) == StoreStatus::ok) removeAbandonedTemporaries(key.fd());
}

StoreStatus restoreValue(const KeyDir& hive, const Entry& e) {
  KeyDir key;
  StoreStatus st = hive.openSubkey(e.keyPath, key);
  if (st == StoreStatus::notFound) {
    if (!e.existed) return StoreStatus::ok;  // gone with its key
    bool created = false;
    st = hive.createSubkey(e.keyPath, key, created);
  }
  if (st != StoreStatus::ok) return st;
  removeAbandonedTemporaries(key.fd());
  if (e.existed) {
    ValueData now;
    if (key.readValue(e.valueName, now) == StoreStatus::ok && now.type == e.type && now.bytes == e.data) {
      return StoreStatus::ok;
    }
    return key.writeValue(e.valueName, e.type, e.data);
  }
  ValueInfo info;
  if (key.readValueInfo(e.valueName, info) == StoreStatus::notFound) return StoreStatus::ok;
  st = key.deleteValue(e.valueName);
  return st == StoreStatus::notFound ? StoreStatus::ok : st;
}

StoreStatus restoreAbsentKey(const KeyDir& hive, const Entry& e) {
  const auto [parentPath, last] = splitLast(e.keyPath);
  KeyDir parent;
  StoreStatus st = hive.openSubkey(parentPath, parent);
  if (st == StoreStatus::notFound) return StoreStatus::ok;  // gone with its parent
  if (st != StoreStatus::ok) return st;
  removeAbandonedTemporaries(parent.fd());
  KeyDir child;
  st = parent.openSubkey(last, child);
  if (st == StoreStatus::notFound) return StoreStatus::ok;
  if (st != StoreStatus::ok) return st;
  st = parent.deleteTree(last);
  return st == StoreStatus::notFound ? StoreStatus::ok : st;
}

StoreStatus restoreTree(const KeyDir& hive, const Entry& e) {
  const auto [parentPath, last] = splitLast(e.keyPath);
  if (!e.keyPath.empty()) sweepKey(hive, parentPath);  // a deletion killed part way
  std::u16string spelled(parentPath);
  if (!e.keyPath.empty()) {
    if (!spelled.empty()) spelled.push_back(u'\\');
    spelled.append(e.spelling.empty() ? last : std::u16string_view(e.spelling));
  }
  KeyDir key;
  StoreStatus st = hive.openSubkey(e.keyPath, key);
  if (st == StoreStatus::ok) {
    std::vector<SavedKey> now;
    if (snapshotTree(key, u"", 0, now) == StoreStatus::ok && now == e.tree) {
      removeAbandonedTemporaries(key.fd());
      return StoreStatus::ok;
    }
    if (st = key.deleteTree(u""); st != StoreStatus::ok) return st;
  } else if (st == StoreStatus::notFound) {
    bool created = false;
    if (st = hive.createSubkey(spelled, key, created); st != StoreStatus::ok) return st;
  } else {
    return st;
  }
  for (const SavedKey& saved : e.tree) {
    KeyDir target;
    bool created = false;
    st = saved.path.empty() ? key.openSubkey(u"", target) : key.createSubkey(saved.path, target, created);
    if (st != StoreStatus::ok) return st;
    for (const SavedValue& v : saved.values) {
      if (st = target.writeValue(v.name, v.type, v.data); st != StoreStatus::ok) return st;
    }
  }
  return StoreStatus::ok;
}

// Restores every entry of the journal open as `fd`, last first, and removes
// the journal when all were restored. The caller holds the journal's lock
// and has no transaction open on this thread.
StoreStatus undoJournal(const std::string& root, int rootFd, int fd) {
  const std::vector<Entry> entries = readEntries(fd);
  StoreStatus result = StoreStatus::ok;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    KeyDir hive;
    StoreStatus st = KeyDir::openHive(root, it->hive, hive);
    if (st == StoreStatus::ok) {
      switch (it->kind) {
        case kValueState: st = restoreValue(hive, *it); break;
        case kKeyAbsent: st = restoreAbsentKey(hive, *it); break;
        case kTreeState: st = restoreTree(hive, *it); break;
      }
    }
    if (st != StoreStatus::ok && result == StoreStatus::ok) result = st;
  }
  if (result != StoreStatus::ok) return result;
  if (::unlinkat(rootFd, kJournalEntry, 0) != 0 && errno != ENOENT) return statusFromErrno(errno);
  ::fsync(rootFd);
  return StoreStatus::ok;
}

void lockWhole(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Journal temporaries (".journal-PID-N") of writers that are gone: killed
// before their journal took its name, so they guard no change.
void removeAbandonedJournals(int rootFd) {
  std::vector<DirEntry> entries;
  if (readDirectory(rootFd, entries) != StoreStatus::ok) return;
  for (const DirEntry& e : entries) {
    if (e.name.rfind(kJournalTempPrefix, 0) != 0) continue;
    Fd fd(::openat(rootFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(rootFd, e.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      ::unlinkat(rootFd, e.name.c_str(), 0);
    }
  }
}

std::atomic<std::uint32_t> gJournalCounter{0};

}  // namespace

// One open transaction: its store, the journal it holds locked, and what
// the journal already covers.
struct Transaction {
  std::string root;
  int rootFd = -1;
  int journalFd = -1;
  off_t size = 0;
  std::set<std::u16string> keys;  // recorded whole, or absent: covers their subtrees
  std::set<std::pair<std::u16string, std::u16string>> values;
};

namespace {

thread_local Transaction* tActive = nullptr;

Transaction* activeFor(const KeyDir& key) {
  return tActive != nullptr && tActive->root == key.root() ? tActive : nullptr;
}

// A key's identity in the journal's bookkeeping: its hive and folded path.
std::u16string identity(Hive hive, std::u16string_view path) {
  std::u16string id(1, static_cast<char16_t>(u'0' + static_cast<int>(hive)));
  if (!path.empty()) {
    id.push_back(u'\\');
    id += foldName(path);
  }
  return id;
}

bool covered(const Transaction& t, const std::u16string& id) {
  for (std::size_t at = 0;; ++at) {
    at = id.find(u'\\', at);
    const std::u16string prefix = id.substr(0, at);
    if (t.keys.count(prefix) != 0) return true;
    if (at == std::u16string::npos) return false;
  }
}

StoreStatus append(Transaction& t, const Entry& e) {
  const std::vector<std::uint8_t> bytes = encodeEntry(e);
  if (!writeAll(t.journalFd, bytes) || ::fdatasync(t.journalFd) != 0) {
    const int err = errno;
    // A torn entry would hide every later one: cut it off.
    if (::ftruncate(t.journalFd, t.size) == 0) ::lseek(t.journalFd, t.size, SEEK_SET);
    return statusFromErrno(err);
  }
  t.size += static_cast<off_t>(bytes.size());
  return StoreStatus::ok;
}

}  // namespace

StoreStatus journalValue(const KeyDir& key, std::u16string_view name) {
  Transaction* t = activeFor(key);
  if (t == nullptr) return StoreStatus::ok;
  std::u16string id = identity(key.hive(), key.keyPath());
  if (covered(*t, id)) return StoreStatus::ok;
  std::pair<std::u16string, std::u16string> valueId(std::move(id), foldName(name));
  if (t->values.count(valueId) != 0) return StoreStatus::ok;
  Entry e;
  e.kind = kValueState;
  e.hive = key.hive();
  e.keyPath = key.keyPath();
  ValueData now;
  const StoreStatus st = key.readValue(name, now);
  if (st == StoreStatus::ok) {
    e.existed = true;
    e.valueName = std::move(now.name);
    e.type = now.type;
    e.data = std::move(now.bytes);
  } else if (st == StoreStatus::notFound || st == StoreStatus::corrupt) {
    e.valueName = name;  // a damaged value cannot be put back as it was
  } else {
    return st;
  }
  if (StoreStatus r = append(*t, e); r != StoreStatus::ok) return r;
  t->values.insert(std::move(valueId));
  return StoreStatus::ok;
}

StoreStatus journalNewKey(const KeyDir& parent, std::u16string_view name) {
  Transaction* t = activeFor(parent);
  if (t == nullptr) return StoreStatus::ok;
  std::u16string path = parent.keyPath();
  if (!path.empty()) path.push_back(u'\\');
  path.append(name);
  std::u16string id = identity(parent.hive(), path);
  if (covered(*t, id)) return StoreStatus::ok;
  Entry e;
  e.kind = kKeyAbsent;
  e.hive = parent.hive();
  e.keyPath = std::move(path);
  if (StoreStatus r = append(*t, e); r != StoreStatus::ok) return r;
  t->keys.insert(std::move(id));
  return StoreStatus::ok;
}

StoreStatus journalTree(const KeyDir& key) {
  Transaction* t = activeFor(key);
  if (t == nullptr) return StoreStatus::ok;
  std::u16string id = identity(key.hive(), key.keyPath());
  if (covered(*t, id)) return StoreStatus::ok;
  Entry e;
  e.kind = kTreeState;
  e.hive = key.hive();
  e.keyPath = key.keyPath();
  e.spelling = key.storedName();
  if (StoreStatus st = snapshotTree(key, u"", 0, e.tree); st != StoreStatus::ok) return st;
  if (StoreStatus r = append(*t, e); r != StoreStatus::ok) return r;
  t->keys.insert(std::move(id));
  return StoreStatus::ok;
}

void settleJournal(const std::string& root) {
  if (tActive != nullptr && tActive->root == root) return;
  const std::string path = root + "/" + kJournalEntry;
  if (::access(path.c_str(), F_OK) != 0) return;
  int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0 && (errno == EACCES || errno == EROFS)) raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;
  Fd journal(raw);
  // A live writer holds the lock until it has committed (unlinked the
  // journal) or undone its changes: waiting here is what keeps its changes
  // out of sight until they are whole.
  lockWhole(journal.get());
  struct stat st {};
  if (::fstat(journal.get(), &st) != 0 || st.st_nlink == 0) return;
  // A journal this process could not undo (a store it may not write) is
  // tried once, not on every call.
  static std::mutex failedLock;
  static std::set<std::pair<dev_t, ino_t>> failed;
  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  {
    const std::lock_guard<std::mutex> guard(failedLock);
    if (failed.count(id) != 0) return;
  }
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return;
  // Still there, and its lock free: its writer is gone.
  if (undoJournal(root, rootFd.get(), journal.get()) != StoreStatus::ok) {
    const std::lock_guard<std::mutex> guard(failedLock);
    failed.insert(id);
  }
}

}  // namespace velcvx::platform::registry::detail

namespace velcvx::platform {

using registry::StoreStatus;
using registry::detail::Transaction;

struct RegistryTransaction::State {
  Transaction t;
  ~State() {
    if (t.journalFd >= 0) ::close(t.journalFd);
    if (t.rootFd >= 0) ::close(t.rootFd);
  }
};

RegistryTransaction::RegistryTransaction() = default;

RegistryTransaction::~RegistryTransaction() {
  std::string ignored;
  if (state_) rollback(ignored);
}

bool RegistryTransaction::begin(std::string& problem) {
  using namespace registry::detail;
  if (state_ || tActive != nullptr) {
    problem = "a registry transaction is already open on this thread";
    return false;
  }
  auto state = std::make_unique<State>();
  Transaction& t = state->t;
  t.root = registry::storeRoot();
  if (!makeDirectories(t.root) ||
      (t.rootFd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    problem = std::strerror(errno);
    return false;
  }
  removeAbandonedJournals(t.rootFd);
  for (int attempt = 0;; ++attempt) {
    settleJournal(t.root);  // another's: wait for it, or undo it
    char name[64];
    std::snprintf(name, sizeof name, "%s%ld-%u", kJournalTempPrefix, static_cast<long>(::getpid()),
                  gJournalCounter.fetch_add(1, std::memory_order_relaxed));
    Fd fd(::openat(t.rootFd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      problem = std::strerror(errno);
      return false;
    }
    lockWhole(fd.get());
    int rc = ::renameat2(t.rootFd, name, t.rootFd, kJournalEntry, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = ::linkat(t.rootFd, name, t.rootFd, kJournalEntry, 0);
      if (rc == 0) ::unlinkat(t.rootFd, name, 0);
    }
    const int err = errno;
    if (rc == 0) {
      t.journalFd = fd.release();
      break;
    }
    ::unlinkat(t.rootFd, name, 0);
    if (err != EEXIST || attempt >= 64) {
      problem = std::strerror(err);
      return false;
    }
  }
  if (::fsync(t.rootFd) != 0) {
    problem = std::strerror(errno);
    ::unlinkat(t.rootFd, kJournalEntry, 0);
    return false;
  }
  tActive = &t;
  state_ = std::move(state);
  return true;
}

bool RegistryTransaction::commit(std::string& problem) {
  using namespace registry::detail;
  if (!state_) return true;
  Transaction& t = state_->t;
  if (::unlinkat(t.rootFd, kJournalEntry, 0) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  ::fsync(t.rootFd);
  tActive = nullptr;
  state_.reset();  // closing the journal releases its lock
  return true;
}

bool RegistryTransaction::rollback(std::string& problem) {
  using namespace registry::detail;
  if (!state_) return true;
  Transaction& t = state_->t;
  tActive = nullptr;  // the undo itself is not recorded
  const StoreStatus st = undoJournal(t.root, t.rootFd, t.journalFd);
  state_.reset();
  if (st == StoreStatus::ok) return true;
  switch (st) {
    case StoreStatus::accessDenied: problem = "access denied"; break;
    case StoreStatus::diskFull: problem = "the disk is full"; break;
    default: problem = "the store could not be written"; break;
  }
  return false;
}

}  // namespace velcvx::platform
