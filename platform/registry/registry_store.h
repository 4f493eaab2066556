// The on-disk registry store behind the Win32 registry functions on POSIX.
//
// Layout. The store is a directory tree under one root directory:
//
//   ROOT/HKEY_LOCAL_MACHINE/            one directory per predefined key (hive)
//   ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/   one directory per key
//   .../SOFTWARE/.name                  record holding the key's spelling
//   .../SOFTWARE/=VERSION               one file per value ("=" + encoded name)
//   .../SOFTWARE/=                      the default (unnamed) value
//
// Hives: HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS
// and HKEY_CURRENT_CONFIG are plain separate trees. HKEY_CLASSES_ROOT is not a
// merged view of the machine's and the user's classes: it is a hive of its own.
//
// Root: $VELCVX_REGISTRY_ROOT when set and not empty, otherwise
// $XDG_DATA_HOME/velcvx/registry (when XDG_DATA_HOME is an absolute path),
// otherwise $HOME/.local/share/velcvx/registry. The variable is read each time
// a hive is opened, so a process (or a test) can point at another store by
// setting it; keys already open stay in the store they were opened in.
//
// Names. Key and value names are sequences of UTF-16 units, compared
// case-insensitively and stored case-preserving: the directory or file name is
// derived from the case-folded name (so "Foo" and "FOO" meet in one entry),
// and the spelling first written is kept inside the entry (the key's ".name"
// record, the value file's header). Encoding of a folded name into a file
// name: the units are converted to UTF-8 (lone surrogates as their 3-byte
// form), every byte outside [A-Za-z0-9_{}-] becomes %XX (upper-case hex), so
// no file name produced ever contains '/', '\0', a control character, or
// starts with '.'; an encoding longer than kMaxPlainEncodedBytes is cut to its
// first kHashedPrefixBytes bytes followed by '~' and 16 hex digits of the
// 64-bit FNV-1a hash of the folded name. Value files carry the prefix '=',
// which an encoded key name never starts with. Entries starting with '.' are
// the store's own (".name", temporary files ".tmp*", keys being deleted
// ".del*") and are never taken for keys or values. Case folding maps the
// lower-case letters of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// to upper case; other units compare exactly. The folding is part of the
// on-disk format and must never change.
//
// Records. Value files and ".name" files hold one record, little-endian:
//
//   offset 0   4 bytes  magic "VCXR"
//   offset 4   u16      format version (1)
//   offset 6   u16      record kind (1 = value, 2 = key name)
//   offset 8   u32      value type (REG_SZ, REG_DWORD, ...; 0 for a key name)
//   offset 12  u32      n: UTF-16 units of the stored name spelling
//   offset 16  u32      d: bytes of data (0 for a key name)
//   offset 20  2n bytes the name, UTF-16LE
//   then       d bytes  the data, exactly as written by the caller
//   then       u32      CRC-32 (IEEE 802.3) of every byte before it
//
// The file size must be exactly 24 + 2n + d; a short, long, or damaged file
// (bad magic, version, kind or checksum) reads as corrupt, never as data.
//
// Writes. A value is written to a temporary file in its key's directory,
// flushed with fsync, renamed over the value file and the directory is synced:
// a reader (or a crash) sees the old value or the new one, never a mixture.
// A key is created as a temporary directory holding its ".name" record and then
// renamed into place without replacing (so two creators of one key agree on
// one directory). A key is deleted by renaming it to a temporary name first
// (it vanishes at once), then removing its contents. Temporary entries
// (".tmpv-PID-N", ".tmpk-PID-N", ".del-PID-N") left behind by a crash are
// ignored; the first write of a process beside them removes those whose
// process no longer runs, or untouched for ten minutes (no live writer keeps
// one that long, so a process id taken again cannot keep one for ever).
// Depth: no key is created more than kMaxKeyDepth levels below its hive.
//
// Transactions (store_journal.cpp): ROOT/.lock is the store's lock (flock)
// and ROOT/.journal the undo journal of the one open transaction. While a
// transaction is open its thread holds the lock, and every change it makes
// first appends the state it replaces to the journal (synced). Every
// registry function, before anything else, finds a journal left in its root
// by another thread or process: it waits for the lock (a live writer keeps
// it until it commits or undoes), and when the journal is still there (its
// writer is gone), restores what it records and removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velcvx::platform::registry {

// Outcome of a store operation; the Win32 layer maps each to a system error.
enum class StoreStatus {
  ok,
  notFound,       // key or value missing
  accessDenied,   // file-system permission, or a rule of the registry
  keyDeleted,     // the open key was deleted
  hasSubkeys,     // a plain key delete of a key that has subkeys
  corrupt,        // a record that fails its checks
  invalidArgument,  // empty path component, over-long name, over-large data
  noMoreItems,    // enumeration index past the end
  diskFull,
  ioError,        // any other failure of the file system
};

enum class Hive { localMachine, classesRoot, currentUser, users, currentConfig };

// The entry holding a key's name record, in the key's directory.
inline constexpr char kKeyNameEntry[] = ".name";
// The start of the name a key's directory takes while it is being deleted.
inline constexpr char kDeletingPrefix[] = ".del-";

// Longest key name component and value name, in UTF-16 units (the Windows
// limits).
inline constexpr std::size_t kMaxKeyNameUnits = 255;
inline constexpr std::size_t kMaxValueNameUnits = 16383;
// Largest value data the store writes or reads.
inline constexpr std::size_t kMaxValueBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxPlainEncodedBytes = 180;
inline constexpr std::size_t kHashedPrefixBytes = 120;

// The store root as described above, read from the environment now.
std::string storeRoot();

// Directory name of a hive under the root ("HKEY_LOCAL_MACHINE", ...).
const char* hiveDirectoryName(Hive hive);

// The case-folded form of a name (see "Case folding" above).
std::u16string foldName(std::u16string_view name);

// The file-system entry name of a (not yet folded) key or value name:
// encodeName for a key's directory, "=" + encodeName for a value's file.
std::string encodeName(std::u16string_view name);

// Decodes an encoded name back to the folded units; nullopt when `encoded` is
// not a plain (unhashed) encoding. Used for entries that lack a ".name".
std::optional<std::u16string> decodeName(std::string_view encoded);

// CRC-32 (IEEE 802.3, reflected, as in zlib) of `bytes`; chained like
// zlib's: crc32(b, crc32(a)) is the CRC of a followed by b.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

struct ValueData {
  std::u16string name;  // stored spelling
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
};

// Name, type and size of a value, without its data.
struct ValueInfo {
  std::u16string name;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

struct KeyInfo {
  std::uint32_t subkeyCount = 0;
  std::uint32_t maxSubkeyNameUnits = 0;
  std::uint32_t valueCount = 0;
  std::uint32_t maxValueNameUnits = 0;
  std::uint32_t maxValueBytes = 0;
  std::int64_t lastWriteUnixNanos = 0;  // modification time of the key directory
};

// Serialises a record (format above).
std::vector<std::uint8_t> encodeRecord(std::uint16_t kind, std::uint32_t type,
                                       std::u16string_view name,
                                       std::span<const std::uint8_t> data);
// Parses a record; StoreStatus::corrupt unless every check holds.
StoreStatus decodeRecord(std::span<const std::uint8_t> file, std::uint16_t expectedKind,
                         ValueData& out);

inline constexpr std::uint16_t kRecordValue = 1;
inline constexpr std::uint16_t kRecordKeyName = 2;

// One open key: owns a descriptor of the key's directory, so it keeps
// referring to the same key while it is open, and notices its deletion
// (a deleted key's directory has no links left). Movable, not copyable.
// Thread-safe for concurrent use of one object (every operation works through
// *at() calls on the descriptor).
class KeyDir {
 public:
  KeyDir() = default;
  ~KeyDir();
  KeyDir(KeyDir&& other) noexcept;
  KeyDir& operator=(KeyDir&& other) noexcept;
  KeyDir(const KeyDir&) = delete;
  KeyDir& operator=(const KeyDir&) = delete;

  // Opens the hive's directory under `root`, creating the root and the hive
  // when `create` is set (or when they are missing: a hive always exists).
  static StoreStatus openHive(const std::string& root, Hive hive, KeyDir& out);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Where the key is: the store root it was opened in, its hive, its path
  // below the hive (components joined by '\\', as they were given when
  // opened: any case) and how many levels below the hive it is.
  const std::string& root() const { return root_; }
  Hive hive() const { return hiveId_; }
  const std::u16string& keyPath() const { return path_; }
  int depth() const { return depth_; }
  // True when the key has been deleted since it was opened.
  bool isDeleted() const;
  // The directory's path as the kernel knows it now (it follows renames),
  // through /proc/self/fd/`fd()`; false (errno set) when it cannot be read.
  // Linux.
  bool currentPath(std::string& out) const;
  // True when the key, or a key above it, has been deleted but its
  // directory is still being emptied: deletion renames the directory of the
  // key it deletes to a kDeletingPrefix name first, then removes what is in
  // it. (The directory's removal itself raises no inotify event while this
  // key holds it open.) Reads currentPath().
  bool isBeingDeleted() const;

  // Opens the key at `path` below this key: components separated by '\',
  // none empty; an empty path opens this key again.
  StoreStatus openSubkey(std::u16string_view path, KeyDir& out) const;
  // Opens or creates the key at `path`, creating missing intermediate keys.
  // `created` tells whether the last component was created by this call.
  // invalidArgument, creating nothing, when the key would be more than
  // kMaxKeyDepth levels below its hive.
  StoreStatus createSubkey(std::u16string_view path, KeyDir& out, bool& created) const;

  // Deletes the key at `path` (non-empty) with its values; refuses with
  // hasSubkeys when it has subkeys.
  StoreStatus deleteSubkey(std::u16string_view path) const;
  // Deletes the key at `path` with its whole subtree; an empty path deletes
  // every subkey and value of this key but keeps the key itself.
  StoreStatus deleteTree(std::u16string_view path) const;

  StoreStatus readValue(std::u16string_view name, ValueData& out) const;
  // Name, type and size of a value, checked as readValue checks it but in
  // constant memory (the data is streamed through the checksum, never held).
  StoreStatus readValueInfo(std::u16string_view name, ValueInfo& out) const;
  StoreStatus writeValue(std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data) const;
  StoreStatus deleteValue(std::u16string_view name) const;

  // The subkeys' stored spellings, in the order of their folded names.
  StoreStatus listSubkeys(std::vector<std::u16string>& names) const;
  // The values' file-system entries, in the order of their folded names
  // (unreadable values are listed too; reading them reports corrupt).
  StoreStatus listValueEntries(std::vector<std::string>& entries) const;
  // Reads the value stored in `entry` (one from listValueEntries).
  StoreStatus readValueEntry(const std::string& entry, ValueData& out) const;
  StoreStatus queryInfo(KeyInfo& info) const;

  // Deletes this key itself (it must have no subkeys); accessDenied for a
  // hive. The object then reports keyDeleted like every other handle.
  StoreStatus deleteSelf() const;

  // Spelling of this key's name as stored (empty for a hive).
  std::u16string storedName() const;
  // Modification time of the key's directory (changes with its entries).
  std::int64_t lastWriteUnixNanos() const;
  bool isHive() const { return hive_; }
  // Flushes the key's directory to disk.
  StoreStatus flush() const;

 private:
  explicit KeyDir(int fd, bool hive = false) : fd_(fd), hive_(hive) {}
  StoreStatus openComponent(std::u16string_view name, KeyDir& out) const;
  StoreStatus createComponent(std::u16string_view name, KeyDir& out, bool& created) const;
  StoreStatus openParentOf(std::u16string_view path, KeyDir& parent,
                           std::u16string_view& last) const;
  StoreStatus checkAlive() const;

  // What openComponent gives the key it opens below this one.
  void inheritPlace(const KeyDir& parent, std::u16string_view name);
  // The same place as `other` (another descriptor of the same key).
  void copyPlace(const KeyDir& other) {
    hiveId_ = other.hiveId_;
    depth_ = other.depth_;
    path_ = other.path_;
    root_ = other.root_;
  }

  int fd_ = -1;
  bool hive_ = false;
  Hive hiveId_ = Hive::localMachine;
  int depth_ = 0;
  std::u16string path_;
  std::string root_;
};

// Damage the store stepped around while reading, one line each (the entry's
// path and what is wrong), for a tool to show: a key folder whose name (and
// ".name" record) does not give a valid, non-empty, canonical key name is
// skipped, never followed; a record whose stored name is not the one its
// file name encodes goes by the name its file name decodes to. Collected for
// the whole process (at most 256, the oldest dropped); taken and cleared here.
std::vector<std::string> takeDamageReports();

// Deepest key the store creates below its hive, and deepest walk it makes
// below a key (removing a subtree): the Windows registry's limit of 512
// levels. Creating deeper fails with invalidArgument; a deeper tree (made
// by hand) fails a walk with ioError.
inline constexpr int kMaxKeyDepth = 512;

// Splits a key path on '\'; invalidArgument when a component is empty or too long.
StoreStatus splitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& parts);

}  // namespace velcvx::platform::registry
