// AVX2 and AVX-512 forms of the engine's block conversions
// (sample_conversion.h), eight and sixteen samples per step and bit for bit
// the same results. The engine runs the widest the CPU has.
#pragma once

#include <cstdint>

namespace velcvx {

// True where the AVX2 forms can run. Not real-time (the first call queries
// the CPU).
bool wideConversionsSupported();

// floatToInt16Samples and int16ToFloatSamples; only where
// wideConversionsSupported() (elsewhere they run the plain forms).
void floatToInt16SamplesAvx2(const float* in, int16_t* out, int32_t count);
void int16ToFloatSamplesAvx2(const int16_t* in, float* out, int32_t count);

// The same sixteen samples per step, where the CPU has AVX-512
// (cpu::InstructionSet::avx512); the same results bit for bit. Not
// real-time (the first call queries the CPU).
bool avx512ConversionsSupported();
void floatToInt16SamplesAvx512(const float* in, int16_t* out, int32_t count);
void int16ToFloatSamplesAvx512(const int16_t* in, float* out, int32_t count);

}  // namespace velcvx
