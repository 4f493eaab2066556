// A tuning: the two peaking sections and the header (gains, boost ceiling,
// slope) that a user sets, the built-in tuning, and its design into what the
// product runs (a blob's floats, or the engine's Q28 set and words). The
// only code that designs a tuning; the plugin, `cvx blob`, the tuning page
// and the settings all come here. Host-free: no registry, no files, no
// audio.
//
// Designed values reproduce the built-in tables bit for bit only when this
// library is compiled as they were generated (no fused multiply-adds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/filterbank/coefficient_set.h"
#include "engine/filterbank/peaking_design.h"
#include "tuning/blob_model.h"

namespace velcvx::tuning {

// The rate sections are designed at (design::kDesignRate, 44100 Hz).
inline constexpr double kDesignRate = design::kDesignRate;

// One peaking section: boost of up to `fullGainDb` (columns 0..20) around
// `centreHz`, with quality `q`.
struct SectionDesign {
  double centreHz = 0.0;
  double fullGainDb = 0.0;
  double q = 1.0;

  bool operator==(const SectionDesign&) const = default;
};

// A parametric description of a whole blob: the two sections, the sample
// rate they are designed for, and the header.
struct Tuning {
  double sampleRate = kDesignRate;
  std::array<SectionDesign, kSections> sections{};
  Header header;
};

// The sections of the built-in tables (design::kBuiltinSections: 544 Hz /
// 12 dB and 2525 Hz / 19 dB, Q 1).
std::array<SectionDesign, kSections> builtinSections();

// The description of the built-in set: builtinSections() at kDesignRate,
// with productDefaultHeader().
Tuning builtinTuning();

// Designs every column of both sections by the recipe of the built-in tables
// (design::designColumn) and stores them as floats.
Blob designBlob(const Tuning& tuning);

// ---- the tuning as the engine runs it ----

// A tuning ready for the engine: the coefficient set and the equaliser's
// words 1 to 3. Large (16 KiB): keep it off a real-time stack.
struct EngineTuning {
  CoefficientSet set;
  int32_t boostCeilingDb;  // equaliser word 1, whole dB
  int32_t inputGain;       // equaliser word 2, tenths of a dB
  int32_t outputGain;      // equaliser word 3, tenths of a dB
};

// Designs `tuning` (designBlob) and takes the floats to the engine as a blob
// reaches it (parseCoefficientBlob's conversions): the numbers `cvx blob
// make` gives the module. The set's header defaults are the built-in set's,
// its slope selector the tuning's. False, with `why` naming the first
// problem, for a design the engine must not run: a parameter that is not
// finite, a centre not strictly between 0 Hz and half the design rate, a Q
// that is not positive, a gain whose tenths do not fit in 32 bits, a
// coefficient beyond Q28 or a pole on or outside the unit circle. Any
// non-real-time thread.
bool designEngineTuning(const Tuning& tuning, EngineTuning& out, std::string& why);

// Reads a coefficient blob as the settings store does (parseCoefficientBlob)
// into `out`. False, with `why` naming the first problem, for a blob the
// store refuses. Any non-real-time thread.
bool readEngineTuning(const void* bytes, std::size_t size, EngineTuning& out, std::string& why);

// ---- how the filter bank takes the header ----

// The ceiling the filter bank applies for word 1: a word above
// kCeilingFallbackAboveDb falls back to the set's default ceiling
// (`defaultCeilingDb`, 14 dB for every set the product makes), one below
// kLowestActingCeilingDb acts as that (no boost at any level).
inline constexpr int32_t kCeilingFallbackAboveDb = 20;
inline constexpr int32_t kLowestActingCeilingDb = -1;
int32_t actingCeilingDb(int32_t ceilingWord, int32_t defaultCeilingDb);

// The slope selector the filter bank's boost law acts as: its five slopes
// are chosen by thresholds 100, 200, 300 and 500, so a selector above 500
// acts as 500 (the gentlest slope) and one below 0 as 0 (the steepest).
int32_t actingSlopeSelect(int32_t slopeSelect);

}  // namespace velcvx::tuning
