#include "platform/atl/worker_thread.h"

#include <new>

namespace ATL {
namespace detail {

struct WorkerEntry {
  HANDLE handle;
  IWorkerThreadClient* client;
  DWORD_PTR param;
};

// Shared by the CWorkerThread and its thread; the last of the two to let go
// frees it, so a thread abandoned by a timed-out Shutdown stays safe.
//
// Invariant (under `lock`): `acknowledged` is set while `version ==
// acknowledgedVersion` or the thread has ended. Every list change bumps
// `version` and resets the event; the thread sets it when it picks a list
// up. A waiter woken by it therefore always finds its change picked up.
struct WorkerState {
  LONG refs = 2;  // the owner and the thread
  CRITICAL_SECTION lock;
  WorkerEntry entries[MAXIMUM_WAIT_OBJECTS - 1] = {};
  DWORD count = 0;
  ULONGLONG version = 0;
  ULONGLONG acknowledgedVersion = 0;
  bool stopRequested = false;
  bool threadEnded = false;
  DWORD threadId = 0;
  HANDLE control = nullptr;       // auto-reset: the list changed or stop was asked
  HANDLE acknowledged = nullptr;  // manual-reset, see the invariant
};

namespace {

void release(WorkerState* state) {
  if (InterlockedDecrement(&state->refs) != 0) return;
  ::CloseHandle(state->control);
  ::CloseHandle(state->acknowledged);
  DeleteCriticalSection(&state->lock);
  delete state;
}

// Requires state->lock held.
void bumpVersion(WorkerState* state) {
  ++state->version;
  ResetEvent(state->acknowledged);
}

DWORD WINAPI workerMain(LPVOID parameter) {
  auto* state = static_cast<WorkerState*>(parameter);
  HANDLE waitList[MAXIMUM_WAIT_OBJECTS];
  WorkerEntry snapshot[MAXIMUM_WAIT_OBJECTS - 1];
  for (;;) {
    EnterCriticalSection(&state->lock);
    if (state->stopRequested) {
      LeaveCriticalSection(&state->lock);
      break;
    }
    const DWORD count = state->count;
    for (DWORD i = 0; i < count; ++i) snapshot[i] = state->entries[i];
    const ULONGLONG seen = state->version;
    state->acknowledgedVersion = seen;
    SetEvent(state->acknowledged);
    LeaveCriticalSection(&state->lock);

    waitList[0] = state->control;
    for (DWORD i = 0; i < count; ++i) waitList[i + 1] = snapshot[i].handle;
    const DWORD result = WaitForMultipleObjects(count + 1, waitList, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) continue;  // list change or stop: start over
    if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + count) {
      EnterCriticalSection(&state->lock);
      const bool stale = state->version != seen || state->stopRequested;
      LeaveCriticalSection(&state->lock);
      if (stale) continue;  // the entry may be gone: pick the list up first
      const WorkerEntry& entry = snapshot[result - WAIT_OBJECT_0 - 1];
      entry.client->Execute(entry.param, entry.handle);
      continue;
    }
    // The wait failed: a listed handle was closed behind the worker's back.
    // Wait for the list to change (or for stop) before trying again.
    WaitForSingleObject(state->control, INFINITE);
  }
  EnterCriticalSection(&state->lock);
  state->threadEnded = true;
  SetEvent(state->acknowledged);
  LeaveCriticalSection(&state->lock);
  release(state);
  return 0;
}

}  // namespace
}  // namespace detail

WorkerThreadCore::~WorkerThreadCore() noexcept { Shutdown(ATL_WORKER_THREAD_WAIT); }

HRESULT WorkerThreadCore::Initialize() noexcept {
  if (m_state != nullptr) return E_UNEXPECTED;
  auto* state = new (std::nothrow) detail::WorkerState;
  if (state == nullptr) return E_OUTOFMEMORY;
  if (!InitializeCriticalSectionAndSpinCount(&state->lock, 0)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    delete state;
    return hr;
  }
  state->control = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->acknowledged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->control == nullptr || state->acknowledged == nullptr) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    if (state->control != nullptr) ::CloseHandle(state->control);
    if (state->acknowledged != nullptr) ::CloseHandle(state->acknowledged);
    DeleteCriticalSection(&state->lock);
    delete state;
    return hr;
  }
  DWORD threadId = 0;
  EnterCriticalSection(&state->lock);  // threadId is read under the lock
  HANDLE thread = CreateThread(nullptr, 0, detail::workerMain, state, 0, &threadId);
  if (thread == nullptr) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    LeaveCriticalSection(&state->lock);
    state->refs = 1;
    detail::release(state);
    return hr;
  }
  state->threadId = threadId;
  LeaveCriticalSection(&state->lock);
  m_state = state;
  m_hThread = thread;
  m_dwThreadId = threadId;
  return S_OK;
}

HRESULT WorkerThreadCore::AddHandle(HANDLE hObject, IWorkerThreadClient* pClient,
                                    DWORD_PTR dwParam) noexcept {
  if (hObject == nullptr || pClient == nullptr) return E_INVALIDARG;
  if (m_state == nullptr) return E_UNEXPECTED;
  detail::WorkerState* state = m_state;
  EnterCriticalSection(&state->lock);
  if (state->count >= MAXIMUM_WAIT_OBJECTS - 1) {
    LeaveCriticalSection(&state->lock);
    return E_FAIL;
  }
  state->entries[state->count++] = {hObject, pClient, dwParam};
  detail::bumpVersion(state);
  LeaveCriticalSection(&state->lock);
  SetEvent(state->control);
  return S_OK;
}

HRESULT WorkerThreadCore::RemoveHandle(HANDLE hObject) noexcept {
  if (m_state == nullptr) return E_INVALIDARG;
  detail::WorkerState* state = m_state;
  EnterCriticalSection(&state->lock);
  DWORD index = 0;
  while (index < state->count && state->entries[index].handle != hObject) ++index;
  if (index == state->count) {
    LeaveCriticalSection(&state->lock);
    return E_INVALIDARG;
  }
  IWorkerThreadClient* client = state->entries[index].client;
  for (DWORD i = index + 1; i < state->count; ++i) state->entries[i - 1] = state->entries[i];
  --state->count;
  detail::bumpVersion(state);
  const ULONGLONG target = state->version;
  const bool onWorker = GetCurrentThreadId() == state->threadId;
  LeaveCriticalSection(&state->lock);
  SetEvent(state->control);

  if (!onWorker) {
    for (;;) {
      EnterCriticalSection(&state->lock);
      const bool done = state->threadEnded || state->acknowledgedVersion >= target;
      LeaveCriticalSection(&state->lock);
      if (done) break;
      WaitForSingleObject(state->acknowledged, INFINITE);
    }
  }
  return client->CloseHandle(hObject);
}

HRESULT WorkerThreadCore::Shutdown(DWORD dwWait) noexcept {
  if (m_state == nullptr) return S_OK;
  detail::WorkerState* state = m_state;
  EnterCriticalSection(&state->lock);
  state->stopRequested = true;
  LeaveCriticalSection(&state->lock);
  SetEvent(state->control);

  const bool ended = WaitForSingleObject(m_hThread, dwWait) == WAIT_OBJECT_0;
  ::CloseHandle(m_hThread);
  m_hThread = nullptr;
  m_dwThreadId = 0;
  m_state = nullptr;
  if (ended) {
    // The thread is gone: hand the handles still listed to their clients.
    detail::WorkerEntry remaining[MAXIMUM_WAIT_OBJECTS - 1];
    EnterCriticalSection(&state->lock);
    const DWORD count = state->count;
    for (DWORD i = 0; i < count; ++i) remaining[i] = state->entries[i];
    state->count = 0;
    LeaveCriticalSection(&state->lock);
    for (DWORD i = 0; i < count; ++i) remaining[i].client->CloseHandle(remaining[i].handle);
  }
  detail::release(state);
  return ended ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

}  // namespace ATL
