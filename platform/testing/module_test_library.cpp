// A small shared object for the module-loading tests: two exports, a hidden
// function, and a finaliser that reports the unloading to the test.
//
// Plain C-style code on purpose: nothing here may make the dynamic linker
// keep the object loaded after its last reference is dropped.
#define VELCVX_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#define VELCVX_TEST_EXPORT_DATA __attribute__((visibility("default")))

namespace {
int* unloadCounter = nullptr;

__attribute__((destructor)) void onUnload() {
  if (unloadCounter != nullptr) ++*unloadCounter;
}
}  // namespace

VELCVX_TEST_EXPORT int velcvxModuleTestAnswer() { return 42; }

extern "C" {
VELCVX_TEST_EXPORT_DATA int velcvxModuleTestValue = 7;
}

// Asks the object to count its unloading in *counter.
VELCVX_TEST_EXPORT void velcvxModuleTestWatchUnload(int* counter) { unloadCounter = counter; }

extern "C" __attribute__((visibility("hidden"))) int velcvxModuleTestHidden() { return 1; }
