// What the CPU offers the engine's vector code, asked once per question at
// set-up (never on the real-time path: the first call queries the CPU).
// Everywhere but x86-64 with GCC or Clang the answers are false and the
// portable code runs.
#pragma once

namespace velcvx::cpu {

#if defined(__GNUC__) && defined(__x86_64__)
inline bool hasSse41() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

// AVX2 and the operating system's support for the wide registers (the
// compiler's check covers both).
inline bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
inline bool hasSse41() { return false; }
inline bool hasAvx2() { return false; }
#endif

}  // namespace velcvx::cpu
