// Internal to the POSIX layer: the handle table and the kernel objects
// behind HANDLE values (events, threads, files).
//
// A HANDLE encodes a table slot and that slot's generation. Closing a handle
// empties the slot and bumps its generation, so a stale HANDLE value never
// reaches another object. Objects are reference counted: a call that looked a
// handle up keeps its object alive even if another thread closes the handle
// meanwhile.
//
// Waitable objects (events, threads) keep their signal state under one
// process-wide mutex, and every change of any signal state wakes every
// waiter through one condition variable; waits re-check their own objects.
// The number of waiters in this product is tiny, so simplicity wins over
// wake-up precision.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/win32_api.h"

namespace velcvx::platform::detail {

enum class ObjectKind { Event, Thread, File };

struct KernelObject {
  explicit KernelObject(ObjectKind k) : kind(k) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  const ObjectKind kind;
};

// Events and threads. `signalled` and `manualReset` are guarded by
// syncMutex(). A thread object is a manual-reset object signalled when the
// thread ends.
struct WaitableObject : KernelObject {
  WaitableObject(ObjectKind k, bool manual, bool initial)
      : KernelObject(k), manualReset(manual), signalled(initial) {}
  const bool manualReset;
  bool signalled;
};

std::mutex& syncMutex();
// Notified (all waiters) after every change of a signal state.
std::condition_variable& syncChanged();

// Adds an object; returns its handle, or null (last error set) when the table
// is full.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);

// The object behind a live handle, or null with ERROR_INVALID_HANDLE as the
// last error (unknown, closed, or not of the expected kind).
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle, ObjectKind kind);
std::shared_ptr<WaitableObject> lookupWaitable(HANDLE handle);

// Removes a live handle from the table; false (ERROR_INVALID_HANDLE) if it is
// not live. The object goes when its last user lets go.
bool removeHandle(HANDLE handle);

// The Win32 error code for a POSIX errno value.
DWORD win32ErrorFromErrno(int err) noexcept;

// Keeps the shared object that holds this layer mapped for the rest of the
// process (RTLD_NODELETE), whatever FreeLibrary does: the layer's
// process-wide state (the handle table, the registry's tables, the change
// notification's thread) lives as long as the process, so the code and data
// holding it must too. Run once at load (handles.cpp); true when pinned or
// nothing needed pinning. In module.cpp.
bool pinContainingModule() noexcept;

}  // namespace velcvx::platform::detail
