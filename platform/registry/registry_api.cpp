// The Win32 registry functions on the on-disk store (registry_store.h).
//
// Handles: the predefined keys (HKEY_LOCAL_MACHINE, ...) open their hive in
// the store root of the moment on every use and have every access right. Any
// other HKEY is an entry in this file's table; its value is never reused, so
// a closed or made-up handle fails with ERROR_INVALID_HANDLE. An open key
// keeps the access rights it was opened with (generic rights mapped to key
// rights): querying needs KEY_QUERY_VALUE, setting and deleting values
// KEY_SET_VALUE, creating a subkey KEY_CREATE_SUB_KEY, enumerating subkeys
// KEY_ENUMERATE_SUB_KEYS, arming a notification KEY_NOTIFY; deleting a
// subkey needs nothing of the parent handle (the store has no per-key
// security), deleting the key itself needs DELETE.
//
// Differences from Windows: REG_OPTION_VOLATILE keys are stored like any
// other key; keys have no class string (enumeration reports an empty one);
// registry views (KEY_WOW64_*) are accepted and ignored; names fold case as
// the store documents.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/registry/registry_notify.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/store_journal.h"
#include "platform/win32_api.h"

namespace velcvx::platform::registry {
namespace {

constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kKeyRights = KEY_ALL_ACCESS;

DWORD grantedRights(REGSAM sam) {
  DWORD rights = sam;
  if (sam & (kMaximumAllowed | GENERIC_ALL)) rights |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) rights |= KEY_READ;
  if (sam & GENERIC_WRITE) rights |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) rights |= KEY_EXECUTE;
  return rights & kKeyRights;
}

enum class Direction { read, write };

LSTATUS toWin32(StoreStatus st, Direction dir = Direction::read) {
  switch (st) {
    case StoreStatus::ok: return ERROR_SUCCESS;
    case StoreStatus::notFound: return ERROR_FILE_NOT_FOUND;
    case StoreStatus::accessDenied: return ERROR_ACCESS_DENIED;
    case StoreStatus::keyDeleted: return ERROR_KEY_DELETED;
    case StoreStatus::hasSubkeys: return ERROR_ACCESS_DENIED;
    case StoreStatus::corrupt: return ERROR_BADDB;
    case StoreStatus::invalidArgument: return ERROR_INVALID_PARAMETER;
    case StoreStatus::noMoreItems: return ERROR_NO_MORE_ITEMS;
    case StoreStatus::diskFull: return ERROR_DISK_FULL;
    case StoreStatus::ioError: return dir == Direction::read ? ERROR_CANTREAD : ERROR_CANTWRITE;
  }
  return ERROR_GEN_FAILURE;
}

struct OpenKey {
  KeyDir dir;
  DWORD rights = 0;
};

std::uintptr_t handleValue(HKEY h) { return reinterpret_cast<std::uintptr_t>(h); }

bool predefinedHive(HKEY h, Hive& hive) {
  if (h == HKEY_LOCAL_MACHINE) {
    hive = Hive::localMachine;
  } else if (h == HKEY_CLASSES_ROOT) {
    hive = Hive::classesRoot;
  } else if (h == HKEY_CURRENT_USER) {
    hive = Hive::currentUser;
  } else if (h == HKEY_USERS) {
    hive = Hive::users;
  } else if (h == HKEY_CURRENT_CONFIG) {
    hive = Hive::currentConfig;
  } else {
    return false;
  }
  return true;
}

class HandleTable {
 public:
  HKEY add(std::shared_ptr<OpenKey> key) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = next_;
    next_ += 4;
    keys_.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
  }
  std::shared_ptr<OpenKey> find(std::uintptr_t value) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(value);
    return it == keys_.end() ? nullptr : it->second;
  }
  bool remove(std::uintptr_t value) {
    std::shared_ptr<OpenKey> doomed;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(value);
    if (it == keys_.end()) return false;
    doomed = std::move(it->second);
    keys_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>> keys_;
  std::uintptr_t next_ = 0x10000;
};

HandleTable& handles() {
  static HandleTable* table = new HandleTable;  // lives as long as the process
  return *table;
}

// Resolves a handle to an open key; a predefined key opens its hive now.
// Before anything else, a transaction another thread or process has open on
// the key's store is waited for, or undone when its writer is gone.
LSTATUS resolve(HKEY h, std::shared_ptr<OpenKey>& out) {
  Hive hive;
  if (predefinedHive(h, hive)) {
    auto key = std::make_shared<OpenKey>();
    key->rights = KEY_ALL_ACCESS;
    const std::string root = storeRoot();
    detail::settleJournal(root);
    if (StoreStatus st = KeyDir::openHive(root, hive, key->dir); st != StoreStatus::ok) {
      return toWin32(st);
    }
    out = std::move(key);
    return ERROR_SUCCESS;
  }
  out = handles().find(handleValue(h));
  if (!out) return ERROR_INVALID_HANDLE;
  detail::settleJournal(out->dir.root());
  return ERROR_SUCCESS;
}

// Changes made through this process's registry functions; with the key
// directory's times, it tells whether a listing is still current (a change
// within one tick of the file system's clock leaves the times as they were).
std::atomic<std::uint64_t> gChanges{0};

void noteChange() { gChanges.fetch_add(1, std::memory_order_acq_rel); }

// Enumeration by index reads the key's listing once, at index 0, and
// answers the following indexes from it while the key is unchanged: walking
// a key of n subkeys (or values) costs one listing, not n. Kept per key
// directory for the whole process, since a predefined key's handle opens
// its hive anew on every call.
template <typename Item>
class ListingCache {
 public:
  using List = std::shared_ptr<const std::vector<Item>>;

  // The listing of `dir` for an enumeration at `index`: fresh at index 0
  // (or when the key changed), otherwise the one read before.
  template <typename Read>
  StoreStatus get(const KeyDir& dir, DWORD index, Read read, List& out) {
    struct stat st {};
    const bool known = ::fstat(dir.fd(), &st) == 0;
    const std::uint64_t changes = gChanges.load(std::memory_order_acquire);
    if (known && index != 0) {
      std::lock_guard lock(mutex_);
      for (Slot& s : slots_) {
        if (s.matches(st, changes)) {
          s.lastUse = ++uses_;
          out = s.list;
          return StoreStatus::ok;
        }
      }
    }
    auto fresh = std::make_shared<std::vector<Item>>();
    if (StoreStatus r = read(*fresh); r != StoreStatus::ok) return r;
    out = fresh;
    if (!known) return StoreStatus::ok;
    std::lock_guard lock(mutex_);
    // The key's own slot, or the one used least recently: a walk that lists
    // each subkey while it enumerates their parent keeps the parent's.
    Slot* slot = &slots_[0];
    for (Slot& s : slots_) {
      if (s.list != nullptr && s.dev == st.st_dev && s.ino == st.st_ino) {
        slot = &s;
        break;
      }
      if (s.lastUse < slot->lastUse) slot = &s;
    }
    *slot = Slot{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, changes, ++uses_, std::move(fresh)};
    return StoreStatus::ok;
  }

 private:
  struct Slot {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    std::uint64_t changes = 0;
    std::uint64_t lastUse = 0;
    List list;
    bool matches(const struct stat& st, std::uint64_t now) const {
      return list != nullptr && dev == st.st_dev && ino == st.st_ino && changes == now &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
             ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
    }
  };
  std::mutex mutex_;
  std::array<Slot, 8> slots_;
  std::uint64_t uses_ = 0;
};

ListingCache<std::u16string>& subkeyListings() {
  static auto* cache = new ListingCache<std::u16string>;  // lives as long as the process
  return *cache;
}

ListingCache<std::string>& valueListings() {
  static auto* cache = new ListingCache<std::string>;  // lives as long as the process
  return *cache;
}

LSTATUS resolveWithRights(HKEY h, DWORD needed, std::shared_ptr<OpenKey>& out) {
  if (LSTATUS rc = resolve(h, out); rc != ERROR_SUCCESS) return rc;
  if ((out->rights & needed) != needed) return ERROR_ACCESS_DENIED;
  if (out->dir.isDeleted()) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// A name ends at its first NUL unit, as every Win32 string does.
std::u16string_view nameOf(LPCWSTR s) {
  return s == nullptr ? std::u16string_view() : std::u16string_view(s);
}

// A key path's components must not be empty (a leading, trailing or doubled
// backslash): ERROR_BAD_PATHNAME; a component longer than 255 units:
// ERROR_INVALID_PARAMETER.
LSTATUS checkKeyPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  if (splitKeyPath(path, parts) == StoreStatus::ok) return ERROR_SUCCESS;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = path.find(u'\\', start);
    const std::size_t len = (next == std::u16string_view::npos ? path.size() : next) - start;
    if (len == 0) return ERROR_BAD_PATHNAME;
    if (next == std::u16string_view::npos) break;
    start = next + 1;
  }
  return ERROR_INVALID_PARAMETER;
}

FILETIME toFileTime(std::int64_t unixNanos) {
  // FILETIME counts 100 ns intervals from 1601-01-01.
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;
  const std::int64_t t = unixNanos / 100 + kUnixEpochIn100ns;
  const auto u = static_cast<std::uint64_t>(t < 0 ? 0 : t);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

LSTATUS openInto(const std::shared_ptr<OpenKey>& parent, std::u16string_view path, DWORD rights,
                 PHKEY phkResult) {
  auto key = std::make_shared<OpenKey>();
  key->rights = rights;
  if (StoreStatus st = parent->dir.openSubkey(path, key->dir); st != StoreStatus::ok) {
    return toWin32(st);
  }
  *phkResult = handles().add(std::move(key));
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace velcvx::platform::registry

using namespace velcvx::platform::registry;

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/,
                               LPWSTR /*lpClass*/, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<OpenKey> parent;
  if (LSTATUS rc = resolveWithRights(hKey, 0, parent); rc != ERROR_SUCCESS) return rc;
  const std::u16string_view path = nameOf(lpSubKey);
  if (LSTATUS rc = checkKeyPath(path); rc != ERROR_SUCCESS) return rc;

  auto key = std::make_shared<OpenKey>();
  key->rights = grantedRights(samDesired);
  bool created = false;
  StoreStatus st = parent->dir.openSubkey(path, key->dir);
  if (st == StoreStatus::notFound) {
    if (!(parent->rights & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    noteChange();
    st = parent->dir.createSubkey(path, key->dir, created);
  }
  if (st != StoreStatus::ok) return toWin32(st, Direction::write);
  if (lpdwDisposition != nullptr) {
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *phkResult = handles().add(std::move(key));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                             PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  const std::u16string_view path = nameOf(lpSubKey);
  Hive hive;
  if (path.empty() && predefinedHive(hKey, hive)) {
    *phkResult = hKey;  // as on Windows: the predefined handle itself
    return ERROR_SUCCESS;
  }
  std::shared_ptr<OpenKey> parent;
  if (LSTATUS rc = resolveWithRights(hKey, 0, parent); rc != ERROR_SUCCESS) return rc;
  if (LSTATUS rc = checkKeyPath(path); rc != ERROR_SUCCESS) return rc;
  return openInto(parent, path, grantedRights(samDesired), phkResult);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  Hive hive;
  if (predefinedHive(hKey, hive)) return ERROR_SUCCESS;
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(hKey);
  if (!handles().remove(value)) return ERROR_INVALID_HANDLE;
  dropChangeNotifications(value);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_QUERY_VALUE, key); rc != ERROR_SUCCESS) return rc;
  // Type and size come from the record's header: a size query, or a buffer
  // too small for the value, never reads the data.
  ValueInfo info;
  if (StoreStatus st = key->dir.readValueInfo(nameOf(lpValueName), info); st != StoreStatus::ok) {
    return toWin32(st);
  }
  if (lpData == nullptr || *lpcbData < info.size) {
    if (lpType != nullptr) *lpType = info.type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    *lpcbData = info.size;
    return lpData == nullptr ? ERROR_SUCCESS : ERROR_MORE_DATA;
  }
  ValueData value;
  if (StoreStatus st = key->dir.readValue(nameOf(lpValueName), value); st != StoreStatus::ok) {
    return toWin32(st);
  }
  if (lpType != nullptr) *lpType = value.type;
  const auto size = static_cast<DWORD>(value.bytes.size());
  if (*lpcbData < size) {  // replaced by a larger value since the header was read
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) std::memcpy(lpData, value.bytes.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_SET_VALUE, key); rc != ERROR_SUCCESS) return rc;
  const std::span<const std::uint8_t> data(lpData, lpData == nullptr ? 0 : cbData);
  noteChange();
  return toWin32(key->dir.writeValue(nameOf(lpValueName), dwType, data), Direction::write);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_SET_VALUE, key); rc != ERROR_SUCCESS) return rc;
  noteChange();
  return toWin32(key->dir.deleteValue(nameOf(lpValueName)), Direction::write);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM /*samDesired*/,
                               DWORD /*Reserved*/) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string_view path = nameOf(lpSubKey);
  std::shared_ptr<OpenKey> key;
  if (path.empty()) {
    // Deletes the key of the handle itself.
    if (LSTATUS rc = resolveWithRights(hKey, DELETE, key); rc != ERROR_SUCCESS) return rc;
    noteChange();
    return toWin32(key->dir.deleteSelf(), Direction::write);
  }
  if (LSTATUS rc = resolveWithRights(hKey, 0, key); rc != ERROR_SUCCESS) return rc;
  if (LSTATUS rc = checkKeyPath(path); rc != ERROR_SUCCESS) return rc;
  noteChange();
  return toWin32(key->dir.deleteSubkey(path), Direction::write);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  const std::u16string_view path = nameOf(lpSubKey);
  std::shared_ptr<OpenKey> key;
  // Emptying the handle's own key needs the rights to see and delete its
  // contents; deleting a subkey's tree needs nothing of the parent handle.
  const DWORD needed = path.empty() ? (DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE) : 0;
  if (LSTATUS rc = resolveWithRights(hKey, needed, key); rc != ERROR_SUCCESS) return rc;
  if (LSTATUS rc = checkKeyPath(path); rc != ERROR_SUCCESS) return rc;
  noteChange();
  return toWin32(key->dir.deleteTree(path), Direction::write);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
      (lpClass != nullptr && lpcchClass == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_ENUMERATE_SUB_KEYS, key); rc != ERROR_SUCCESS) {
    return rc;
  }
  ListingCache<std::u16string>::List names;
  const auto read = [&key](std::vector<std::u16string>& out) { return key->dir.listSubkeys(out); };
  if (StoreStatus st = subkeyListings().get(key->dir, dwIndex, read, names); st != StoreStatus::ok) {
    return toWin32(st);
  }
  if (dwIndex >= names->size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& name = (*names)[dwIndex];
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  if (lpClass != nullptr && *lpcchClass < 1) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.data(), name.size() * sizeof(WCHAR));
  lpName[name.size()] = 0;
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass != nullptr) {
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime != nullptr) {
    KeyDir sub;
    const std::int64_t t =
        key->dir.openSubkey(name, sub) == StoreStatus::ok ? sub.lastWriteUnixNanos() : 0;
    *lpftLastWriteTime = toFileTime(t);
  }
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_QUERY_VALUE, key); rc != ERROR_SUCCESS) return rc;
  ListingCache<std::string>::List entries;
  const auto read = [&key](std::vector<std::string>& out) { return key->dir.listValueEntries(out); };
  if (StoreStatus st = valueListings().get(key->dir, dwIndex, read, entries); st != StoreStatus::ok) {
    return toWin32(st);
  }
  if (dwIndex >= entries->size()) return ERROR_NO_MORE_ITEMS;
  ValueData value;
  if (StoreStatus st = key->dir.readValueEntry((*entries)[dwIndex], value); st != StoreStatus::ok) {
    return st == StoreStatus::notFound ? ERROR_NO_MORE_ITEMS : toWin32(st);
  }
  // A name with a NUL cannot be passed back to the registry functions (it
  // would name another value): the entry is as good as damaged.
  if (value.name.find(u'\0') != std::u16string::npos) return ERROR_BADDB;
  if (value.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  std::memcpy(lpValueName, value.name.data(), value.name.size() * sizeof(WCHAR));
  lpValueName[value.name.size()] = 0;
  *lpcchValueName = static_cast<DWORD>(value.name.size());
  if (lpType != nullptr) *lpType = value.type;
  const auto size = static_cast<DWORD>(value.bytes.size());
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  if (lpData != nullptr && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData != nullptr && size != 0) std::memcpy(lpData, value.bytes.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_QUERY_VALUE, key); rc != ERROR_SUCCESS) return rc;
  KeyInfo info;
  if (StoreStatus st = key->dir.queryInfo(info); st != StoreStatus::ok) return toWin32(st);
  if (lpClass != nullptr) {
    if (*lpcchClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = 0;
  }
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeyCount;
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.maxSubkeyNameUnits;
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
  if (lpcValues != nullptr) *lpcValues = info.valueCount;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.maxValueNameUnits;
  if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = info.maxValueBytes;
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = toFileTime(info.lastWriteUnixNanos);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                       HANDLE hEvent, BOOL fAsynchronous) {
  if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 ||
      (dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (fAsynchronous && hEvent == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, KEY_NOTIFY, key); rc != ERROR_SUCCESS) return rc;
  // As on Windows, arming resets the event: only a change from now on
  // signals it. (A bad handle fails here quietly, and later at SetEvent.)
  if (fAsynchronous) ResetEvent(hEvent);
  return armChangeNotification(reinterpret_cast<std::uintptr_t>(hKey), key->dir,
                               bWatchSubtree != FALSE, dwNotifyFilter, hEvent,
                               fAsynchronous != FALSE);
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  std::shared_ptr<OpenKey> key;
  if (LSTATUS rc = resolveWithRights(hKey, 0, key); rc != ERROR_SUCCESS) return rc;
  return toWin32(key->dir.flush(), Direction::write);
}

}  // extern "C"
