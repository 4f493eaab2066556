// A probe of what one thread does while it is armed: heap allocations,
// lock acquisitions and system calls, seen by interposing the C library's
// and the C++ runtime's entry points in the executable that links
// realtime_probe.cpp.
//
// Linking the probe replaces, for the whole process and every module it
// loads (a module's calls into libc and libstdc++ resolve to the
// executable's definitions first):
//   - malloc, calloc, realloc, reallocarray, free, memalign, posix_memalign,
//     aligned_alloc, valloc, pvalloc and every form of operator new/delete
//     (forwarded to glibc's __libc_* allocator);
//   - pthread_mutex_lock/trylock/timedlock/unlock (each recorded with the
//     mutex's address), and the other blocking primitives: condition
//     variables, read-write locks, spin locks, semaphores;
//   - the libc wrappers of the system calls a real-time path could make:
//     read/write and their p- and v- forms, open/openat (and the fortified
//     and 64-bit entry points), close, lseek, fsync, fdatasync, ftruncate,
//     mmap, munmap, mremap, mprotect, madvise, brk, sbrk, ioctl, fcntl,
//     syscall (so a futex made through it), nanosleep, clock_nanosleep,
//     usleep, sleep, sched_yield, poll, ppoll, select, pselect, epoll_wait
//     and epoll_pwait (the others forwarded via dlsym(RTLD_NEXT));
//   - the stdio functions that write, read, open, close or flush a stream
//     (printf and its fortified and v- forms, puts, fputs, fputc, putc,
//     putchar, fwrite and their _unlocked forms, perror, fflush, fopen,
//     fdopen, freopen, fclose, fread, fgets, fgetc, getc, fscanf), the
//     sentries every formatted or unformatted iostream operation of the
//     narrow and wide streams constructs (so operator<< on std::cout, a file
//     stream or a string stream), and syslog/vsyslog/openlog. A buffered
//     stream makes its system call only when the buffer flushes; these are
//     recorded at the call itself.
// Unarmed threads are forwarded untouched. Not covered: system calls glibc
// makes inside its own functions (for example the futex of a contended
// pthread mutex, or the mmap inside malloc, which shows as the malloc),
// vDSO calls (clock_gettime), and code that issues the syscall instruction
// itself.
//
// Only one thread may be armed at a time; it records into one process-wide
// log of fixed size (no allocation while recording). The probe cannot be
// combined with a sanitizer runtime, which interposes the same functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velcvx::probe {

enum class Kind : uint8_t {
  allocation,   // malloc and friends, operator new
  release,      // free, operator delete
  mutexLock,    // pthread_mutex_lock, _trylock (when it succeeds), _timedlock
  mutexUnlock,  // pthread_mutex_unlock
  otherSync,    // condition variables, rwlocks, spin locks, semaphores
  systemCall,   // the system-call wrappers listed above
  stdioCall,    // stdio, iostream and logging entry points, seen at the call
  kernelCall,   // a system call the kernel saw on a watched thread (realtime_watch.h)
};

// One recorded call. `object` is the mutex for the lock kinds, else null;
// `fd` the file descriptor of an I/O call (else -1) and `bytes` its size or
// the allocation's. A kernelCall has its system-call `number` and its first
// `argument` (the futex word of a futex call, the descriptor of a write).
struct Event {
  Kind kind;
  const char* name;
  const void* object = nullptr;
  int fd = -1;
  size_t bytes = 0;
  long number = -1;
  uint64_t argument = 0;
};

inline constexpr int kMaxEvents = 256;

// Arms or disarms recording for the calling thread (and, for a watched
// thread, the recording of its system calls).
void arm() noexcept;
void disarm() noexcept;

// A token of the calling thread, and the token of the thread armed now
// (null when none is): a watched thread's supervisor records a call only
// when the thread it watches is the armed one.
const void* thisThread() noexcept;
const void* armedThread() noexcept;

// Records a system call of the armed watched thread (the supervisor's entry).
void recordKernelCall(long number, uint64_t argument) noexcept;

// Empties the log. Call only while no thread is armed.
void reset() noexcept;

// What was recorded since the last reset (calls beyond kMaxEvents are
// counted in total() but not kept).
int total() noexcept;
int count(Kind kind) noexcept;
int kept() noexcept;
const Event& event(int index) noexcept;

}  // namespace velcvx::probe
