// Test-only: sees what the armed thread asks of the C library. Linking
// realtime_guard.cpp into an executable that exports its symbols
// (ENABLE_EXPORTS) replaces, for the whole process and every module it
// dlopens, malloc, calloc, realloc, free, memalign, posix_memalign,
// aligned_alloc and every operator new/delete (forwarded to glibc's
// __libc_* allocator), pthread_mutex_lock/trylock, and the open, read,
// write, fopen and sleep wrappers (forwarded through dlsym(RTLD_NEXT)).
// Calls from an armed thread are counted; others pass untouched. Cannot be
// combined with a sanitizer runtime, which interposes the same functions.
#pragma once

namespace velcvx::lv2::testing {

void armRealtimeGuard() noexcept;
void disarmRealtimeGuard() noexcept;

// Counts since the last reset, and the name of the first call seen.
long guardedAllocations() noexcept;  // allocations and releases
long guardedLocks() noexcept;
long guardedSystemCalls() noexcept;
const char* firstGuardedCall() noexcept;
void resetRealtimeGuard() noexcept;

}  // namespace velcvx::lv2::testing
