// Handles, critical sections, events, waits and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/os_test_support.h"
#include "platform/win32_api.h"

namespace {

// Closes the handles it owns at the end of a test.
class Handles {
 public:
  ~Handles() {
    for (HANDLE h : owned_) CloseHandle(h);
  }
  HANDLE event(bool manualReset, bool initial) {
    HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initial ? TRUE : FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    owned_.push_back(h);
    return h;
  }
  // Takes over a handle created elsewhere; the test must not close it as well.
  HANDLE adopt(HANDLE h) {
    owned_.push_back(h);
    return h;
  }

 private:
  std::vector<HANDLE> owned_;
};

// Spins (with short sleeps) until `done` holds; no timing assertion, only a
// generous bound so a broken wait fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred done) {
  // At 1 ms or more per round the bound is about 20 seconds.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  // One last look, since the condition may have become true during the final sleep.
  return done();
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // same thread again: no deadlock
  // This is the third hold, and it needs its own leave like the other two.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));

  // The attempt has to come from another thread, because the owner would simply enter again. The
  // join makes the plain bool readable afterwards, and the helper leaves at once so that the
  // section is not left owned by a thread that has ended.
  auto otherThreadGetsIt = [&] {
    bool got = false;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs) != FALSE;
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  // Held three times: released only after three leaves.
  for (int held = 3; held > 0; --held) {
    SCOPED_TRACE(held);
    // Fails for held = 3, 2 and 1; the leave that follows takes away one hold each time.
    EXPECT_FALSE(otherThreadGetsIt());
    LeaveCriticalSection(&cs);
  }
  EXPECT_TRUE(otherThreadGetsIt());
  DeleteCriticalSection(&cs);
}

TEST(Events, ManualAndAutoReset) {
  struct Case {
    bool manualReset;
    bool initial;
    DWORD firstWait;
    DWORD secondWait;  // immediately after the first
  };
  const Case cases[] = {
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},   // manual: stays signalled
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},   // auto: a wait consumes it
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " initial " << c.initial);
    Handles handles;
    HANDLE e = handles.event(c.manualReset, c.initial);
    // A timeout of 0 only polls: it reports the state, and on success consumes an auto-reset
    // signal.
    EXPECT_EQ(WaitForSingleObject(e, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
    ASSERT_TRUE(SetEvent(e));
    // Must succeed in every row, whatever the two polls above left behind.
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_OBJECT_0);
    // Tells the two kinds apart: the wait just before used up the auto-reset signal but not the
    // manual one.
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    // Drops the signal before any wait has seen it, so both kinds time out next.
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  }
}

TEST(Events, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  Handles handles;
  HANDLE set[3] = {handles.event(false, false), handles.event(false, true),
                   handles.event(false, true)};
  // Entries 1 and 2 are both signalled. The first call takes only entry 1, the second finds entry
  // 2 still set, and the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
  // Repeats the timeout with a non-zero limit, so the call has to wait before it gives up.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 20), WAIT_TIMEOUT);

  // A manual-reset entry keeps winning while it stays signalled.
  HANDLE mixed[2] = {handles.event(true, true), handles.event(false, true)};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mixed[1], 0), WAIT_OBJECT_0) << "index 1 was never consumed";
}

TEST(Events, WaitAllNeedsEveryHandle) {
  Handles handles;
  HANDLE set[2] = {handles.event(false, true), handles.event(true, false)};
  // Only entry 0 is signalled, which is not enough for a wait on all.
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(set[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumes nothing";
  // The single wait above consumed this auto-reset signal, so it has to be set again.
  ASSERT_TRUE(SetEvent(set[0]));
  ASSERT_TRUE(SetEvent(set[1]));
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(set[0], 0), WAIT_TIMEOUT) << "auto-reset consumed";
  EXPECT_EQ(WaitForSingleObject(set[1], 0), WAIT_OBJECT_0) << "manual-reset kept";
  if (!velcvx::platform::os_test::runningUnderWine()) {  // Wine lets duplicates through
    HANDLE twice[2] = {set[1], set[1]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Events, SetFromAnotherThreadWakesAnInfiniteWait) {
  Handles handles;
  HANDLE wake = handles.event(false, false);
  HANDLE other = handles.event(true, false);
  // Starts as a failure code, so the final check cannot pass unless the waiter stored its result.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    // `other` is never signalled; putting it first makes the expected result index 1 and not the
    // default 0.
    HANDLE set[2] = {other, wake};
    result = WaitForMultipleObjects(2, set, FALSE, INFINITE);
  });
  // May run before the waiter has begun to wait. That loses nothing, since the event stays
  // signalled until a wait consumes it.
  ASSERT_TRUE(SetEvent(wake));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  Handles handles;
  HANDLE e = handles.event(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // Either thread may be the one released first, so the test counts releases and does not ask
    // which thread it was.
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++released;
    });
  }
  ASSERT_TRUE(SetEvent(e));
  // Waiting here keeps the two sets apart: setting an event that is already signalled adds
  // nothing, so back-to-back sets could release one thread only.
  ASSERT_TRUE(eventually([&] { return released.load() >= 1; }));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the signal went to one waiter";
  EXPECT_EQ(released.load(), 1);
  // Frees the remaining waiter; without it the joins below would never return.
  ASSERT_TRUE(SetEvent(e));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(Events, WaitArgumentsChecked) {
  HANDLE none[1] = {nullptr};
  EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The array has one element, so the count has to be refused before the entries are read.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, none, FALSE, 0), WAIT_FAILED);
#if !defined(_WIN32)  // this layer has no named events
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, WSTR("named")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
}

// Stays alive until the gate opens, then returns a value the test can recognise as its exit code.
DWORD WINAPI exitWithParameter(LPVOID parameter) {
  auto* gate = static_cast<HANDLE*>(parameter);
  WaitForSingleObject(gate[0], INFINITE);
  return 42;
}

TEST(Threads, HandleIsSignalledWhenTheThreadEnds) {
  Handles handles;
  // Keeps the thread running while the checks below look at it, so STILL_ACTIVE and the timeout do
  // not depend on scheduling.
  HANDLE gate[1] = {handles.event(true, false)};
  DWORD id = 0;
  HANDLE thread = handles.adopt(CreateThread(nullptr, 0, exitWithParameter, gate, 0, &id));
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(gate[0]));
  // `gate` lives on this stack and the thread reads it, so the test must not end before the thread
  // does.
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
}

DWORD WINAPI reportThreadId(LPVOID parameter) {
  *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
  return 0;
}

TEST(Threads, IdMatchesTheThreadsOwnView) {
  DWORD seen = 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, reportThreadId, &seen, 0, &id);
  ASSERT_NE(thread, nullptr);
  // `seen` is a plain variable written by the thread; it may be read only after this wait has
  // succeeded.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(seen, id);
  EXPECT_TRUE(CloseHandle(thread));
#if !defined(_WIN32)  // this layer has no suspended threads
  EXPECT_EQ(CreateThread(nullptr, 0, reportThreadId, &seen, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
}

TEST(Handles, BadHandlesFailCleanly) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Its address is non-null and points to real memory, yet was never handed out as a handle.
  int local = 0;
  struct Case {
    const char* what;
    HANDLE handle;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"pointer to data", &local},
  // Windows reuses the values of closed handles at once, and its
  // INVALID_HANDLE_VALUE is also the current process's pseudo-handle.
#if !defined(_WIN32)
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
      {"closed", closed},
      {"small integer", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234))},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call, so that the code checked afterwards comes from that call and not
    // from the one before.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(c.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEvent(c.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Starts non-zero to show that a failed WriteFile still sets the count to 0.
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(c.handle, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);
  }
}

// A guarantee of this layer's handle table: Windows reuses handle values.
#if !defined(_WIN32)
TEST(Handles, StaleHandleNeverReachesANewObject) {
  // Closed before the second event is created, so that its slot is free for reuse.
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(first));
  Handles handles;
  HANDLE second = handles.event(true, false);  // most likely the same slot
  EXPECT_FALSE(SetEvent(first));
  // Shows that the stale SetEvent did not signal the new event either.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  EXPECT_NE(first, second);
}
#endif

TEST(Handles, WrongKindIsInvalid) {
  Handles handles;
  HANDLE event = handles.event(true, true);
  // Both handles are open and valid here; only their kind is wrong for the calls below, which must
  // give the same error as a bad handle.
  HANDLE thread = handles.adopt(CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ResetEvent(thread));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WriteFile(event, "x", 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Checked while the other thread is still alive and between the two
// threads' writes: starting and joining a thread are system calls, which may
// set the last error themselves.
TEST(LastError, IsPerThread) {
  // Goes to 1 when the other thread has set its error, and to 2 when this thread has read its own.
  std::atomic<int> step{0};
  DWORD seenInOther = 1;
  // seenInOther starts at 1, so the ERROR_SUCCESS check fails if the thread never stores a value.
  std::thread t([&] {
    seenInOther = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    step = 1;
    // Holds the thread alive until this side has read its value.
    while (step.load() != 2) {
    }
  });
  SetLastError(ERROR_MORE_DATA);
  while (step.load() != 1) {
  }
  // Read after the other thread stored ERROR_ACCESS_DENIED; a last error shared between threads
  // could show that value here.
  const DWORD seenHere = GetLastError();
  step = 2;
  t.join();
  EXPECT_EQ(seenInOther, static_cast<DWORD>(ERROR_SUCCESS)) << "a new thread starts clean";
  EXPECT_EQ(seenHere, static_cast<DWORD>(ERROR_MORE_DATA));
}

}  // namespace
