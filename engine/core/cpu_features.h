// What the CPU offers the engine's vector code, asked at set-up (never on
// the real-time path: the first call queries the CPU). Everywhere but x86-64
// with GCC or Clang only the portable code is built and runs.
#pragma once

#include <cstdint>

// The one switch for the engine's x86 vector code: 1 where the SSE4.1 and
// AVX2 forms are built (x86-64 with a compiler that takes per-function
// target attributes, GCC or Clang), 0 elsewhere. Every vector kernel and
// every CPU query tests this, and nothing else.
#if defined(__GNUC__) && defined(__x86_64__)
#define VELCVX_X86_VECTOR 1
#else
#define VELCVX_X86_VECTOR 0
#endif

namespace velcvx::cpu {

#if VELCVX_X86_VECTOR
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

// AVX-512 with the subsets the engine's widest code uses (F, VL, BW, DQ) and
// the operating system's support for the 512-bit and mask registers: the
// compiler's check reads XCR0 and reports none of these where the system
// does not save that state.
inline bool hasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}
#else
inline bool hasSse41() { return false; }
inline bool hasAvx2() { return false; }
inline bool hasAvx512() { return false; }
#endif

// The forms the engine's vector code comes in, narrowest first. Every form
// of a piece of code gives the same results bit for bit; they differ in
// speed and in the CPUs that run them.
enum class InstructionSet : uint8_t {
  portable,  // plain C++, any CPU
  sse41,     // 128-bit registers (x86-64 with SSE4.1)
  avx2,      // 256-bit registers (x86-64 with AVX2)
  avx512,    // 512-bit registers (x86-64 with AVX-512 F, VL, BW and DQ); code with
             // no form of its own here runs its AVX2 form
};

// True where this CPU runs `set` (the portable one always).
inline bool supports(InstructionSet set) {
  switch (set) {
    case InstructionSet::portable:
      return true;
    case InstructionSet::sse41:
      return hasSse41();
    case InstructionSet::avx2:
      return hasAvx2();
    case InstructionSet::avx512:
      return hasAvx2() && hasAvx512();
  }
  return false;
}

// The widest set this CPU runs.
inline InstructionSet widestSupported() {
  if (supports(InstructionSet::avx512)) return InstructionSet::avx512;
  if (hasAvx2()) return InstructionSet::avx2;
  if (hasSse41()) return InstructionSet::sse41;
  return InstructionSet::portable;
}

}  // namespace velcvx::cpu
