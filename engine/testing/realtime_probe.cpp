// The interposed entry points of the real-time probe (see realtime_probe.h).
// The declarations come from the C library's headers, so every definition
// below has exactly its declared signature and exception specification.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <stdio.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "engine/testing/realtime_probe.h"

extern "C" {
// The C library's own allocator under its internal names. The wrappers below call these directly
// rather than look the real functions up with dlsym, which may itself allocate and would then come
// back into the malloc defined here.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace velcvx::probe {
namespace {

// One flag per thread, so that calls other threads make during a measurement pass through without
// being recorded. Constant initialisation matters: malloc reads the flag in calls made before any
// constructor has run.
constinit thread_local bool armed = false;
// Lets a different thread learn which thread is armed, since it cannot read that thread's flag.
// There is room for one thread: a second arm() elsewhere replaces the token.
std::atomic<const void*> armedToken{nullptr};  // &armed of the armed thread

// Counts every event, also those that no longer fit in the array, so total() minus kept() is the
// number dropped.
std::atomic<int> totalEvents{0};
// A fixed array, because a container that grew would allocate inside the malloc wrapper and call
// back into record().
Event events[kMaxEvents];

// Appends one event if the calling thread is armed. It takes no lock, allocates nothing and makes
// no call that is interposed here, so each wrapper may call it without recursing.
void record(Kind kind, const char* name, const void* object = nullptr, int fd = -1,
            size_t bytes = 0) noexcept {
  // Comes first so that an unarmed thread pays for one thread-local read and leaves the counter
  // alone.
  if (!armed) return;
  // The increment claims an index that no other caller can get: with 3 events logged, this one
  // takes index 3 and the count becomes 4. Relaxed order is enough for a unique claim, but it does
  // not publish the entry's contents to another thread.
  const int index = totalEvents.fetch_add(1, std::memory_order_relaxed);
  // Once the array is full the new event is dropped and the count still rises, so the log holds
  // the first events of a run, not the last.
  if (index < kMaxEvents) events[index] = Event{kind, name, object, fd, bytes};
}

// The next definition of `name` after this executable's, looked up once.
// The lookup happens before main (see resolveAll) or, for a call made before
// that, on first use while nothing is armed.
template <typename Fn>
Fn next(std::atomic<void*>& slot, const char* name) noexcept {
  // Two threads that both find the slot empty look up the same name and store the same address, so
  // the race needs no lock.
  void* address = slot.load(std::memory_order_acquire);
  if (address == nullptr) {
    // RTLD_NEXT starts searching after the object that holds this code. A default search would
    // find the wrapper itself, which would then call itself without end.
    address = dlsym(RTLD_NEXT, name);
    slot.store(address, std::memory_order_release);
  }
  // dlsym returns an object pointer. Copying its bytes into a function pointer avoids a cast
  // between the two kinds, and the assertion makes sure that they have the same size.
  Fn fn;
  static_assert(sizeof(fn) == sizeof(address));
  std::memcpy(&fn, &address, sizeof(fn));
  return fn;
}

}  // namespace

// Starts recording on the calling thread. The flag is set before the token is published, so a
// thread that sees the token can take it that the flag is already up. Earlier events stay in the
// log: reset() is a separate call.
void arm() noexcept {
  armed = true;
  armedToken.store(&armed);
}
// Undoes arm() in the reverse order, withdrawing the token while the flag is still set. It must
// run on the thread that was armed, because it clears the caller's own flag.
void disarm() noexcept {
  armedToken.store(nullptr);
  armed = false;
}
// The address of a thread-local differs between living threads, so it serves as an identity that
// costs no system call. Compare it with armedThread() to ask whether the caller is the armed
// thread.
const void* thisThread() noexcept { return &armed; }
// Null while no thread is armed.
const void* armedThread() noexcept { return armedToken.load(); }

// Logs a system call by number, with one argument. Unlike record() it does not look at the armed
// flag, so it can run on a thread that is not armed, and the caller has to decide whether the
// event belongs in the log.
void recordKernelCall(long number, uint64_t argument) noexcept {
  // Claims from the same counter as record(), which puts both sorts of event in one sequence.
  const int index = totalEvents.fetch_add(1, std::memory_order_relaxed);
  if (index < kMaxEvents) {
    events[index] = Event{Kind::kernelCall, "system call", nullptr, -1, 0, number, argument};
  }
}
// Sets back the count and leaves the old entries in the array until new ones overwrite them. What
// lies at or beyond kept() is therefore stale.
void reset() noexcept { totalEvents.store(0, std::memory_order_relaxed); }
// Can exceed kMaxEvents; use kept() as the bound when reading entries.
int total() noexcept { return totalEvents.load(std::memory_order_relaxed); }
// Were kMaxEvents 100, then after 130 events total() would be 130 and kept() 100, with 30 dropped.
int kept() noexcept { return total() < kMaxEvents ? total() : kMaxEvents; }
// The index is not checked: it must be at least 0 and below kept(). The reference is to the live
// array, so an event logged after a reset() can change what it shows.
const Event& event(int index) noexcept { return events[index]; }

// Looks through the stored entries, so events dropped after the array filled are missing from the
// result. Compare total() with kept() before relying on a count of zero.
int count(Kind kind) noexcept {
  int n = 0;
  for (int i = 0; i < kept(); ++i) {
    if (events[i].kind == kind) ++n;
  }
  return n;
}

}  // namespace velcvx::probe

using velcvx::probe::Kind;
using velcvx::probe::record;

// A forwarding slot and the real function for one interposed name.
// (The slot is constant-initialised: no guard, so no lock, on first use.)
#define VELCVX_NEXT(name)                                                    \
  ([]() noexcept {                                                           \
    constinit static std::atomic<void*> slot{nullptr};                       \
    return velcvx::probe::next<decltype(&::name)>(slot, #name);       \
  }())

// The same for an entry point no header declares here (the fortified
// forms, the C++ runtime's mangled names), with its type given.
#define VELCVX_NEXT_AS(type, symbol)                                         \
  ([]() noexcept {                                                           \
    constinit static std::atomic<void*> slot{nullptr};                       \
    return velcvx::probe::next<type>(slot, symbol);                          \
  }())

namespace {

// Resolves the forwarding slots of the functions used while armed before
// main, so that no lookup runs on an armed thread.
__attribute__((constructor(101))) void resolveAll() {
  // These calls reach the wrappers defined further down, and each wrapper fills its own slot as it
  // forwards. Nothing is armed yet, so none of them is logged. The mutex is local and uncontended,
  // so the lock cannot block.
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&m);
  pthread_mutex_unlock(&m);
  // The mutex is free at this point, so the attempt succeeds and has to be paired with an unlock.
  if (pthread_mutex_trylock(&m) == 0) pthread_mutex_unlock(&m);
  // The I/O wrappers resolve on a file descriptor that does not exist.
  char byte = 0;
  (void)!write(-1, &byte, 0);
  (void)!read(-1, &byte, 0);
  (void)!pwrite(-1, &byte, 0, 0);
  (void)!pread(-1, &byte, 0, 0);
  (void)!lseek(-1, 0, SEEK_SET);
  (void)!fcntl(-1, F_GETFD);
  (void)!ioctl(-1, 0);
  (void)!close(-1);
  (void)!sched_yield();
}

// Throwing operator new: the allocation, or std::bad_alloc.
void* newOrThrow(size_t size, size_t alignment) {
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which would be taken for a failure below.
  if (size == 0) size = 1;
  // The plain forms pass alignment 0 and land in the malloc branch, as does any alignment malloc
  // already guarantees. On x86-64, where that is 16, a request for 16 goes to malloc and one for
  // 64 to memalign.
  void* p = alignment <= alignof(std::max_align_t) ? __libc_malloc(size)
                                                   : __libc_memalign(alignment, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The allocator.
extern "C" {

// The event is logged before the allocation, so a request that fails is in the log too.
void* malloc(size_t size) noexcept {
  record(Kind::allocation, "malloc", nullptr, -1, size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  record(Kind::allocation, "calloc", nullptr, -1, size);
  return __libc_calloc(count, size);
}

// Logged as one allocation whatever the call does: grow in place, move the block or, with a null
// pointer, act as malloc.
void* realloc(void* pointer, size_t size) noexcept {
  record(Kind::allocation, "realloc", nullptr, -1, size);
  return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
  record(Kind::allocation, "reallocarray", nullptr, -1, size);
  size_t bytes = 0;
  // Without this check a product that wraps would ask for far too little: 2^33 elements of 2^33
  // bytes come to 0 in 64 bits. On overflow the caller's block is left as it was.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, bytes);
}

// Freeing null does nothing and is common in cleanup code, so it is not logged as a release. The
// call is still forwarded.
void free(void* pointer) noexcept {
  if (pointer != nullptr) record(Kind::release, "free");
  __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) noexcept {
  record(Kind::allocation, "memalign", nullptr, -1, size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  record(Kind::allocation, "aligned_alloc", nullptr, -1, size);
  return __libc_memalign(alignment, size);
}

// Reports failure through its return value, and writes the caller's pointer only on success.
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  record(Kind::allocation, "posix_memalign", nullptr, -1, size);
  // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, while 48 & 47
  // is 32 and is refused. On a 64-bit system 4 is refused as smaller than a pointer.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  record(Kind::allocation, "valloc", nullptr, -1, size);
  // valloc is memalign with the page size as the alignment; the size itself is not rounded, unlike
  // in pvalloc.
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) noexcept {
  record(Kind::allocation, "pvalloc", nullptr, -1, size);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages. With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 = 2 pages,
  // or 8192 bytes, while exactly 4096 stays one page.
  return __libc_memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

// The C++ runtime's allocation functions.
void* operator new(size_t size) {
  // Logs under the operator's own name and then goes straight to the C library's allocator, so one
  // new expression gives one event and not a second one for malloc.
  record(Kind::allocation, "operator new", nullptr, -1, size);
  return newOrThrow(size, 0);
}
void* operator new[](size_t size) {
  record(Kind::allocation, "operator new[]", nullptr, -1, size);
  return newOrThrow(size, 0);
}
// The over-aligned forms share the name "operator new" with the plain ones; the log does not hold
// the alignment.
void* operator new(size_t size, std::align_val_t alignment) {
  record(Kind::allocation, "operator new", nullptr, -1, size);
  return newOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  record(Kind::allocation, "operator new[]", nullptr, -1, size);
  return newOrThrow(size, static_cast<size_t>(alignment));
}
// The nothrow forms skip newOrThrow() and hand a failed allocation back as null. A size of zero is
// still raised to 1, so that null keeps meaning failure.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  record(Kind::allocation, "operator new", nullptr, -1, size);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  record(Kind::allocation, "operator new[]", nullptr, -1, size);
  return __libc_malloc(size == 0 ? 1 : size);
}
// Goes to memalign whatever the alignment, without the shortcut through malloc that newOrThrow()
// takes.
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  record(Kind::allocation, "operator new", nullptr, -1, size);
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  record(Kind::allocation, "operator new[]", nullptr, -1, size);
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}

namespace {
// The shared body of every operator delete below. Sizes and alignments can be ignored, because
// __libc_free takes just the pointer, for blocks from malloc and memalign alike. Null returns
// before the log, as with free().
void deleteObject(void* pointer) noexcept {
  if (pointer == nullptr) return;
  record(Kind::release, "operator delete");
  __libc_free(pointer);
}
}  // namespace

// Each form is replaced, not just the basic one, so that memory from the operators above goes back
// to the allocator it came from and one delete gives one event.
void operator delete(void* p) noexcept { deleteObject(p); }
void operator delete[](void* p) noexcept { deleteObject(p); }
void operator delete(void* p, size_t) noexcept { deleteObject(p); }
void operator delete[](void* p, size_t) noexcept { deleteObject(p); }
void operator delete(void* p, std::align_val_t) noexcept { deleteObject(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deleteObject(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { deleteObject(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { deleteObject(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deleteObject(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteObject(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteObject(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteObject(p); }

extern "C" {

// Mutexes: every acquisition and release, with the mutex.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  // Logged before the call, so the event is already there if the lock blocks. The mutex address
  // lets a reader match this event with its unlock.
  record(Kind::mutexLock, "pthread_mutex_lock", mutex);
  return VELCVX_NEXT(pthread_mutex_lock)(mutex);
}

// Here the order is reversed: an attempt that fails acquires nothing, and logging it would leave a
// lock event with no unlock to match.
int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  const int result = VELCVX_NEXT(pthread_mutex_trylock)(mutex);
  if (result == 0) record(Kind::mutexLock, "pthread_mutex_trylock", mutex);
  return result;
}

// Logged before the outcome is known, so an attempt that times out also leaves a lock event.
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) noexcept {
  record(Kind::mutexLock, "pthread_mutex_timedlock", mutex);
  return VELCVX_NEXT(pthread_mutex_timedlock)(mutex, until);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
  record(Kind::mutexUnlock, "pthread_mutex_unlock", mutex);
  return VELCVX_NEXT(pthread_mutex_unlock)(mutex);
}

// The other blocking primitives.
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  // The event carries the condition variable and not the mutex. These waits are not noexcept
  // because they are cancellation points: cancelling a thread in the C library unwinds its stack,
  // and a noexcept frame would end the process.
  record(Kind::otherSync, "pthread_cond_wait", cond);
  return VELCVX_NEXT(pthread_cond_wait)(cond, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  record(Kind::otherSync, "pthread_cond_timedwait", cond);
  return VELCVX_NEXT(pthread_cond_timedwait)(cond, mutex, until);
}
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  record(Kind::otherSync, "pthread_cond_clockwait", cond);
  return VELCVX_NEXT(pthread_cond_clockwait)(cond, mutex, clock, until);
}
int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  record(Kind::otherSync, "pthread_cond_signal", cond);
  return VELCVX_NEXT(pthread_cond_signal)(cond);
}
int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
  record(Kind::otherSync, "pthread_cond_broadcast", cond);
  return VELCVX_NEXT(pthread_cond_broadcast)(cond);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  record(Kind::otherSync, "pthread_rwlock_rdlock", lock);
  return VELCVX_NEXT(pthread_rwlock_rdlock)(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  record(Kind::otherSync, "pthread_rwlock_wrlock", lock);
  return VELCVX_NEXT(pthread_rwlock_wrlock)(lock);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) noexcept {
  // The try forms of this group are logged before the call and whatever they return, unlike
  // pthread_mutex_trylock. An otherSync event therefore says that the call was made, not that the
  // lock was gained.
  record(Kind::otherSync, "pthread_rwlock_tryrdlock", lock);
  return VELCVX_NEXT(pthread_rwlock_tryrdlock)(lock);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) noexcept {
  record(Kind::otherSync, "pthread_rwlock_trywrlock", lock);
  return VELCVX_NEXT(pthread_rwlock_trywrlock)(lock);
}
int pthread_rwlock_unlock(pthread_rwlock_t* lock) noexcept {
  record(Kind::otherSync, "pthread_rwlock_unlock", lock);
  return VELCVX_NEXT(pthread_rwlock_unlock)(lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) noexcept {
  // The spin lock type is a volatile int, and record() takes a pointer to const void, so the cast
  // has to drop the volatile. The lock is not accessed through that pointer.
  record(Kind::otherSync, "pthread_spin_lock", const_cast<int*>(lock));
  return VELCVX_NEXT(pthread_spin_lock)(lock);
}
int pthread_spin_trylock(pthread_spinlock_t* lock) noexcept {
  record(Kind::otherSync, "pthread_spin_trylock", const_cast<int*>(lock));
  return VELCVX_NEXT(pthread_spin_trylock)(lock);
}
int sem_wait(sem_t* semaphore) {
  record(Kind::otherSync, "sem_wait", semaphore);
  return VELCVX_NEXT(sem_wait)(semaphore);
}
int sem_timedwait(sem_t* semaphore, const struct timespec* until) {
  record(Kind::otherSync, "sem_timedwait", semaphore);
  return VELCVX_NEXT(sem_timedwait)(semaphore, until);
}
int sem_trywait(sem_t* semaphore) noexcept {
  // An attempt on a semaphore that stands at zero is logged as well.
  record(Kind::otherSync, "sem_trywait", semaphore);
  return VELCVX_NEXT(sem_trywait)(semaphore);
}
int sem_post(sem_t* semaphore) noexcept {
  record(Kind::otherSync, "sem_post", semaphore);
  return VELCVX_NEXT(sem_post)(semaphore);
}

// System calls.
ssize_t read(int fd, void* buffer, size_t bytes) {
  // The size logged is the one asked for, as the event precedes the call; a short or failed read
  // looks the same in the log. The real function's result is returned directly, with nothing run
  // after it that could disturb errno.
  record(Kind::systemCall, "read", nullptr, fd, bytes);
  return VELCVX_NEXT(read)(fd, buffer, bytes);
}
// The form that fortified callers reach instead of read. It is logged under the plain name, so a
// reader of the log need not know how the caller was built.
ssize_t __read_chk(int fd, void* buffer, size_t bytes, size_t) {
  record(Kind::systemCall, "read", nullptr, fd, bytes);
  return VELCVX_NEXT(read)(fd, buffer, bytes);
}
ssize_t write(int fd, const void* buffer, size_t bytes) {
  record(Kind::systemCall, "write", nullptr, fd, bytes);
  return VELCVX_NEXT(write)(fd, buffer, bytes);
}
ssize_t pread(int fd, void* buffer, size_t bytes, off_t offset) {
  record(Kind::systemCall, "pread", nullptr, fd, bytes);
  return VELCVX_NEXT(pread)(fd, buffer, bytes, offset);
}
ssize_t pread64(int fd, void* buffer, size_t bytes, off64_t offset) {
  record(Kind::systemCall, "pread64", nullptr, fd, bytes);
  return VELCVX_NEXT(pread64)(fd, buffer, bytes, offset);
}
ssize_t pwrite(int fd, const void* buffer, size_t bytes, off_t offset) {
  record(Kind::systemCall, "pwrite", nullptr, fd, bytes);
  return VELCVX_NEXT(pwrite)(fd, buffer, bytes, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t bytes, off64_t offset) {
  record(Kind::systemCall, "pwrite64", nullptr, fd, bytes);
  return VELCVX_NEXT(pwrite64)(fd, buffer, bytes, offset);
}
ssize_t readv(int fd, const struct iovec* parts, int count) {
  // The byte count stays at 0 here and in writev, because the total is spread over the parts and
  // is not added up.
  record(Kind::systemCall, "readv", nullptr, fd);
  return VELCVX_NEXT(readv)(fd, parts, count);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  record(Kind::systemCall, "writev", nullptr, fd);
  return VELCVX_NEXT(writev)(fd, parts, count);
}

namespace {
// The mode argument of open and openat is there only with these flags.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }
}  // namespace

int open(const char* path, int flags, ...) {
  // There is no descriptor before the call, so the event holds the name alone, and the path is not
  // kept.
  record(Kind::systemCall, "open");
  mode_t mode = 0;
  // Reading a variadic argument that the caller did not pass is undefined, so the flags decide.
  // O_TMPFILE contains the bits of O_DIRECTORY, which is why takesMode() compares the whole mask:
  // a plain O_DIRECTORY open must not count.
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  // Mode is passed on in either case; it is 0 when the flags call for none, and the real function
  // ignores it then.
  return VELCVX_NEXT(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  record(Kind::systemCall, "open64");
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  return VELCVX_NEXT(open64)(path, flags, mode);
}
int openat(int directory, const char* path, int flags, ...) {
  // The descriptor logged is the directory the path is relative to, not the file being opened. It
  // may be AT_FDCWD, which is negative.
  record(Kind::systemCall, "openat", nullptr, directory);
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  return VELCVX_NEXT(openat)(directory, path, flags, mode);
}
int openat64(int directory, const char* path, int flags, ...) {
  record(Kind::systemCall, "openat64", nullptr, directory);
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  return VELCVX_NEXT(openat64)(directory, path, flags, mode);
}
// The fortified form for calls with two arguments. It receives no mode, so it forwards none.
int __open_2(const char* path, int flags) {
  record(Kind::systemCall, "open");
  return VELCVX_NEXT(open)(path, flags);
}
int __open64_2(const char* path, int flags) {
  record(Kind::systemCall, "open64");
  return VELCVX_NEXT(open64)(path, flags);
}
int __openat_2(int directory, const char* path, int flags) {
  record(Kind::systemCall, "openat", nullptr, directory);
  return VELCVX_NEXT(openat)(directory, path, flags);
}
int close(int fd) {
  // After this event the system may hand out the same number again, so equal descriptors on either
  // side of a close in the log need not mean the same file.
  record(Kind::systemCall, "close", nullptr, fd);
  return VELCVX_NEXT(close)(fd);
}
off_t lseek(int fd, off_t offset, int whence) noexcept {
  record(Kind::systemCall, "lseek", nullptr, fd);
  return VELCVX_NEXT(lseek)(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  record(Kind::systemCall, "lseek64", nullptr, fd);
  return VELCVX_NEXT(lseek64)(fd, offset, whence);
}
int fsync(int fd) {
  record(Kind::systemCall, "fsync", nullptr, fd);
  return VELCVX_NEXT(fsync)(fd);
}
int fdatasync(int fd) {
  record(Kind::systemCall, "fdatasync", nullptr, fd);
  return VELCVX_NEXT(fdatasync)(fd);
}
int ftruncate(int fd, off_t length) noexcept {
  record(Kind::systemCall, "ftruncate", nullptr, fd);
  return VELCVX_NEXT(ftruncate)(fd, length);
}
int fcntl(int fd, int command, ...) {
  record(Kind::systemCall, "fcntl", nullptr, fd);
  va_list args;
  va_start(args, command);
  // Depending on the command the argument is an int, a pointer or absent. It is taken as a
  // pointer, the widest of these, and handed on for the real function to interpret.
  void* argument = va_arg(args, void*);
  va_end(args);
  return VELCVX_NEXT(fcntl)(fd, command, argument);
}
int ioctl(int fd, unsigned long request, ...) noexcept {
  record(Kind::systemCall, "ioctl", nullptr, fd);
  va_list args;
  va_start(args, request);
  // Handled as in fcntl: what the argument means depends on the request, so it is passed through
  // without being interpreted.
  void* argument = va_arg(args, void*);
  va_end(args);
  return VELCVX_NEXT(ioctl)(fd, request, argument);
}
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  // Here the byte count is the length of the mapping. For an anonymous mapping the descriptor is
  // usually -1, which is also what record() stores when there is none.
  record(Kind::systemCall, "mmap", nullptr, fd, length);
  return VELCVX_NEXT(mmap)(address, length, protection, flags, fd, offset);
}
void* mmap64(void* address, size_t length, int protection, int flags, int fd,
             off64_t offset) noexcept {
  record(Kind::systemCall, "mmap64", nullptr, fd, length);
  return VELCVX_NEXT(mmap64)(address, length, protection, flags, fd, offset);
}
int munmap(void* address, size_t length) noexcept {
  record(Kind::systemCall, "munmap", nullptr, -1, length);
  return VELCVX_NEXT(munmap)(address, length);
}
void* mremap(void* address, size_t oldLength, size_t newLength, int flags, ...) noexcept {
  // Logs the new length, not the difference: growing a mapping from 4096 to 8192 bytes is logged
  // as 8192.
  record(Kind::systemCall, "mremap", nullptr, -1, newLength);
  va_list args;
  va_start(args, flags);
  // The fifth argument is read only when MREMAP_FIXED asks for a given address; otherwise null is
  // passed on.
  void* newAddress = (flags & MREMAP_FIXED) != 0 ? va_arg(args, void*) : nullptr;
  va_end(args);
  return VELCVX_NEXT(mremap)(address, oldLength, newLength, flags, newAddress);
}
int mprotect(void* address, size_t length, int protection) noexcept {
  record(Kind::systemCall, "mprotect", nullptr, -1, length);
  return VELCVX_NEXT(mprotect)(address, length, protection);
}
int madvise(void* address, size_t length, int advice) noexcept {
  record(Kind::systemCall, "madvise", nullptr, -1, length);
  return VELCVX_NEXT(madvise)(address, length, advice);
}
int brk(void* end) noexcept {
  record(Kind::systemCall, "brk");
  return VELCVX_NEXT(brk)(end);
}
void* sbrk(intptr_t increment) noexcept {
  // sbrk(0), which only asks where the heap ends, is logged like a call that moves it.
  record(Kind::systemCall, "sbrk");
  return VELCVX_NEXT(sbrk)(increment);
}
long syscall(long number, ...) noexcept {
  // In this event the byte field holds the system call's number, not a size. It differs from a
  // kernelCall event, which has a field of its own for the number.
  record(Kind::systemCall, "syscall", nullptr, -1, static_cast<size_t>(number));
  va_list args;
  va_start(args, number);
  long a[6];
  // Linux system calls take at most six arguments, and the wrapper cannot tell how many this one
  // has. It hands on six, and the kernel looks at those the number calls for.
  for (long& value : a) value = va_arg(args, long);
  va_end(args);
  return VELCVX_NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
int nanosleep(const struct timespec* duration, struct timespec* left) {
  // The sleeping calls are logged before they block and without their duration, so a sleep of zero
  // looks like a long one.
  record(Kind::systemCall, "nanosleep");
  return VELCVX_NEXT(nanosleep)(duration, left);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration,
                    struct timespec* left) {
  record(Kind::systemCall, "clock_nanosleep");
  return VELCVX_NEXT(clock_nanosleep)(clock, flags, duration, left);
}
int usleep(useconds_t microseconds) {
  record(Kind::systemCall, "usleep");
  return VELCVX_NEXT(usleep)(microseconds);
}
unsigned int sleep(unsigned int seconds) {
  record(Kind::systemCall, "sleep");
  return VELCVX_NEXT(sleep)(seconds);
}
int sched_yield() noexcept {
  record(Kind::systemCall, "sched_yield");
  return VELCVX_NEXT(sched_yield)();
}
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  // A poll with a timeout of 0 returns at once and is logged all the same: the event stands for
  // the call, not for time spent waiting. The same holds for the select and epoll families below.
  record(Kind::systemCall, "poll");
  return VELCVX_NEXT(poll)(fds, count, timeout);
}
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
          const sigset_t* mask) {
  record(Kind::systemCall, "ppoll");
  return VELCVX_NEXT(ppoll)(fds, count, timeout, mask);
}
int select(int count, fd_set* readable, fd_set* writable, fd_set* failed,
           struct timeval* timeout) {
  record(Kind::systemCall, "select");
  return VELCVX_NEXT(select)(count, readable, writable, failed, timeout);
}
int pselect(int count, fd_set* readable, fd_set* writable, fd_set* failed,
            const struct timespec* timeout, const sigset_t* mask) {
  record(Kind::systemCall, "pselect");
  return VELCVX_NEXT(pselect)(count, readable, writable, failed, timeout, mask);
}
int epoll_wait(int epoll, struct epoll_event* events, int count, int timeout) {
  // The descriptor is that of the epoll instance, not of a file that became ready.
  record(Kind::systemCall, "epoll_wait", nullptr, epoll);
  return VELCVX_NEXT(epoll_wait)(epoll, events, count, timeout);
}
int epoll_pwait(int epoll, struct epoll_event* events, int count, int timeout,
                const sigset_t* mask) {
  record(Kind::systemCall, "epoll_pwait", nullptr, epoll);
  return VELCVX_NEXT(epoll_pwait)(epoll, events, count, timeout, mask);
}

}  // extern "C"

// Streams: stdio, iostreams and the system log, recorded at the call (a
// buffered stream reaches the kernel only when its buffer fills). Each is
// looked up on its first use; on an armed thread that call is a fault
// already, whatever the lookup does besides.
extern "C" {

// With _FORTIFY_SOURCE undefined above, the headers leave these names undeclared. A module
// compiled with fortification calls them in place of printf and the like, so without wrappers its
// output would go unlogged.
int __printf_chk(int flag, const char* format, ...);
int __fprintf_chk(FILE* stream, int flag, const char* format, ...);
int __vprintf_chk(int flag, const char* format, va_list args);
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);
void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list args);

int printf(const char* format, ...) {
  record(Kind::stdioCall, "printf");
  va_list args;
  va_start(args, format);
  // Variadic arguments cannot be handed on as they are, so the call goes to the va_list form. It
  // is reached through its slot, past the vprintf wrapper below, so one printf gives one event.
  const int n = VELCVX_NEXT(vprintf)(format, args);
  va_end(args);
  return n;
}
int fprintf(FILE* stream, const char* format, ...) {
  record(Kind::stdioCall, "fprintf");
  va_list args;
  va_start(args, format);
  const int n = VELCVX_NEXT(vfprintf)(stream, format, args);
  va_end(args);
  return n;
}
int vprintf(const char* format, va_list args) {
  record(Kind::stdioCall, "vprintf");
  return VELCVX_NEXT(vprintf)(format, args);
}
int vfprintf(FILE* stream, const char* format, va_list args) {
  record(Kind::stdioCall, "vfprintf");
  return VELCVX_NEXT(vfprintf)(stream, format, args);
}
int __printf_chk(int flag, const char* format, ...) {
  record(Kind::stdioCall, "printf");
  va_list args;
  va_start(args, format);
  // Forwards to the checked va_list form with the caller's flag, so the C library's own format
  // checks still apply. Each use of the macro has a slot of its own, so this one is not shared
  // with __vprintf_chk below.
  const int n = VELCVX_NEXT_AS(int (*)(int, const char*, va_list), "__vprintf_chk")(flag, format, args);
  va_end(args);
  return n;
}
int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  record(Kind::stdioCall, "fprintf");
  va_list args;
  va_start(args, format);
  const int n =
      VELCVX_NEXT_AS(int (*)(FILE*, int, const char*, va_list), "__vfprintf_chk")(stream, flag, format, args);
  va_end(args);
  return n;
}
int __vprintf_chk(int flag, const char* format, va_list args) {
  record(Kind::stdioCall, "vprintf");
  return VELCVX_NEXT_AS(int (*)(int, const char*, va_list), "__vprintf_chk")(flag, format, args);
}
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
  record(Kind::stdioCall, "vfprintf");
  return VELCVX_NEXT_AS(int (*)(FILE*, int, const char*, va_list), "__vfprintf_chk")(stream, flag, format, args);
}
int puts(const char* text) {
  record(Kind::stdioCall, "puts");
  return VELCVX_NEXT(puts)(text);
}
int fputs(const char* text, FILE* stream) {
  record(Kind::stdioCall, "fputs");
  return VELCVX_NEXT(fputs)(text, stream);
}
int fputs_unlocked(const char* text, FILE* stream) {
  // The unlocked forms skip the stream's lock but still do stream output, and they are separate
  // symbols, so wrapping fputs alone would miss them.
  record(Kind::stdioCall, "fputs_unlocked");
  return VELCVX_NEXT(fputs_unlocked)(text, stream);
}
int fputc(int c, FILE* stream) {
  record(Kind::stdioCall, "fputc");
  return VELCVX_NEXT(fputc)(c, stream);
}
int putc(int c, FILE* stream) {
  record(Kind::stdioCall, "putc");
  return VELCVX_NEXT(putc)(c, stream);
}
// Another exported symbol for putc, which already compiled code may refer to. It is logged and
// forwarded under the usual name.
int _IO_putc(int c, FILE* stream) {
  record(Kind::stdioCall, "putc");
  return VELCVX_NEXT(putc)(c, stream);
}
int putchar(int c) {
  record(Kind::stdioCall, "putchar");
  return VELCVX_NEXT(putchar)(c);
}
int fputc_unlocked(int c, FILE* stream) {
  record(Kind::stdioCall, "fputc_unlocked");
  return VELCVX_NEXT(fputc_unlocked)(c, stream);
}
int putc_unlocked(int c, FILE* stream) {
  record(Kind::stdioCall, "putc_unlocked");
  return VELCVX_NEXT(putc_unlocked)(c, stream);
}
int putchar_unlocked(int c) {
  record(Kind::stdioCall, "putchar_unlocked");
  return VELCVX_NEXT(putchar_unlocked)(c);
}
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  // The bytes asked for: 256 items of 4 bytes are logged as 1024, however many are written in the
  // end.
  record(Kind::stdioCall, "fwrite", nullptr, -1, size * count);
  return VELCVX_NEXT(fwrite)(data, size, count, stream);
}
size_t fwrite_unlocked(const void* data, size_t size, size_t count, FILE* stream) {
  record(Kind::stdioCall, "fwrite_unlocked", nullptr, -1, size * count);
  return VELCVX_NEXT(fwrite_unlocked)(data, size, count, stream);
}
void perror(const char* text) {
  record(Kind::stdioCall, "perror");
  VELCVX_NEXT(perror)(text);
}
int fflush(FILE* stream) {
  // Logged even if the buffer is empty and nothing reaches the kernel. A null stream, which means
  // all open output streams, is passed on like any other.
  record(Kind::stdioCall, "fflush");
  return VELCVX_NEXT(fflush)(stream);
}
int fflush_unlocked(FILE* stream) {
  record(Kind::stdioCall, "fflush_unlocked");
  return VELCVX_NEXT(fflush_unlocked)(stream);
}
FILE* fopen(const char* path, const char* mode) {
  record(Kind::stdioCall, "fopen");
  return VELCVX_NEXT(fopen)(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  record(Kind::stdioCall, "fopen64");
  return VELCVX_NEXT(fopen64)(path, mode);
}
FILE* fdopen(int fd, const char* mode) noexcept {
  // The descriptor exists already, so unlike fopen this event can name it.
  record(Kind::stdioCall, "fdopen", nullptr, fd);
  return VELCVX_NEXT(fdopen)(fd, mode);
}
FILE* freopen(const char* path, const char* mode, FILE* stream) {
  record(Kind::stdioCall, "freopen");
  return VELCVX_NEXT(freopen)(path, mode, stream);
}
int fclose(FILE* stream) {
  // Closing also writes out what is still buffered, so this call can reach the kernel even when
  // the earlier writes to the stream did not.
  record(Kind::stdioCall, "fclose");
  return VELCVX_NEXT(fclose)(stream);
}
size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  // As with fwrite, this is the amount requested; reaching the end of the file early does not show
  // in the log.
  record(Kind::stdioCall, "fread", nullptr, -1, size * count);
  return VELCVX_NEXT(fread)(data, size, count, stream);
}
char* fgets(char* text, int size, FILE* stream) {
  record(Kind::stdioCall, "fgets");
  return VELCVX_NEXT(fgets)(text, size, stream);
}
int fgetc(FILE* stream) {
  record(Kind::stdioCall, "fgetc");
  return VELCVX_NEXT(fgetc)(stream);
}
int getc(FILE* stream) {
  record(Kind::stdioCall, "getc");
  return VELCVX_NEXT(getc)(stream);
}
void openlog(const char* ident, int option, int facility) {
  record(Kind::stdioCall, "openlog");
  // The identity string must go through as the same pointer, because the C library keeps the
  // pointer and not a copy of the text.
  VELCVX_NEXT(openlog)(ident, option, facility);
}
void syslog(int priority, const char* format, ...) {
  record(Kind::stdioCall, "syslog");
  va_list args;
  va_start(args, format);
  // As in printf, the variadic call is forwarded to the va_list form, past the wrapper for
  // vsyslog.
  VELCVX_NEXT(vsyslog)(priority, format, args);
  va_end(args);
}
void vsyslog(int priority, const char* format, va_list args) {
  record(Kind::stdioCall, "vsyslog");
  VELCVX_NEXT(vsyslog)(priority, format, args);
}
void __syslog_chk(int priority, int flag, const char* format, ...) {
  record(Kind::stdioCall, "syslog");
  va_list args;
  va_start(args, format);
  // The order of arguments differs from the checked stdio forms: here the priority comes before
  // the flag.
  VELCVX_NEXT_AS(void (*)(int, int, const char*, va_list), "__vsyslog_chk")(priority, flag, format, args);
  va_end(args);
}
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  record(Kind::stdioCall, "vsyslog");
  VELCVX_NEXT_AS(void (*)(int, int, const char*, va_list), "__vsyslog_chk")(priority, flag, format, args);
}

// The iostream sentries: every operator<<, write and put of an ostream and
// every extraction of an istream constructs one (the library's own
// instantiations for char and wchar_t, which it calls through its exports).
// Both constructor symbols of each are defined: the complete-object (C1) and
// base-object (C2) forms are separate entry points.
using OstreamSentry = void (*)(void*, void*);
using IstreamSentry = void (*)(void*, void*, bool);

// Defines a function under the constructor's mangled name, since the library's constructor cannot
// be redefined in C++ source. It works because the C++ ABI passes the object as a hidden first
// argument and a reference as a pointer, which gives two plain pointers. The label sits on a
// separate declaration, as the compiler does not accept it on a definition.
#define VELCVX_OSTREAM_SENTRY(symbol, label)                                      \
  void velcvxSentry_##symbol(void* self, void* stream) __asm__(#symbol);          \
  void velcvxSentry_##symbol(void* self, void* stream) {                          \
    record(Kind::stdioCall, label);                                               \
    VELCVX_NEXT_AS(OstreamSentry, #symbol)(self, stream);                         \
  }
// The extra argument tells the sentry whether to leave leading whitespace in place. It must be
// passed on unchanged, or formatted extraction would behave differently under the probe.
#define VELCVX_ISTREAM_SENTRY(symbol, label)                                      \
  void velcvxSentry_##symbol(void* self, void* stream, bool noskip) __asm__(#symbol); \
  void velcvxSentry_##symbol(void* self, void* stream, bool noskip) {             \
    record(Kind::stdioCall, label);                                               \
    VELCVX_NEXT_AS(IstreamSentry, #symbol)(self, stream, noskip);                 \
  }
// A chained statement gives one event per operator: std::cout << a << b constructs two sentries.
// The cout entry of kPlantedFaults expects the words of this label in the failing test's message,
// so change the two together.
VELCVX_OSTREAM_SENTRY(_ZNSo6sentryC1ERSo, "std::ostream output")
VELCVX_OSTREAM_SENTRY(_ZNSo6sentryC2ERSo, "std::ostream output")
VELCVX_OSTREAM_SENTRY(_ZNSt13basic_ostreamIwSt11char_traitsIwEE6sentryC1ERS2_, "std::wostream output")
VELCVX_OSTREAM_SENTRY(_ZNSt13basic_ostreamIwSt11char_traitsIwEE6sentryC2ERS2_, "std::wostream output")
VELCVX_ISTREAM_SENTRY(_ZNSi6sentryC1ERSib, "std::istream input")
VELCVX_ISTREAM_SENTRY(_ZNSi6sentryC2ERSib, "std::istream input")
VELCVX_ISTREAM_SENTRY(_ZNSt13basic_istreamIwSt11char_traitsIwEE6sentryC1ERS2_b, "std::wistream input")
VELCVX_ISTREAM_SENTRY(_ZNSt13basic_istreamIwSt11char_traitsIwEE6sentryC2ERS2_b, "std::wistream input")

}  // extern "C"
