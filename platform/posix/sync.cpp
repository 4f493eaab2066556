// Critical sections, events and waits on POSIX.
#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/posix/kernel_objects.h"

using velcvx::platform::detail::ObjectKind;
using velcvx::platform::detail::WaitableObject;

namespace {

// The mutex is built inside the opaque bytes of CRITICAL_SECTION, so both its size and its
// alignment must fit there. A platform with a larger pthread_mutex_t stops the build here instead
// of overwriting the memory after the structure.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

// Views the opaque bytes as the mutex that initRecursive constructs in them. There is no null
// check, so the lock functions below need a non-null, initialised section.
pthread_mutex_t* mutexOf(LPCRITICAL_SECTION cs) {
  return static_cast<pthread_mutex_t*>(static_cast<void*>(cs->opaque));
}

// Recursion has to be requested through the attribute: a default POSIX mutex may deadlock when its
// owner locks it again, which Win32 code is allowed to do.
bool initRecursive(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return false;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutex_init(mutexOf(cs), &attr) == 0;
  // The attribute object is released on success and failure alike; a mutex already initialised
  // from it is not affected.
  pthread_mutexattr_destroy(&attr);
  return ok;
}

struct EventObject : WaitableObject {
  EventObject(bool manual, bool initial) : WaitableObject(ObjectKind::Event, manual, initial) {}
};

// Signalled entries of `objects` for a wait-any (lowest index) or wait-all
// (every one); consumes auto-reset signals of a satisfied wait. Requires
// syncMutex() held. Returns the satisfied index, or -1.
int trySatisfy(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll) {
  // Wait-all runs in two passes so that nothing is consumed until the whole set is known to be
  // signalled. With auto-reset events A signalled and B not, the first pass returns -1 and A stays
  // signalled for other waiters.
  if (waitAll) {
    for (const auto& o : objects) {
      if (!o->signalled) return -1;
    }
    for (const auto& o : objects) {
      if (!o->manualReset) o->signalled = false;
    }
    return 0;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->signalled) {
      if (!objects[i]->manualReset) objects[i]->signalled = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Sleeps on the one condition variable shared by the waitable objects and retests its own set
// after each wake-up, since a wake-up may concern another object or be spurious. The test and the
// consuming of a signal happen under syncMutex(), so of several threads woken by one auto-reset
// event, the first to take the lock clears it and the others sleep again.
DWORD waitOn(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
             DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, on a steady clock, so repeated wake-ups do not extend the wait and
  // changes of the system time do not shift it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(velcvx::platform::detail::syncMutex());
  std::condition_variable& changed = velcvx::platform::detail::syncChanged();
  for (;;) {
    const int index = trySatisfy(objects, waitAll);
    if (index >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    // Tested after the first attempt, so a zero timeout polls: it still takes a signal that is
    // already there.
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE) {
      changed.wait(lock);
    } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A signal can arrive between the timeout and the reacquiring of the lock; this last attempt
      // lets it win over WAIT_TIMEOUT.
      const int last = trySatisfy(objects, waitAll);
      return last >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(last) : WAIT_TIMEOUT;
    }
  }
}

// The shared pointer keeps the event alive through the call even if another thread closes the
// handle meanwhile. The cast to EventObject relies on the lookup having been asked for
// ObjectKind::Event.
BOOL setSignal(HANDLE hEvent, bool signalled) {
  std::shared_ptr<velcvx::platform::detail::KernelObject> object =
      velcvx::platform::detail::lookupHandle(hEvent, ObjectKind::Event);
  if (!object) return FALSE;
  auto* event = static_cast<EventObject*>(object.get());
  {
    // The flag changes under the mutex that waitOn holds while testing it, so a waiter cannot miss
    // the change between its test and its sleep.
    std::lock_guard<std::mutex> lock(velcvx::platform::detail::syncMutex());
    event->signalled = signalled;
  }
  // Wakes all waiters because the condition is shared: waking a single one might pick a thread
  // that waits for a different object. Resetting satisfies no wait, so it wakes nobody.
  if (signalled) velcvx::platform::detail::syncChanged().notify_all();
  return TRUE;
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  initRecursive(lpCriticalSection);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                  DWORD /*dwSpinCount*/) {
  if (!initRecursive(lpCriticalSection)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_lock(mutexOf(lpCriticalSection));
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  return pthread_mutex_trylock(mutexOf(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

// The mutex counts its owner's entries, so each successful Enter or TryEnter needs its own Leave
// before another thread can get in.
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_unlock(mutexOf(lpCriticalSection));
}

// The section must be unlocked and no longer in use; POSIX leaves destroying a locked mutex
// undefined.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_destroy(mutexOf(lpCriticalSection));
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<EventObject> event;
  try {
    // Comparing with FALSE turns a non-zero BOOL such as 2 into true, where a comparison with TRUE
    // would not.
    event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE h = velcvx::platform::detail::insertHandle(std::move(event));
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return setSignal(hEvent, true); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return setSignal(hEvent, false); }

// A wait-any on one handle: the satisfied index is 0, so success is exactly WAIT_OBJECT_0.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<WaitableObject>> objects;
  try {
    // Room for the whole set is taken here, where a failure becomes an error code, so the
    // push_back below does not have to allocate.
    objects.reserve(nCount);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < nCount; ++i) {
    // Handles are resolved to shared pointers before waiting, so an object outlives the wait even
    // if its handle is closed during it.
    std::shared_ptr<WaitableObject> o = velcvx::platform::detail::lookupWaitable(lpHandles[i]);
    if (!o) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set by the lookup
    if (bWaitAll != FALSE) {
      // Compares the objects, not the handle values. With at most 64 handles this is 2016
      // comparisons at worst. Wait-any skips the check, and a repeated object is then reported
      // under its lowest index.
      for (const auto& seen : objects) {
        if (seen == o) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(o));
  }
  return waitOn(objects, bWaitAll != FALSE, dwMilliseconds);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

}  // extern "C"
