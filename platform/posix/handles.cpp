// The handle table, CloseHandle and the thread's last error.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/posix/kernel_objects.h"

namespace velcvx::platform::detail {
namespace {

constexpr uint32_t kMaxSlots = 1u << 20;

struct Slot {
  uint32_t generation = 1;
  std::shared_ptr<KernelObject> object;
};

struct HandleTable {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
};

// Never destroyed: detached threads may still close or signal handles while
// the process runs its exit handlers.
HandleTable& table() {
  static HandleTable* t = new HandleTable;
  return *t;
}

// Handle value: generation in bits 32-63, slot + 1 in bits 2-31. Never 0 and
// never INVALID_HANDLE_VALUE (all ones), since bits 0-1 are clear.
HANDLE encode(uint32_t slot, uint32_t generation) {
  const uint64_t v = (uint64_t{generation} << 32) | (uint64_t{slot + 1} << 2);
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

bool decode(HANDLE h, uint32_t& slot, uint32_t& generation) {
  const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  if ((v & 3u) != 0) return false;
  const auto low = static_cast<uint32_t>(v & 0xFFFFFFFFu) >> 2;
  if (low == 0 || low > kMaxSlots) return false;
  slot = low - 1;
  generation = static_cast<uint32_t>(v >> 32);
  return true;
}

// Requires table().mutex held.
Slot* liveSlot(HandleTable& t, HANDLE h) {
  uint32_t slot = 0;
  uint32_t generation = 0;
  if (!decode(h, slot, generation) || slot >= t.slots.size()) return nullptr;
  Slot& s = t.slots[slot];
  if (s.generation != generation || !s.object) return nullptr;
  return &s;
}

}  // namespace

std::mutex& syncMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& syncChanged() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t slot = 0;
  if (!t.freeSlots.empty()) {
    slot = t.freeSlots.back();
    t.freeSlots.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    slot = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[slot];
  s.object = std::move(object);
  return encode(slot, s.generation);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot* s = liveSlot(t, handle);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s->object;
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<KernelObject> object = lookupHandle(handle);
  if (object && object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

std::shared_ptr<WaitableObject> lookupWaitable(HANDLE handle) {
  std::shared_ptr<KernelObject> object = lookupHandle(handle);
  if (!object) return nullptr;
  if (object->kind != ObjectKind::Event && object->kind != ObjectKind::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<WaitableObject>(object);
}

bool removeHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> released;  // let go outside the table lock
  HandleTable& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* s = liveSlot(t, handle);
    if (s == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    released = std::move(s->object);
    s->object.reset();
    // A slot whose generation would wrap is retired, so a handle value is
    // never issued twice.
    if (++s->generation != 0) {
      uint32_t slot = 0;
      uint32_t generation = 0;
      decode(handle, slot, generation);
      t.freeSlots.push_back(slot);
    }
  }
  return true;
}

DWORD win32ErrorFromErrno(int err) noexcept {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_INVALID_NAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_IO_DEVICE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_BUSY;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace velcvx::platform::detail

namespace {
thread_local DWORD tlsLastError = ERROR_SUCCESS;

// State like the table above outlives any FreeLibrary of the shared object
// this layer is linked into; the object is pinned as it loads. (Every user
// of the layer links this file: it holds the last error.)
[[maybe_unused]] const bool containingModulePinned = velcvx::platform::detail::pinContainingModule();
}

extern "C" {

DWORD WINAPI GetLastError() { return tlsLastError; }

void WINAPI SetLastError(DWORD dwErrCode) { tlsLastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  return velcvx::platform::detail::removeHandle(hObject) ? TRUE : FALSE;
}

}  // extern "C"
