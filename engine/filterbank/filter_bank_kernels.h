// The filter bank's per-block filter kernels: the two biquad cascades of
// both channels run over a block, at one step (detector pass) or along the
// block's step runs (main pass). Internal to the filter-bank library.
//
// Every kernel gives bit for bit the result of the exact form: direct form
// II section by section, each sum of three Q28 terms formed in saturating
// 64-bit arithmetic, w and the section output saturated to 32 bits. The
// kernels reach it faster. A pass first runs a fast form with wrapping 64-bit
// arithmetic and only a bound on the state checked (filter_bank_kernels.cpp
// says why the bound keeps every sum exact); inside the design range the
// bound always holds, and if it did not, the pass runs again from the same
// state in the exact form. The fast form exists three times: portable scalar
// code; SSE4.1 code that runs both channels in the two lanes of one
// register; AVX2 code that runs both channels and both sections in the four
// lanes of one register, section 1 a few frames behind section 0, or the
// detector and the main pass side by side. The AVX-512 set adds a fourth
// form of the side-by-side pass, all eight biquads of both passes in the
// eight lanes of one register, and runs the AVX2 code everywhere else.
#pragma once

#include <cstdint>

#include "engine/core/cpu_features.h"  // VELCVX_X86_VECTOR: whether the SSE4.1 and AVX2 kernels are built
#include "engine/core/fixed_point.h"
#include "engine/filterbank/coefficient_set.h"
#include "engine/filterbank/filter_bank_stage.h"

namespace velcvx::filterbank_kernels {

inline constexpr int kChannels = FilterBankStage::kChannels;
inline constexpr int kBlockFrames = FilterBankStage::kBlockFrames;

// One section's coefficients, widened once for the 64-bit products (Q28).
struct SectionTaps {
  int64_t b0, b1, b2, negA1, negA2;
};

// The coefficients of one boost step for every section in use.
struct CascadeTaps {
  SectionTaps section[kSectionCount];
};

// The gained input of one block as section 0's Q28 input term, frame by
// frame, left channel first: x[n][ch] = sample * input gain (Q12) * 65536.
using GainedBlock = int64_t[kBlockFrames][kChannels];

// The gained input of a block: x[n][ch] = input[kChannels * n + ch] * gain
// * 65536 (a 16-bit sample times a table gain of at most 40960 stays within
// 32 bits, times 65536 within 48). Real-time safe.
void gainInput(FilterKernels kernels, const int16_t* input, int32_t inputGainQ12, GainedBlock& x);

// The coefficient fetch: step s (0..400) reads column 400 - s of every
// section of the working tables.
CascadeTaps tapsForStep(const FilterTables& tables, int32_t step);

// The detector pass: both channels' cascades over the whole block at `taps`,
// advancing `states`; peak[ch] receives the largest output magnitude of
// channel ch (|INT32_MIN| counts as INT32_MAX). `kernels` must be supported.
// Real-time safe.
void detectPeaks(FilterKernels kernels, const CascadeTaps& taps,
                 CascadeState (&states)[kChannels], const GainedBlock& x,
                 int32_t (&peak)[kChannels]);

// The main pass over the whole block: both channels' cascades along the
// step runs (runs[0].begin == 0, begins strictly increasing and below 1024,
// runCount >= 1; each run filtered at its step's coefficients of `tables`),
// advancing `states`, then the output gain (Q12, 1..40960), saturated to 16
// bits and written interleaved to output[kChannels * n + ch]. `kernels` must
// be supported. Real-time safe.
void filterBlock(FilterKernels kernels, const FilterTables& tables, const StepRun* runs,
                 int32_t runCount, CascadeState (&states)[kChannels], const GainedBlock& x,
                 int32_t outputGainQ12, int16_t* output);

// Whether each pass of a combined run stayed within the fast form's bound.
struct PassResults {
  bool detector;
  bool main;
};

// The detector pass as detectPeaks gives it and, where `kernels` can run it
// alongside the detector for less than it costs alone, the main pass over
// the whole block at mainTaps as filterBlock gives it for one run. Returns
// whether it ran the main pass: then `mainStates` are advanced and the
// output written; otherwise `mainStates` are as they were. Real-time safe.
bool detectAndFilter(FilterKernels kernels, const CascadeTaps& detectorTaps,
                     CascadeState (&detectorStates)[kChannels], const CascadeTaps& mainTaps,
                     CascadeState (&mainStates)[kChannels], const GainedBlock& x,
                     int32_t outputGainQ12, int16_t* output, int32_t (&peak)[kChannels]);

// True where the side-by-side pass of `kernels` takes no longer than their
// detector pass alone (both are bound by the recursion of one frame's
// sections), so that running the main pass alongside pays even when the
// step is unlikely to keep still.
constexpr bool sideBySideCostsNothing(FilterKernels kernels) {
  return kernels == FilterKernels::avx512;
}

// What gainDetectAndFilter did: whether it ran the main pass (as
// detectAndFilter returns it) and whether it left the gained input in x.
struct GainedPassResult {
  bool mainDone;
  bool gained;
};

// detectAndFilter over the gained input of `input` (gainInput at
// inputGainQ12), with the same results in the states, the peaks and the
// output. Where `kernels` can, the gained input is formed inside the pass
// as it goes and not kept: x is then written only when a pass has to run
// again from it (`gained` says whether x holds it afterwards). Real-time
// safe.
GainedPassResult gainDetectAndFilter(FilterKernels kernels, const int16_t* input,
                                     int32_t inputGainQ12, GainedBlock& x,
                                     const CascadeTaps& detectorTaps,
                                     CascadeState (&detectorStates)[kChannels],
                                     const CascadeTaps& mainTaps,
                                     CascadeState (&mainStates)[kChannels], int32_t outputGainQ12,
                                     int16_t* output, int32_t (&peak)[kChannels]);

// The fast passes of the vector kernel sets. Each returns false, leaving
// `states` as they were, when a w of either channel left the bound (the
// outputs written are then not valid and the caller runs the pass again).
void gainInputSse41(const int16_t* input, int32_t inputGainQ12, GainedBlock& x);
bool detectPeaksSse41(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                      const GainedBlock& x, int32_t (&peak)[kChannels]);
bool filterBlockSse41(const FilterTables& tables, const StepRun* runs, int32_t runCount,
                      CascadeState (&states)[kChannels], const GainedBlock& x,
                      int32_t outputGainQ12, int16_t* output);
void gainInputAvx2(const int16_t* input, int32_t inputGainQ12, GainedBlock& x);
bool detectPeaksAvx2(const CascadeTaps& taps, CascadeState (&states)[kChannels],
                     const GainedBlock& x, int32_t (&peak)[kChannels]);
bool filterBlockAvx2(const FilterTables& tables, const StepRun* runs, int32_t runCount,
                     CascadeState (&states)[kChannels], const GainedBlock& x,
                     int32_t outputGainQ12, int16_t* output);
// detectPeaksAvx2 and, at mainTaps over the whole block, filterBlockAvx2,
// side by side; each pass's result as the two would give it.
PassResults detectAndFilterAvx2(const CascadeTaps& detectorTaps,
                                CascadeState (&detectorStates)[kChannels],
                                const CascadeTaps& mainTaps, CascadeState (&mainStates)[kChannels],
                                const GainedBlock& x, int32_t outputGainQ12, int16_t* output,
                                int32_t (&peak)[kChannels]);
// detectAndFilterAvx2 over the gained input of `input`, formed as
// gainInputAvx2 forms it, inside the pass.
PassResults gainDetectAndFilterAvx2(const int16_t* input, int32_t inputGainQ12,
                                    const CascadeTaps& detectorTaps,
                                    CascadeState (&detectorStates)[kChannels],
                                    const CascadeTaps& mainTaps,
                                    CascadeState (&mainStates)[kChannels], int32_t outputGainQ12,
                                    int16_t* output, int32_t (&peak)[kChannels]);

// detectAndFilterAvx2 and gainDetectAndFilterAvx2 with all eight biquads in
// one 512-bit register; the same results.
PassResults detectAndFilterAvx512(const CascadeTaps& detectorTaps,
                                  CascadeState (&detectorStates)[kChannels],
                                  const CascadeTaps& mainTaps,
                                  CascadeState (&mainStates)[kChannels], const GainedBlock& x,
                                  int32_t outputGainQ12, int16_t* output,
                                  int32_t (&peak)[kChannels]);
PassResults gainDetectAndFilterAvx512(const int16_t* input, int32_t inputGainQ12,
                                      const CascadeTaps& detectorTaps,
                                      CascadeState (&detectorStates)[kChannels],
                                      const CascadeTaps& mainTaps,
                                      CascadeState (&mainStates)[kChannels],
                                      int32_t outputGainQ12, int16_t* output,
                                      int32_t (&peak)[kChannels]);

// The bound of the fast form: every w within [-2^25, 2^25).
inline constexpr int kFastStateBits = 25;

// The end of run r of a block's main pass (the next run's begin, or the
// block's end).
constexpr int32_t runEnd(const StepRun* runs, int32_t runCount, int32_t r) {
  return r + 1 < runCount ? runs[r + 1].begin : kBlockFrames;
}

// True when every section's b1 is exactly -(-a1), as in every peaking,
// shelving and notch section of the usual designs (the built-in sets
// included): b1 * w1 is then the negated -a1 * w1 product, which the fast
// forms compute once.
constexpr bool feedbackLinked(const CascadeTaps& taps) {
  for (const SectionTaps& c : taps.section) {
    if (c.b1 != -c.negA1) return false;
  }
  return true;
}

// The form of a side-by-side pass that the taps of both cascades and the
// output gain allow: pass.template operator()<kLinked, kUnity>() with
// kLinked where both cascades are feedbackLinked (every usual set), kUnity
// at unity output gain.
template <class Pass>
[[gnu::always_inline]] inline PassResults inSideBySideForm(const CascadeTaps& detectorTaps,
                                                           const CascadeTaps& mainTaps,
                                                           int32_t outputGainQ12, const Pass& pass) {
  const bool linked = feedbackLinked(detectorTaps) && feedbackLinked(mainTaps);
  if (outputGainQ12 == fixed::kUnityQ12) {
    return linked ? pass.template operator()<true, true>() : pass.template operator()<false, true>();
  }
  return linked ? pass.template operator()<true, false>() : pass.template operator()<false, false>();
}

// True when every w of the state lies within the fast form's bound.
constexpr bool inFastStateBound(const CascadeState& s) {
  constexpr int32_t kBound = int32_t{1} << kFastStateBits;
  for (int j = 0; j < kSectionCount; ++j) {
    if (s.w1[j] < -kBound || s.w1[j] >= kBound || s.w2[j] < -kBound || s.w2[j] >= kBound) {
      return false;
    }
  }
  return true;
}

}  // namespace velcvx::filterbank_kernels
