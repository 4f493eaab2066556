// Threads on POSIX: CreateThread, thread handles, thread ids.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/kernel_objects.h"

using velcvx::platform::detail::ObjectKind;
using velcvx::platform::detail::WaitableObject;

namespace {

// Signalled when the thread's start routine has returned; `exitCode` is
// STILL_ACTIVE until then (guarded by syncMutex()).
struct ThreadObject : WaitableObject {
  // Built as manual-reset and unsignalled: a finished thread stays signalled, so any number of
  // waits on it succeed.
  ThreadObject() : WaitableObject(ObjectKind::Thread, true, false) {}
  DWORD exitCode = STILL_ACTIVE;
};

// Lives on CreateThread's stack and is lent to the new thread until idReady is set. CreateThread
// fills the first three members by position, so their order matters.
struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  // The new thread's id, handed back to CreateThread before it returns.
  DWORD id = 0;
  bool idReady = false;
};

// Caches the kernel's thread id per thread to save the system call; 0 means not fetched yet, as a
// real thread id is positive.
thread_local DWORD tlsThreadId = 0;

DWORD currentId() {
  if (tlsThreadId == 0) tlsThreadId = static_cast<DWORD>(syscall(SYS_gettid));
  return tlsThreadId;
}

void* threadMain(void* arg) {
  auto* start = static_cast<StartBlock*>(arg);
  // These copies must be made before idReady is published, because CreateThread may then return
  // and end the life of the block. Holding `self` also keeps the thread object valid when the
  // caller closes the handle early.
  std::shared_ptr<ThreadObject> self = start->thread;
  LPTHREAD_START_ROUTINE routine = start->routine;
  LPVOID parameter = start->parameter;
  {
    std::lock_guard<std::mutex> lock(velcvx::platform::detail::syncMutex());
    start->id = currentId();
    start->idReady = true;
  }
  velcvx::platform::detail::syncChanged().notify_all();
  // `start` belongs to CreateThread from here on.

  const DWORD result = routine(parameter);
  {
    // Result and signal change in one locked step, so a thread released by waiting on the handle
    // reads the final exit code and not STILL_ACTIVE.
    std::lock_guard<std::mutex> lock(velcvx::platform::detail::syncMutex());
    self->exitCode = result;
    self->signalled = true;
  }
  velcvx::platform::detail::syncChanged().notify_all();
  return nullptr;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // A flag other than the stack reservation bit is refused before anything is created:
  // CREATE_SUSPENDED (0x4) survives the mask and gives ERROR_INVALID_PARAMETER.
  if (lpStartAddress == nullptr ||
      (dwCreationFlags & ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObject> thread;
  try {
    thread = std::make_shared<ThreadObject>();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The handle is made before the thread, since a running thread could not be taken back if the
  // handle failed; removing a handle when pthread_create fails is easy.
  HANDLE handle = velcvx::platform::detail::insertHandle(thread);
  if (handle == nullptr) return nullptr;

  StartBlock start{thread, lpStartAddress, lpParameter};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread. Its end is seen through ThreadObject, and a detached thread frees its
  // own resources.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (dwStackSize != 0) {
    const auto minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so a request of 1 byte is
    // raised to that minimum. A request of 0 keeps the system's default.
    const size_t size = dwStackSize < minimum ? minimum : dwStackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, threadMain, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    velcvx::platform::detail::removeHandle(handle);
    // pthread_create returns its error code instead of setting errno, hence the use of rc.
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                              : velcvx::platform::detail::win32ErrorFromErrno(rc));
    return nullptr;
  }
  {
    // Besides delivering the id, this wait keeps `start` alive while the new thread still reads
    // it. Returning sooner would leave threadMain with a pointer into a dead stack frame.
    std::unique_lock<std::mutex> lock(velcvx::platform::detail::syncMutex());
    velcvx::platform::detail::syncChanged().wait(lock, [&] { return start.idReady; });
  }
  if (lpThreadId != nullptr) *lpThreadId = start.id;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

DWORD WINAPI GetCurrentThreadId() { return currentId(); }

// A start routine may itself return 0x103, which then looks like STILL_ACTIVE; waiting on the
// handle is what tells a finished thread from a running one.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::shared_ptr<velcvx::platform::detail::KernelObject> object =
      velcvx::platform::detail::lookupHandle(hThread, ObjectKind::Thread);
  if (!object) return FALSE;
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(velcvx::platform::detail::syncMutex());
  *lpExitCode = static_cast<ThreadObject*>(object.get())->exitCode;
  return TRUE;
}

}  // extern "C"
