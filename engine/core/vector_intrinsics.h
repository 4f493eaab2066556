// The x86 vector intrinsics, for the engine's code that uses the AVX-512
// ones (where VELCVX_X86_VECTOR is 1; elsewhere this includes nothing).
#pragma once

#include "engine/core/cpu_features.h"  // VELCVX_X86_VECTOR

#if VELCVX_X86_VECTOR
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined value, which its uninitialised-use check reports once they are
// inlined into a caller (GCC bug 105593); those values are never read.
// Clang has neither the report nor its name.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif
