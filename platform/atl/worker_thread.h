// ATL's CWorkerThread and IWorkerThreadClient: one thread that waits on a
// list of handles and calls each handle's client when the handle is
// signalled.
//
// Written against the Win32 names only (events, waits, critical sections,
// CreateThread), so it builds the same on both builds.
//
// The thread waits on an internal control event (first) plus the registered
// handles, with one WaitForMultipleObjects. The control event wins over any
// signalled handle, so list changes and shutdown are served even while a
// manual-reset handle stays signalled (and its client's Execute is called
// again each time it returns). The worker's lock guards only the handle list;
// it is never held while a client's Execute or CloseHandle runs, nor while
// anyone waits.
#pragma once

#include "platform/win32_api.h"

namespace ATL {

// Milliseconds a destructor waits for the thread to stop.
inline constexpr DWORD ATL_WORKER_THREAD_WAIT = 10000;

// Implemented by the owner of a handle registered with CWorkerThread.
struct IWorkerThreadClient {
  // Called on the worker thread each time the wait finds `hObject` signalled,
  // with the parameter given to AddHandle. The result is not acted on.
  virtual HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) = 0;
  // Called when the handle is taken off the list (RemoveHandle, Shutdown);
  // the client closes it.
  virtual HRESULT CloseHandle(HANDLE hHandle) = 0;

 protected:
  ~IWorkerThreadClient() = default;
};

namespace detail {
struct WorkerState;
}

// The thread machinery, independent of the traits parameter.
class WorkerThreadCore {
 public:
  WorkerThreadCore() noexcept = default;
  WorkerThreadCore(const WorkerThreadCore&) = delete;
  WorkerThreadCore& operator=(const WorkerThreadCore&) = delete;
  ~WorkerThreadCore() noexcept;

  // Starts the thread. E_UNEXPECTED if it already runs; the HRESULT of the
  // failing system call otherwise.
  HRESULT Initialize() noexcept;

  // Adds `hObject` to the wait list with its client and parameter; the thread
  // picks the new list up at its next wait (AddHandle does not wait for it).
  // E_INVALIDARG for a null handle or client, E_UNEXPECTED when the thread
  // does not run, E_FAIL when the list is full (MAXIMUM_WAIT_OBJECTS - 1).
  HRESULT AddHandle(HANDLE hObject, IWorkerThreadClient* pClient, DWORD_PTR dwParam) noexcept;

  // Takes `hObject` off the list and passes it to its client's CloseHandle.
  // Returns only after the thread has left any running Execute and picked up
  // the new list (called from the worker thread itself it cannot wait, and
  // returns at once). E_INVALIDARG if the handle is not on the list;
  // otherwise the client's CloseHandle result.
  HRESULT RemoveHandle(HANDLE hObject) noexcept;

  // Stops the thread, waiting at most dwWait ms. S_OK when it ended (the
  // handles still on the list are then passed to their clients'
  // CloseHandle); HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it did not end in
  // time: the thread is left to finish on its own and touches nothing of
  // this object afterwards. Without a running thread it does nothing (S_OK).
  HRESULT Shutdown(DWORD dwWait = ATL_WORKER_THREAD_WAIT) noexcept;

  HANDLE GetThreadHandle() const noexcept { return m_hThread; }
  DWORD GetThreadId() const noexcept { return m_dwThreadId; }

 private:
  detail::WorkerState* m_state = nullptr;
  HANDLE m_hThread = nullptr;
  DWORD m_dwThreadId = 0;
};

struct DefaultThreadTraits {};

// Destruction shuts the thread down with ATL_WORKER_THREAD_WAIT.
template <class ThreadTraits = DefaultThreadTraits>
class CWorkerThread : public WorkerThreadCore {};

}  // namespace ATL
