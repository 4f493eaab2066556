// A shared object for the module-loading tests that starts a thread through
// the layer (linked in statically, as the product's module links it).
#include "platform/win32_api.h"

#define VELCVX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int* unloadCounter = nullptr;

__attribute__((destructor)) void onUnload() {
  if (unloadCounter != nullptr) ++*unloadCounter;
}

DWORD WINAPI threadBody(LPVOID) { return 5; }
}  // namespace

// Runs one thread to its end and returns its exit code (5), or 0.
VELCVX_TEST_EXPORT int velcvxModuleTestRunThread() {
  HANDLE thread = CreateThread(nullptr, 0, threadBody, nullptr, 0, nullptr);
  if (thread == nullptr) return 0;
  DWORD code = 0;
  if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code)) code = 0;
  CloseHandle(thread);
  return static_cast<int>(code);
}

VELCVX_TEST_EXPORT void velcvxModuleTestWatchUnload(int* counter) { unloadCounter = counter; }
