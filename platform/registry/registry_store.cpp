// The on-disk registry store: hives and key directories (format and rules in
// registry_store.h; names in store_names.cpp, records in store_record.cpp,
// descriptor helpers in store_files.cpp).
#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/registry/store_files.h"
#include "platform/registry/store_journal.h"

namespace velcvx::platform::registry {

using namespace detail;

namespace {

// Values and subkeys share one directory, and this first character tells them apart. A value and a
// subkey can therefore have the same name without colliding.
constexpr char kValuePrefix = '=';

std::string valueEntry(std::u16string_view name) { return kValuePrefix + encodeName(name); }

// The test also matches "." and "..", so directory listings may contain them without harm to the
// callers that filter through it.
bool isStoreInternal(const char* entry) { return entry[0] == '.'; }

// Damage found by any reader of this process, oldest first, bounded.
constexpr std::size_t kMaxDamageReports = 256;
// Guards gDamage. The list belongs to the whole process, since readers work on separate KeyDir
// objects and may run on different threads.
std::mutex gDamageLock;
std::vector<std::string> gDamage;

// Records damage at `entry` of the directory dirfd, naming the directory by
// its path when the system can say it.
void noteDamage(int dirfd, const std::string& entry, const std::string& what) {
  // The path is looked up before the lock is taken, so no thread waits on the system call. If the
  // lookup fails, the report names the bare entry.
  std::string where;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  // readlink writes no terminating NUL, so the length has to come from its return value.
  if (n > 0) where.assign(path, static_cast<std::size_t>(n));
  const std::string line = (where.empty() ? entry : where + "/" + entry) + ": " + what;
  const std::lock_guard<std::mutex> lock(gDamageLock);
  // A damaged entry is met again on each listing. Dropping a line that is still pending keeps one
  // bad entry from filling the list; once the reports are taken, the same damage can be recorded
  // again.
  if (std::find(gDamage.begin(), gDamage.end(), line) != gDamage.end()) return;
  // At 256 pending reports the oldest makes room, so the list never grows past the limit.
  if (gDamage.size() >= kMaxDamageReports) gDamage.erase(gDamage.begin());
  gDamage.push_back(line);
}

// A subkey's directory entry can have any name but the store's own (hidden)
// entries and the values'.
bool mayBeKeyEntry(const DirEntry& entry) {
  // Looks at the name alone, not at the kind of file. A caller that needs a real directory must
  // check that as well, as listSubkeys does with isDirectory.
  return !isStoreInternal(entry.name.c_str()) && entry.name[0] != kValuePrefix;
}

// A name the store can hold: within the limits and, for a key, not empty
// and without '\\' (the path separator).
bool isCarriableName(std::u16string_view name, bool key) {
  // A value name may be empty and may contain a backslash, because it is not split as a path; only
  // its length is limited.
  if (!key) return name.size() <= kMaxValueNameUnits;
  return !name.empty() && name.size() <= kMaxKeyNameUnits && name.find(u'\\') == std::u16string_view::npos;
}

std::string printable(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// The name that owns the entry `entry` (a key folder when `key`, else a value
// file without its '='): `stored`, the spelling kept in the entry, when the
// entry is its encoding; otherwise the name the entry's own name decodes to,
// when that is a canonical encoding of a carriable name. The entry's name
// wins because it is what opening and querying by name find. nullopt when
// neither holds: the entry is damage, never followed.
std::optional<std::u16string> settleName(int dirfd, const std::string& entry, const std::u16string* stored,
                                         bool key) {
  // Encoding the stored name again proves that the record belongs to this entry. A record copied
  // in from another key or value fails here and falls through to the entry's own name.
  if (stored != nullptr && isCarriableName(*stored, key) && encodeName(*stored) == entry) return *stored;
  std::optional<std::u16string> decoded = decodeName(entry);
  const char* kind = key ? "key folder" : "value file";
  const std::string shown = key ? entry : kValuePrefix + entry;
  // Decoding alone is not enough. An entry that decodes but is not what encodeName would produce
  // could be listed yet not opened, because a lookup by name builds the canonical entry.
  if (!decoded || !isCarriableName(*decoded, key) || encodeName(*decoded) != entry) {
    noteDamage(dirfd, shown, std::string("a ") + kind + " whose name is not a valid " +
                                 (key ? "key" : "value") + " name: skipped");
    return std::nullopt;
  }
  // Reached with a stored name only when that name disagreed with the entry. With no stored name
  // at all, the decoded name is used without a report.
  if (stored != nullptr) {
    noteDamage(dirfd, shown, std::string("the ") + kind + " holds the name \"" + printable(*stored) +
                                 "\": it goes by its file name, \"" + printable(*decoded) + "\"");
  }
  return decoded;
}

// The name of the key folder `entry` of dirfd, or nullopt (damage).
std::optional<std::u16string> nameFromEntry(int dirfd, const std::string& entry) {
  std::vector<std::uint8_t> bytes;
  const std::string nameFile = entry + "/" + kKeyNameEntry;
  ValueData rec;
  // A record that is missing, unreadable or of the wrong kind is treated as absent, so the key can
  // still be listed under the name its folder decodes to.
  const bool hasRecord = readFileAt(dirfd, nameFile.c_str(), bytes) == StoreStatus::ok &&
                         decodeRecord(bytes, kRecordKeyName, rec) == StoreStatus::ok;
  return settleName(dirfd, entry, hasRecord ? &rec.name : nullptr, true);
}

}  // namespace

// ---- public helpers ----

std::vector<std::string> takeDamageReports() {
  const std::lock_guard<std::mutex> lock(gDamageLock);
  // Hands the reports over and leaves an empty list in one step under the lock, so each report
  // goes to one caller and none is lost in between.
  return std::exchange(gDamage, {});
}

std::string storeRoot() {
  // The override is taken as it stands, relative or not. An empty value counts as unset.
  if (const char* env = std::getenv("VELCVX_REGISTRY_ROOT"); env != nullptr && *env != '\0') {
    return env;
  }
  // A relative XDG_DATA_HOME is ignored and the search goes on to HOME. With /data the store is
  // /data/velcvx/registry.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/velcvx/registry";
  }
  const char* home = std::getenv("HOME");
  // Without a usable HOME the store lands below the current directory, so processes started in
  // different places would then see different stores.
  return std::string(home != nullptr && *home != '\0' ? home : ".") +
         "/.local/share/velcvx/registry";
}

// These strings are directory names on disk and also the marks at which isBeingDeleted stops
// climbing. Changing one would make openHive start a new empty hive beside the existing data.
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

// The parts are views into `path`, so its characters must outlive them. An empty path succeeds
// with no parts and stands for the key itself.
StoreStatus splitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  parts.clear();
  if (path.empty()) return StoreStatus::ok;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = path.find(u'\\', pos);
    const std::u16string_view part =
        path.substr(pos, next == std::u16string_view::npos ? std::u16string_view::npos : next - pos);
    // A leading, trailing or doubled backslash gives an empty part and is refused. For "AB\C" the
    // parts are "AB" (from 0, separator at 2) and "C" (from 3); "AB\" would leave an empty part at
    // 3. On failure `parts` may already hold the earlier ones.
    if (part.empty() || part.size() > kMaxKeyNameUnits) return StoreStatus::invalidArgument;
    parts.push_back(part);
    if (next == std::u16string_view::npos) return StoreStatus::ok;
    pos = next + 1;
  }
}

// ---- KeyDir ----

KeyDir::~KeyDir() {
  // The object owns its descriptor; -1 means it holds none.
  if (fd_ >= 0) ::close(fd_);
}

KeyDir::KeyDir(KeyDir&& other) noexcept
    : fd_(other.fd_),
      hive_(other.hive_),
      hiveId_(other.hiveId_),
      depth_(other.depth_),
      path_(std::move(other.path_)),
      root_(std::move(other.root_)) {
  // The source gives up the descriptor, or both destructors would close the same number, which by
  // then might belong to another file.
  other.fd_ = -1;
}

KeyDir& KeyDir::operator=(KeyDir&& other) noexcept {
  // Without this test, a self-move would close the descriptor the object is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    hive_ = other.hive_;
    hiveId_ = other.hiveId_;
    depth_ = other.depth_;
    path_ = std::move(other.path_);
    root_ = std::move(other.root_);
    other.fd_ = -1;
  }
  return *this;
}

// Sets the place of a direct child. The hive's own path is empty, so its child gets "Software"
// with no leading separator, and the next level gets "Software\App". The spelling is the one the
// caller passed, not the one stored on disk.
void KeyDir::inheritPlace(const KeyDir& parent, std::u16string_view name) {
  hiveId_ = parent.hiveId_;
  root_ = parent.root_;
  depth_ = parent.depth_ + 1;
  path_ = parent.path_;
  if (!path_.empty()) path_.push_back(u'\\');
  path_.append(name);
}

StoreStatus KeyDir::openHive(const std::string& root, Hive hive, KeyDir& out) {
  int rawRoot = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rawRoot < 0) {
    // Only a missing root is created. Any other failure, such as a denied permission, is returned
    // as it is.
    if (errno != ENOENT || !makeDirectories(root)) return statusFromErrno(errno);
    rawRoot = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rawRoot < 0) return statusFromErrno(errno);
  }
  Fd rootFd(rawRoot);
  const char* name = hiveDirectoryName(hive);
  // The hive directory itself must not be a symbolic link, while the root above it may be one.
  int fd = ::openat(rootFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means another process created the hive after the first open failed. That is as good
    // as creating it here, and the open below picks it up.
    if (::mkdirat(rootFd.get(), name, 0777) != 0 && errno != EEXIST) return statusFromErrno(errno);
    fd = ::openat(rootFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return statusFromErrno(errno);
  // The flag marks the object as a hive, which deleteSelf refuses to remove.
  out = KeyDir(fd, true);
  out.hiveId_ = hive;
  out.root_ = root;
  return StoreStatus::ok;
}

// A descriptor stays valid after its directory is removed, but the link count then reads 0. An
// object without a descriptor, or one whose fstat fails, also counts as deleted.
bool KeyDir::isDeleted() const {
  struct stat st {};
  return fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

// The kernel's link text follows renames, so this is where the directory is now, not where it was
// when opened.
bool KeyDir::currentPath(std::string& out) const {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd_);
  char resolved[PATH_MAX];
  const ssize_t len = ::readlink(procPath, resolved, sizeof resolved);
  if (len <= 0) return false;
  // readlink cuts long text without saying so. A completely filled buffer may be a cut path, so it
  // is refused.
  if (static_cast<std::size_t>(len) == sizeof resolved) {
    errno = ENAMETOOLONG;
    return false;
  }
  out.assign(resolved, static_cast<std::size_t>(len));
  return true;
}

bool KeyDir::isBeingDeleted() const {
  std::string resolved;
  // When the path cannot be read the answer is false, so false does not prove that no deletion is
  // under way.
  if (fd_ < 0 || !currentPath(resolved)) return false;
  const std::string_view path(resolved);
  // From the key up to its hive: encoded key names never start with '.', so
  // a deleting name there is the store's own. Above the hive is the store's
  // root, whose names are the user's; a key named like a hive directory
  // stops the walk early, which can only miss a deletion, never invent one.
  std::size_t end = path.size();
  // Takes one component per turn from the right. For "/r/HKEY_USERS/a" it looks at "a", then at
  // "HKEY_USERS", and stops there without examining "r".
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    const std::string_view component = path.substr(slash + 1, end - slash - 1);
    if (component.rfind(kDeletingPrefix, 0) == 0) return true;
    for (Hive hive : {Hive::localMachine, Hive::classesRoot, Hive::currentUser, Hive::users,
                      Hive::currentConfig}) {
      if (component == hiveDirectoryName(hive)) return false;
    }
    end = slash;
  }
  return false;
}

// Holds only for the moment of the call, as another process may delete the key right after. That
// is why several methods ask isDeleted again when a later system call fails.
StoreStatus KeyDir::checkAlive() const {
  return isDeleted() ? StoreStatus::keyDeleted : StoreStatus::ok;
}

StoreStatus KeyDir::openComponent(std::u16string_view name, KeyDir& out) const {
  const std::string entry = encodeName(name);
  const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // isDeleted makes a system call of its own that can overwrite errno, so the cause is saved
    // first.
    const int err = errno;
    // A lookup inside a removed directory fails as if the subkey were merely missing. This check
    // lets the caller tell a dead parent from an absent child.
    if (isDeleted()) return StoreStatus::keyDeleted;
    return err == ELOOP ? StoreStatus::notFound : statusFromErrno(err);
  }
  out = KeyDir(fd);
  out.inheritPlace(*this, name);
  return StoreStatus::ok;
}

// Builds the folder under a temporary name, writes its name record, then renames it into place.
// Other readers thus don't see a new key that still lacks its record.
StoreStatus KeyDir::createComponent(std::u16string_view name, KeyDir& out, bool& created) const {
  created = false;
  StoreStatus st = openComponent(name, out);
  // An existing key is returned open with `created` false, and errors other than absence end the
  // call before anything is written.
  if (st != StoreStatus::notFound) return st;

  const std::string entry = encodeName(name);
  // Journaled before the first change to the directory, so a journal failure leaves the key
  // uncreated.
  if (st = journalNewKey(*this, name); st != StoreStatus::ok) return st;
  sweepTemporariesOnce(fd_);
  std::string temp;
  if (createTempDir(fd_, temp) != 0) return isDeleted() ? StoreStatus::keyDeleted : statusFromErrno(errno);
  bool ok = false;
  {
    // The inner scope closes both descriptors before the folder is renamed or removed.
    Fd tempFd(::openat(fd_, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tempFd.get() >= 0) {
      Fd nameFd(::openat(tempFd.get(), kKeyNameEntry, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      const std::vector<std::uint8_t> rec = encodeRecord(kRecordKeyName, 0, name, {});
      ok = nameFd.get() >= 0 && writeAll(nameFd.get(), rec) && ::fsync(nameFd.get()) == 0;
    }
  }
  const int writeErr = errno;
  if (!ok) {
    // The record has to go first, because a directory can be removed only when it is empty.
    const std::string nameFile = temp + "/" + kKeyNameEntry;
    ::unlinkat(fd_, nameFile.c_str(), 0);
    ::unlinkat(fd_, temp.c_str(), AT_REMOVEDIR);
    return statusFromErrno(writeErr);
  }
  // A plain rename may silently replace an empty directory; the flag makes it fail with EEXIST
  // instead.
  int rc = ::renameat2(fd_, temp.c_str(), fd_, entry.c_str(), RENAME_NOREPLACE);
  // Some kernels and file systems do not know the flag. The plain rename still fails with
  // ENOTEMPTY when the existing key folder holds its name record, which is why that error is
  // treated as a lost race below.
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
  // Opened again under its final name, which also fills in the path and depth of `out`. `created`
  // becomes true only if this succeeds.
  st = openComponent(name, out);
  created = st == StoreStatus::ok;
  return st;
}

StoreStatus KeyDir::openSubkey(std::u16string_view path, KeyDir& out) const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<std::u16string_view> parts;
  if (StoreStatus st = splitKeyPath(path, parts); st != StoreStatus::ok) return st;
  // Opening "." yields an independent descriptor with its own directory read position, which a
  // duplicated one would share with this object.
  const int self = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return statusFromErrno(errno);
  // The hive mark carries over only for an empty path, where the result is this same key; any
  // subkey is an ordinary key.
  KeyDir current(self, hive_ && parts.empty());
  current.copyPlace(*this);
  for (std::u16string_view part : parts) {
    KeyDir next;
    if (StoreStatus st = current.openComponent(part, next); st != StoreStatus::ok) return st;
    current = std::move(next);
  }
  // `out` is assigned once the whole path has resolved, so a failure leaves what it held before.
  out = std::move(current);
  return StoreStatus::ok;
}

// Missing keys along the way are created too. If a later part fails, those already created stay.
StoreStatus KeyDir::createSubkey(std::u16string_view path, KeyDir& out, bool& created) const {
  created = false;
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  std::vector<std::u16string_view> parts;
  if (StoreStatus st = splitKeyPath(path, parts); st != StoreStatus::ok) return st;
  // Checked before anything is created, so a path that is too deep leaves no partial chain. From
  // depth 2, "a\b\c" would reach 5, and that is compared with the limit.
  if (depth_ + static_cast<std::ptrdiff_t>(parts.size()) > kMaxKeyDepth) return StoreStatus::invalidArgument;
  const int self = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return statusFromErrno(errno);
  KeyDir current(self, hive_ && parts.empty());
  current.copyPlace(*this);
  for (std::u16string_view part : parts) {
    KeyDir next;
    // Each step overwrites `created`, so at the end it speaks for the last part alone, not for the
    // parents.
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
  // An empty path names this key, whose parent cannot be reached from here; deleteSelf handles
  // that case.
  if (parts.empty()) return StoreStatus::invalidArgument;
  last = parts.back();
  // For "A\B\C" the length 5 less 1 gives 4, and dropping the separator leaves "A\B". For "A" it
  // gives 0, and the empty path then opens this key as the parent. `last` is a view into the
  // caller's path.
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
  // The journal needs the key while its contents are still there, so it comes before the removal,
  // and its failure keeps the key.
  if (StoreStatus st = journalTree(child); st != StoreStatus::ok) return st;
  return removeKeyEntry(parent.fd_, encodeName(last));
}

StoreStatus KeyDir::deleteTree(std::u16string_view path) const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  // With a path the named key goes together with its contents, without the check for subkeys that
  // deleteSubkey makes.
  if (!path.empty()) {
    KeyDir parent;
    std::u16string_view last;
    if (StoreStatus st = openParentOf(path, parent, last); st != StoreStatus::ok) return st;
    KeyDir child;
    if (StoreStatus st = parent.openComponent(last, child); st != StoreStatus::ok) return st;
    if (StoreStatus st = journalTree(child); st != StoreStatus::ok) return st;
    return removeKeyEntry(parent.fd_, encodeName(last));
  }
  // Everything below this key, the key itself stays.
  if (StoreStatus st = journalTree(*this); st != StoreStatus::ok) return st;
  std::vector<std::string> values;
  if (StoreStatus st = listValueEntries(values); st != StoreStatus::ok) return st;
  for (const std::string& entry : values) {
    // A value that has vanished since the listing is already in the wanted state. Any other error
    // stops the work, and values removed so far stay removed.
    if (::unlinkat(fd_, entry.c_str(), 0) != 0 && errno != ENOENT) return statusFromErrno(errno);
  }
  std::vector<DirEntry> entries;
  if (StoreStatus st = readDirectory(fd_, entries); st != StoreStatus::ok) return st;
  for (const DirEntry& e : entries) {
    // Works on raw entries rather than on listSubkeys, so folders skipped there as damage are
    // removed as well.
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
  return readValueEntry(valueEntry(name), out);
}

StoreStatus KeyDir::readValueInfo(std::u16string_view name, ValueInfo& out) const {
  if (name.size() > kMaxValueNameUnits) return StoreStatus::invalidArgument;
  const std::string entry = valueEntry(name);
  StoreStatus st = readRecordInfo(fd_, entry.c_str(), kRecordValue, out);
  // Only a missing file prompts the check for a deleted key; other failures are reported as they
  // came.
  if (st == StoreStatus::notFound && isDeleted()) return StoreStatus::keyDeleted;
  if (st != StoreStatus::ok) return st;
  // The leading '=' is not part of the encoded name, so it is cut off before the names are
  // compared.
  std::optional<std::u16string> settled = settleName(fd_, entry.substr(1), &out.name, false);
  if (!settled) return StoreStatus::corrupt;
  out.name = std::move(*settled);
  return StoreStatus::ok;
}

// Takes the entry name as listValueEntries returns it, so a value can be read from a listing
// without first knowing its decoded name.
StoreStatus KeyDir::readValueEntry(const std::string& entry, ValueData& out) const {
  std::vector<std::uint8_t> bytes;
  StoreStatus st = readFileAt(fd_, entry.c_str(), bytes);
  if (st == StoreStatus::notFound && isDeleted()) return StoreStatus::keyDeleted;
  if (st != StoreStatus::ok) return st;
  if (st = decodeRecord(bytes, kRecordValue, out); st != StoreStatus::ok) return st;
  // Must come before the substr below, which would throw on an empty string and would cut a real
  // character from a name without the prefix.
  if (entry.empty() || entry[0] != kValuePrefix) return StoreStatus::corrupt;
  std::optional<std::u16string> settled = settleName(fd_, entry.substr(1), &out.name, false);
  if (!settled) return StoreStatus::corrupt;
  out.name = std::move(*settled);
  return StoreStatus::ok;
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
  // The old spelling is reused only if its record can be read and both names fold to the same
  // text; otherwise the caller's spelling is stored.
  const bool keepSpelling =
      readRecordName(fd_, entry.c_str(), kRecordValue, existing) && foldName(existing) == foldName(name);
  const std::vector<std::uint8_t> rec =
      encodeRecord(kRecordValue, type, keepSpelling ? std::u16string_view(existing) : name, data);

  // Comes before the file is replaced, so when journaling fails the previous value is still in
  // place.
  if (StoreStatus st = journalValue(*this, name); st != StoreStatus::ok) return st;
  sweepTemporariesOnce(fd_);
  std::string temp;
  // The temporary file is made in the key's own directory because a rename is atomic only within
  // one file system.
  Fd fd(createTempFile(fd_, temp));
  if (fd.get() < 0) return isDeleted() ? StoreStatus::keyDeleted : statusFromErrno(errno);
  // The contents must reach the disk before the rename. Otherwise a crash could leave the value's
  // name pointing at an empty or partial file.
  if (!writeAll(fd.get(), rec) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return statusFromErrno(err);
  }
  // Replaces an existing value in one step, so a reader opening it by name gets either the whole
  // old record or the whole new one.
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
  if (StoreStatus st = journalValue(*this, name); st != StoreStatus::ok) return st;
  const std::string entry = valueEntry(name);
  if (::unlinkat(fd_, entry.c_str(), 0) != 0) {
    const int err = errno;
    if (isDeleted()) return StoreStatus::keyDeleted;
    // A directory under a value's name cannot be unlinked as a file. It is reported as corrupt,
    // not as a plain system error.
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
    // The name comes from the record inside the folder where that fits, so callers see the
    // spelling kept there rather than the encoded entry.
    std::optional<std::u16string> spelling = nameFromEntry(fd_, e.name);
    if (!spelling) continue;  // damage: reported, never followed
    if (spelling->find(u'\0') != std::u16string::npos) {
      // The store can hold it, but a caller could not open it again (names
      // are passed as NUL-terminated strings): cut at the NUL, the name
      // would open another key, or this one again.
      noteDamage(fd_, e.name, "a key whose name holds a NUL character: skipped");
      continue;
    }
    // std::move is only a cast here. The string is moved when the pair is built, after foldName
    // has read it, so the order of the two arguments does not matter.
    sorted.emplace_back(foldName(*spelling), std::move(*spelling));
  }
  // Directory order is arbitrary. Sorting by folded name, with the spelling to break ties, gives
  // the same sequence for the same set of keys.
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
  // Sorted by the bytes of the encoded entry, unlike listSubkeys, which sorts by folded name.
  std::sort(entries.begin(), entries.end());
  return StoreStatus::ok;
}

StoreStatus KeyDir::queryInfo(KeyInfo& info) const {
  // Cleared first so that nothing from an earlier query survives. After a failure the structure
  // may be partly filled.
  info = KeyInfo{};
  std::vector<std::u16string> subkeys;
  if (StoreStatus st = listSubkeys(subkeys); st != StoreStatus::ok) return st;
  info.subkeyCount = static_cast<std::uint32_t>(subkeys.size());
  for (const auto& s : subkeys) {
    // Lengths are in UTF-16 units without a terminator: subkeys "App" and "Tools" give a count of
    // 2 and a maximum of 5.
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
  // ".." leads to the directory that holds the key now, even if a folder above it has been renamed
  // since the key was opened.
  Fd parent(::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return statusFromErrno(errno);
  std::vector<DirEntry> entries;
  if (StoreStatus st = readDirectory(parent.get(), entries); st != StoreStatus::ok) return st;
  for (const DirEntry& e : entries) {
    // Hidden entries are passed over, so a folder that has already been moved to one of the
    // store's own names is not found and ends as keyDeleted.
    if (!mayBeKeyEntry(e)) continue;
    struct stat st {};
    // Inode numbers are unique only within one device, so both numbers must match. Links are not
    // followed, since a link to this folder is not its entry.
    if (::fstatat(parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == self.st_ino && st.st_dev == self.st_dev) {
      if (StoreStatus jst = journalTree(*this); jst != StoreStatus::ok) return jst;
      return removeKeyEntry(parent.get(), e.name);
    }
  }
  // The key was alive at the start but no entry matches any more, so it left its parent while this
  // call was running.
  return StoreStatus::keyDeleted;
}

std::int64_t KeyDir::lastWriteUnixNanos() const {
  struct stat st {};
  // 0 stands for an unknown time; the failure is not reported in any other way.
  if (::fstat(fd_, &st) != 0) return 0;
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005. A directory's time
  // changes when entries are added, removed or renamed in it, so writeValue updates it even when
  // it replaces an existing value.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

StoreStatus KeyDir::flush() const {
  if (StoreStatus st = checkAlive(); st != StoreStatus::ok) return st;
  // Syncs the directory's entries only. The contents of values were already synced by writeValue
  // before their rename.
  return ::fsync(fd_) == 0 ? StoreStatus::ok : statusFromErrno(errno);
}

std::u16string KeyDir::storedName() const {
  std::vector<std::uint8_t> bytes;
  ValueData rec;
  // The record is returned without comparing it to the folder's entry name, as nameFromEntry
  // would. An empty result means there is no readable record, as in a hive directory, which
  // openHive creates without one.
  if (readFileAt(fd_, kKeyNameEntry, bytes) == StoreStatus::ok &&
      decodeRecord(bytes, kRecordKeyName, rec) == StoreStatus::ok) {
    return rec.name;
  }
  return {};
}

}  // namespace velcvx::platform::registry
