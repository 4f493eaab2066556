// CWorkerThread: the behaviour the settings watcher relies on.
#include "platform/atl/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Polls `done` with short sleeps; a generous bound turns a hang into a
// failure. No timing is asserted.
template <class Pred>
bool eventually(Pred done) {
  // Sleep(1) takes about a millisecond or more, so 20000 rounds give up after some 20 seconds; the
  // check after the loop catches a change made during the last sleep.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  return done();
}

// Records calls in order; each record gets a global sequence number so tests
// can assert what happened before what.
class RecordingClient final : public ATL::IWorkerThreadClient {
 public:
  virtual ~RecordingClient() = default;

  // The count goes up before the hook runs, so a hook can tell which call it is in. The sequence
  // number is taken after the hook, so executeLeftAt marks the end of Execute and is its last
  // write to the client.
  HRESULT Execute(DWORD_PTR param, HANDLE h) override {
    executeCalls.fetch_add(1);
    lastParam = param;
    lastHandle = h;
    if (onExecute) onExecute(param, h);
    executeLeftAt = sequence.fetch_add(1);
    return S_OK;
  }
  HRESULT CloseHandle(HANDLE h) override {
    {
      // Runs on whichever thread took the handle off the list, so the vector needs a lock.
      std::lock_guard<std::mutex> lock(mutex);
      closed.push_back(h);
    }
    closedAt = sequence.fetch_add(1);
    // The leading :: is needed because the member of the same name hides the Win32 function.
    return ::CloseHandle(h) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  }
  std::vector<HANDLE> closedHandles() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  // One counter for all clients and the test body, so records from different threads can be
  // compared. It is not reset between tests: only the order counts, not the values.
  static inline std::atomic<int> sequence{0};
  // Called on the worker thread without a lock, so set it before AddHandle.
  std::function<void(DWORD_PTR, HANDLE)> onExecute;
  std::atomic<int> executeCalls{0};
  std::atomic<DWORD_PTR> lastParam{0};
  std::atomic<HANDLE> lastHandle{nullptr};
  std::atomic<int> executeLeftAt{-1};
  std::atomic<int> closedAt{-1};

 private:
  std::mutex mutex;
  std::vector<HANDLE> closed;
};

HANDLE makeEvent(bool manualReset, bool signalled) {
  return CreateEventW(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr);
}

TEST(WorkerThread, ExecuteRepeatsWhileAManualResetHandleStaysSignalled) {
  ATL::CWorkerThread<> worker;
  ASSERT_EQ(worker.Initialize(), S_OK);
  RecordingClient client;
  HANDLE wake = makeEvent(true, true);
  ASSERT_EQ(worker.AddHandle(wake, &client, 7), S_OK);
  ASSERT_TRUE(eventually([&] { return client.executeCalls.load() >= 5; }));
  EXPECT_EQ(client.lastParam.load(), 7u);
  EXPECT_EQ(client.lastHandle.load(), wake);

  // The list change is served although the handle never stops being
  // signalled.
  ASSERT_EQ(worker.RemoveHandle(wake), S_OK);
  // RemoveHandle returned only after the worker dropped the handle from its list, so this count is
  // final and can be compared again after Shutdown.
  const int callsAtRemoval = client.executeCalls.load();
  EXPECT_EQ(client.closedHandles(), std::vector<HANDLE>{wake});
  EXPECT_FALSE(CloseHandle(wake)) << "the client closed it";
  ASSERT_EQ(worker.Shutdown(1000), S_OK);
  EXPECT_EQ(client.executeCalls.load(), callsAtRemoval) << "no Execute after RemoveHandle";
}

TEST(WorkerThread, AutoResetHandleRunsOncePerSignalWithItsOwnParameter) {
  ATL::CWorkerThread<> worker;
  ASSERT_EQ(worker.Initialize(), S_OK);
  RecordingClient a;
  RecordingClient b;
  HANDLE ea = makeEvent(false, false);
  HANDLE eb = makeEvent(false, false);
  ASSERT_EQ(worker.AddHandle(ea, &a, 1), S_OK);
  ASSERT_EQ(worker.AddHandle(eb, &b, 2), S_OK);
  // The worker waits on control, ea, eb in that order, so eb gives index 2 and entry 1: client b
  // with parameter 2. Signalling before the new list is picked up loses nothing, since an
  // auto-reset event stays set until a wait takes it.
  ASSERT_TRUE(SetEvent(eb));
  ASSERT_TRUE(eventually([&] { return b.executeCalls.load() == 1; }));
  EXPECT_EQ(b.lastParam.load(), 2u);
  EXPECT_EQ(b.lastHandle.load(), eb);
  ASSERT_TRUE(SetEvent(ea));
  ASSERT_TRUE(eventually([&] { return a.executeCalls.load() == 1; }));
  EXPECT_EQ(a.lastParam.load(), 1u);
  // Both entries are still listed, and the clients are destroyed before the worker, so the thread
  // has to end here and not in the worker's destructor.
  ASSERT_EQ(worker.Shutdown(1000), S_OK);
  EXPECT_EQ(a.executeCalls.load(), 1);
  EXPECT_EQ(b.executeCalls.load(), 1);
  // Shutdown hands the handles still listed to their clients.
  EXPECT_EQ(a.closedHandles(), std::vector<HANDLE>{ea});
  EXPECT_EQ(b.closedHandles(), std::vector<HANDLE>{eb});
}

TEST(WorkerThread, RemoveHandleWaitsForARunningExecute) {
  ATL::CWorkerThread<> worker;
  ASSERT_EQ(worker.Initialize(), S_OK);
  RecordingClient client;
  // Manual-reset, so once set it also lets a further Execute through, should one start before
  // RemoveHandle has changed the list.
  HANDLE release = makeEvent(true, false);
  std::atomic<bool> entered{false};
  client.onExecute = [&](DWORD_PTR, HANDLE) {
    entered = true;
    WaitForSingleObject(release, INFINITE);
  };
  HANDLE wake = makeEvent(true, true);
  ASSERT_EQ(worker.AddHandle(wake, &client, 0), S_OK);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  std::atomic<bool> calling{false};
  std::atomic<int> returnedAt{-1};
  HRESULT removed = E_FAIL;
  std::thread remover([&] {
    calling = true;
    removed = worker.RemoveHandle(wake);
    returnedAt = RecordingClient::sequence.fetch_add(1);
  });
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  Sleep(20);  // give RemoveHandle the chance to return early if it were wrong
  EXPECT_EQ(returnedAt.load(), -1) << "returned while Execute was still running";
  ASSERT_TRUE(SetEvent(release));
  remover.join();
  EXPECT_EQ(removed, S_OK);
  // RemoveHandle calls the client itself once its wait is over. With the counter at 0 and a single
  // Execute, the records are executeLeftAt 0, closedAt 1, returnedAt 2.
  EXPECT_GT(client.closedAt.load(), client.executeLeftAt.load())
      << "CloseHandle only after Execute was left";
  EXPECT_GT(returnedAt.load(), client.closedAt.load());
  EXPECT_EQ(worker.Shutdown(1000), S_OK);
  CloseHandle(release);
}

TEST(WorkerThread, ShutdownGivesUpOnABlockedExecute) {
  // Declared outside the worker's block because the thread goes on using the client after the
  // worker object is destroyed.
  RecordingClient client;
  HANDLE release = makeEvent(true, false);
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  client.onExecute = [&](DWORD_PTR, HANDLE) {
    entered = true;
    WaitForSingleObject(release, INFINITE);
    left = true;
  };
  HANDLE wake = makeEvent(true, true);
  {
    ATL::CWorkerThread<> worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    ASSERT_EQ(worker.AddHandle(wake, &client, 0), S_OK);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The hook is still blocked, so the 50 ms run out. Shutdown then drops only the owner's
    // reference; the thread's own keeps the shared state alive until it ends.
    EXPECT_EQ(worker.Shutdown(50), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(worker.GetThreadHandle(), nullptr);
    EXPECT_EQ(worker.Shutdown(50), S_OK) << "nothing left to stop";
    EXPECT_TRUE(client.closedHandles().empty()) << "handles of a live thread are not closed";
  }  // the worker object is gone while its thread is still inside Execute
  ASSERT_TRUE(SetEvent(release));
  // Execute's last touch of the client is its final record.
  ASSERT_TRUE(eventually([&] { return left.load() && client.executeLeftAt.load() >= 0; }));
  // The wake event is still signalled, but the worker looks at the stop flag before it waits
  // again.
  EXPECT_EQ(client.executeCalls.load(), 1) << "a stopped worker does not call Execute again";
  CloseHandle(wake);
  CloseHandle(release);
}

TEST(WorkerThread, ShutdownAfterTheThreadEndedDoesNothing) {
  ATL::CWorkerThread<> worker;
  EXPECT_EQ(worker.Shutdown(10000), S_OK) << "never started";
  ASSERT_EQ(worker.Initialize(), S_OK);
  EXPECT_EQ(worker.Initialize(), E_UNEXPECTED);
  EXPECT_NE(worker.GetThreadHandle(), nullptr);
  EXPECT_EQ(worker.Shutdown(10000), S_OK);
  EXPECT_EQ(worker.Shutdown(10000), S_OK);
  EXPECT_EQ(worker.GetThreadHandle(), nullptr);
  // Shutdown cleared the state pointer that Initialize tests, so a new thread may start; the
  // destructor stops it.
  ASSERT_EQ(worker.Initialize(), S_OK) << "can start again";
}

TEST(WorkerThread, ArgumentErrors) {
  ATL::CWorkerThread<> worker;
  RecordingClient client;
  HANDLE e = makeEvent(true, false);
  EXPECT_EQ(worker.AddHandle(e, &client, 0), E_UNEXPECTED) << "not initialised";
  ASSERT_EQ(worker.Initialize(), S_OK);
  EXPECT_EQ(worker.AddHandle(nullptr, &client, 0), E_INVALIDARG);
  EXPECT_EQ(worker.AddHandle(e, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(worker.RemoveHandle(e), E_INVALIDARG) << "not on the list";
  EXPECT_TRUE(client.closedHandles().empty());
  CloseHandle(e);
}

TEST(WorkerThread, RemoveHandleFromInsideExecute) {
  ATL::CWorkerThread<> worker;
  ASSERT_EQ(worker.Initialize(), S_OK);
  RecordingClient client;
  HANDLE wake = makeEvent(true, true);
  std::atomic<HRESULT> removed{E_FAIL};
  std::atomic<bool> returned{false};
  client.onExecute = [&](DWORD_PTR, HANDLE h) {
    if (client.executeCalls.load() == 1) {
      // On the worker thread RemoveHandle skips its wait, which would be for this very Execute to
      // end. The handle is therefore closed while Execute is still running.
      removed = worker.RemoveHandle(h);
      returned = true;
    }
  };
  ASSERT_EQ(worker.AddHandle(wake, &client, 0), S_OK);
  // The client's CloseHandle runs inside RemoveHandle: wait for its return.
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(client.closedHandles().size(), 1u);
  EXPECT_EQ(removed.load(), S_OK);
  ASSERT_EQ(worker.Shutdown(1000), S_OK);
  EXPECT_EQ(client.executeCalls.load(), 1);
}

// The settings watcher's life cycle: a signalled manual-reset wake event, an
// Execute that arms and waits on a notification event, and the shutdown
// sequence stop flag -> signal -> RemoveHandle -> Shutdown.
TEST(WorkerThread, WatcherLifeCycle) {
  ATL::CWorkerThread<> worker;
  ASSERT_EQ(worker.Initialize(), S_OK);
  HANDLE wake = makeEvent(true, true);
  HANDLE notify = makeEvent(true, false);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  RecordingClient client;
  client.onExecute = [&](DWORD_PTR, HANDLE) {
    while (!stop.load()) {
      if (WaitForSingleObject(notify, INFINITE) != WAIT_OBJECT_0) return;
      if (stop.load()) return;
      // The reset comes before the count: once the test sees one pass, the reset is over and
      // cannot wipe out the signal sent for the stop, which would leave the wait hanging.
      ResetEvent(notify);
      ++passes;
    }
  };
  ASSERT_EQ(worker.AddHandle(wake, &client, 0), S_OK);
  ASSERT_TRUE(SetEvent(notify));  // a "change"
  ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));

  // The flag must be set before the signal. Otherwise the woken hook could still read false, reset
  // the event and count a second pass.
  stop = true;
  ASSERT_TRUE(SetEvent(notify));
  // This waits for Execute to return, so the hook must have been told to stop first. If the worker
  // enters Execute once more before the removal, the loop condition ends it at once.
  EXPECT_EQ(worker.RemoveHandle(wake), S_OK);
  EXPECT_EQ(worker.Shutdown(10000), S_OK);
  EXPECT_EQ(client.closedHandles(), std::vector<HANDLE>{wake});
  EXPECT_EQ(passes.load(), 1);
  EXPECT_TRUE(CloseHandle(notify));
}

}  // namespace
