/*
 * Puts counting front ends before the C library's allocator, mutex, file and sleep functions. They
 * report to seen(), which counts only while the calling thread is armed, and then forward: the
 * allocator through glibc's __libc_* entry points, the rest through a pointer that next() looks up
 * on first use. operator new and delete end in the malloc, aligned_alloc and free defined here, so
 * they are counted there, once. The armed flag belongs to a thread, but the counters and the first
 * name are shared by the process. A test resets, arms its thread, runs the code under test,
 * disarms and then reads the counts.
 */
#include "lv2/testing/realtime_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// glibc's own names for its allocator. Calling them avoids dlsym, which may itself allocate and so
// re-enter malloc before the real function is known.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace velcvx::lv2::testing {
namespace {

// One flag per thread, so a worker that allocates meanwhile is not counted. It and the atomics
// below are constant-initialised, so malloc can use them before static constructors have run.
thread_local bool armed = false;
std::atomic<long> allocations{0};
std::atomic<long> locks{0};
std::atomic<long> systemCalls{0};
std::atomic<const char*> first{nullptr};

// The exchange succeeds only while first is null, so open followed by malloc leaves "open" there
// while both counters go up. The names passed in are string literals, so the stored pointer stays
// valid. This must not allocate or lock, or it would call itself through the wrappers.
void seen(std::atomic<long>& counter, const char* name) noexcept {
  if (!armed) return;
  counter.fetch_add(1, std::memory_order_relaxed);
  const char* none = nullptr;
  first.compare_exchange_strong(none, name);
}

// RTLD_NEXT searches past this module for the following definition of the name; a plain lookup
// could find the wrapper itself and recurse.
template <class Fn>
Fn next(const char* name) noexcept {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void armRealtimeGuard() noexcept { armed = true; }
void disarmRealtimeGuard() noexcept { armed = false; }
long guardedAllocations() noexcept { return allocations.load(); }
long guardedLocks() noexcept { return locks.load(); }
long guardedSystemCalls() noexcept { return systemCalls.load(); }
const char* firstGuardedCall() noexcept { return first.load(); }
// Leaves the armed flags as they are. The four stores are separate, so call it while no thread is
// armed, or a call counted between them may be kept in part.
void resetRealtimeGuard() noexcept {
  allocations = 0;
  locks = 0;
  systemCalls = 0;
  first = nullptr;
}

}  // namespace velcvx::lv2::testing

using velcvx::lv2::testing::allocations;
using velcvx::lv2::testing::locks;
using velcvx::lv2::testing::next;
using velcvx::lv2::testing::seen;
using velcvx::lv2::testing::systemCalls;

extern "C" {

void* malloc(size_t size) {
  seen(allocations, "malloc");
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  seen(allocations, "calloc");
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  seen(allocations, "realloc");
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  // free(nullptr) releases nothing and is not counted, which also covers delete on a null pointer.
  if (pointer != nullptr) seen(allocations, "free");
  __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
  seen(allocations, "memalign");
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  seen(allocations, "aligned_alloc");
  // Goes straight to glibc, because passing through memalign above would count one request twice.
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  seen(allocations, "posix_memalign");
  void* p = __libc_memalign(alignment, size);
  // Failure is told by the return value, and *out is left as it was.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  seen(locks, "pthread_mutex_lock");
  static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  return real(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  // Counted before the attempt, so a trylock that finds the mutex busy counts as well.
  seen(locks, "pthread_mutex_trylock");
  static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  return real(mutex);
}

ssize_t read(int fd, void* buffer, size_t size) {
  seen(systemCalls, "read");
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  return real(fd, buffer, size);
}
ssize_t write(int fd, const void* buffer, size_t size) {
  seen(systemCalls, "write");
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buffer, size);
}
int open(const char* path, int flags, ...) {
  seen(systemCalls, "open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  seen(systemCalls, "openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
  seen(systemCalls, "fopen");
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}
// Code built for 64-bit file offsets may call this name instead of fopen, so it needs its own
// wrapper.
FILE* fopen64(const char* path, const char* mode) {
  seen(systemCalls, "fopen64");
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  return real(path, mode);
}
int nanosleep(const struct timespec* wanted, struct timespec* left) {
  seen(systemCalls, "nanosleep");
  static const auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  return real(wanted, left);
}
int usleep(useconds_t microseconds) {
  seen(systemCalls, "usleep");
  static const auto real = next<int (*)(useconds_t)>("usleep");
  return real(microseconds);
}

}  // extern "C"

// operator new and delete over the counted malloc and free.
void* operator new(std::size_t size) {
  // malloc(0) may return null without having failed, so a zero size asks for one byte and null
  // then means out of memory. firstGuardedCall() reports a plain new as "malloc".
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = aligned_alloc(static_cast<size_t>(alignment), size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
// glibc's free takes blocks from memalign as well as malloc, so the aligned forms need no release
// path of their own and ignore size and alignment.
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
