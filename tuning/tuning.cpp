/*
 * Designs a tuning from its section parameters, or reads one from bytes, and delivers either as
 * the integer words the engine takes. Both routes pass through parseCoefficientBlob and then
 * takeParsed, so a designed tuning meets the same limits and rounding as one that was read.
 * designEngineTuning and readEngineTuning write `out` only on success and `why` only on failure.
 * Two small functions at the end bound a ceiling word and a slope selector.
 */
#include "tuning/tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tuning {

namespace {

bool finite(const Tuning& tuning) {
  for (const SectionDesign& s : tuning.sections) {
    if (!std::isfinite(s.centreHz) || !std::isfinite(s.fullGainDb) || !std::isfinite(s.q)) return false;
  }
  return std::isfinite(tuning.sampleRate) && std::isfinite(tuning.header.inputGainDb) &&
         std::isfinite(tuning.header.outputGainDb);
}

std::string unstableAt(int entry) {
  // Undoes the section * 401 + column numbering: entry 400 is section 0 column 400, entry 401 is
  // section 1 column 0.
  return "section " + std::to_string(entry / kBoostColumns) + " column " + std::to_string(entry % kBoostColumns) +
         " is unstable (poles not inside the unit circle)";
}

// The first value of `blob` a blob reader refuses, named by its place.
std::string firstBadCoefficient(const Blob& blob) {
  // Walks column by column, while the parser goes table by table, so with several bad values the
  // one named here need not be the one the parser stopped at.
  for (int s = 0; s < kSections; ++s) {
    for (int c = 0; c < kColumns; ++c) {
      for (int t = 0; t < kTables; ++t) {
        const float value = blob.at(t, s, c);
        if (!std::isfinite(value) || !(std::fabs(value) < kCoefficientLimit)) {
          char text[128];
          std::snprintf(text, sizeof text, "section %d column %d: %s is %g, beyond what the engine takes", s, c,
                        tableName(t), static_cast<double>(value));
          return text;
        }
      }
    }
  }
  return "a coefficient is not finite or of magnitude 8.0 or more";
}

// The settings store's conversion of a parsed blob, onto the built-in set's
// header defaults.
void takeParsed(const CoefficientBlob& parsed, EngineTuning& out) {
  // applyCoefficientBlob does not write these three defaults, so they have to be set here for
  // `out.set` to carry them.
  out.set.defaultInputGain = factorySet.defaultInputGain;
  out.set.defaultOutputGain = factorySet.defaultOutputGain;
  out.set.defaultCeiling = factorySet.defaultCeiling;
  // A scratch section: applyCoefficientBlob fills exactly the three words that are read back
  // below, which keeps the word positions in one place.
  StageConfig words{};
  applyCoefficientBlob(parsed, out.set, words);
  out.boostCeilingDb = words.params[kWordBoostCeilingDb];
  out.inputGain = words.params[kWordInputGain];
  out.outputGain = words.params[kWordOutputGain];
}

}  // namespace

std::array<SectionDesign, kSections> builtinSections() {
  std::array<SectionDesign, kSections> sections{};
  for (int s = 0; s < kSections; ++s) {
    const design::SectionParameters& p = design::kBuiltinSections[s];
    sections[static_cast<std::size_t>(s)] = SectionDesign{p.centreHz, p.fullGainDb, p.q};
  }
  return sections;
}

Tuning builtinTuning() {
  Tuning tuning;
  tuning.sampleRate = kDesignRate;
  tuning.sections = builtinSections();
  tuning.header = productDefaultHeader();
  return tuning;
}

Blob designBlob(const Tuning& tuning) {
  Blob blob;
  blob.header = tuning.header;
  for (int s = 0; s < kSections; ++s) {
    const SectionDesign& section = tuning.sections[static_cast<std::size_t>(s)];
    const design::SectionParameters parameters{section.centreHz, section.fullGainDb, section.q};
    for (int c = 0; c < kColumns; ++c) {
      const design::BiquadDesign d = design::designColumn(parameters, c, tuning.sampleRate);
      const double values[kTables] = {d.b0, d.b1, d.b2, d.negA1, d.negA2};
      // The design is computed in double and narrowed here to the float a blob stores; the Q28
      // conversion later starts from this rounded value.
      for (int t = 0; t < kTables; ++t) blob.at(t, s, c) = static_cast<float>(values[t]);
    }
  }
  return blob;
}

bool designEngineTuning(const Tuning& tuning, EngineTuning& out, std::string& why) {
  // Must come before the range check below, which an infinite q or sample rate could pass and
  // which does not look at fullGainDb.
  if (!finite(tuning)) {
    why = "a tuning parameter is not a finite number";
    return false;
  }
  for (int s = 0; s < kSections; ++s) {
    const SectionDesign& section = tuning.sections[static_cast<std::size_t>(s)];
    // The centre must lie strictly between 0 and half the sample rate: at 48000 Hz, 24000 Hz is
    // already refused.
    if (!(section.centreHz > 0.0 && section.centreHz < tuning.sampleRate / 2.0 && section.q > 0.0)) {
      char text[128];
      std::snprintf(text, sizeof text, "section %d: %g Hz, Q %g cannot be designed at %g Hz", s, section.centreHz,
                    section.q, tuning.sampleRate);
      why = text;
      return false;
    }
  }
  const Blob blob = designBlob(tuning);
  // Encoding and parsing again, rather than converting the doubles directly, gives the same words
  // readEngineTuning would produce from these bytes.
  const std::vector<uint8_t> bytes = encode(blob);
  auto parsed = std::make_unique<CoefficientBlob>();
  switch (parseCoefficientBlob(bytes.data(), bytes.size(), *parsed)) {
    case BlobError::kNone:
      takeParsed(*parsed, out);
      return true;
    case BlobError::kBadCoefficient:
      // Searches the float blob, because the parser stops at the bad value and leaves `parsed`
      // only partly filled.
      why = firstBadCoefficient(blob);
      return false;
    case BlobError::kUnstableFilter:
      // For this error the parser has filled both feedback tables, so they can be scanned again to
      // find the column.
      why = unstableAt(firstUnstableEntry(parsed->negA1, parsed->negA2));
      return false;
    case BlobError::kBadGain:
      why = "a header gain is not a finite number of tenths of a dB";
      return false;
    case BlobError::kWrongSize:
      break;
  }
  why = "the design did not make a whole blob";
  return false;
}

bool readEngineTuning(const void* bytes, std::size_t size, EngineTuning& out, std::string& why) {
  auto parsed = std::make_unique<CoefficientBlob>();
  switch (parseCoefficientBlob(bytes, size, *parsed)) {
    case BlobError::kNone:
      takeParsed(*parsed, out);
      return true;
    case BlobError::kWrongSize:
      why = "not a coefficient blob: " + std::to_string(size) + " bytes, not " + std::to_string(kBlobBytes);
      return false;
    case BlobError::kBadGain:
      why = "a header gain is not a finite number of tenths of a dB";
      return false;
    case BlobError::kBadCoefficient:
      // No place is named here, unlike in designEngineTuning, since there is no float Blob to
      // search on this route.
      why = "a coefficient is not finite or of magnitude 8.0 or more";
      return false;
    case BlobError::kUnstableFilter:
      why = unstableAt(firstUnstableEntry(parsed->negA1, parsed->negA2));
      return false;
  }
  return false;
}

int32_t actingCeilingDb(int32_t ceilingWord, int32_t defaultCeilingDb) {
  // Only words above the threshold fall back to the default; low and negative words stay as they
  // are. The floor on the next line then applies to either result, the default included.
  const int32_t ceiling = ceilingWord > kCeilingFallbackAboveDb ? defaultCeilingDb : ceilingWord;
  return std::max(ceiling, kLowestActingCeilingDb);
}

// For example, -7 becomes 0, 300 stays 300 and 600 becomes 500.
int32_t actingSlopeSelect(int32_t slopeSelect) { return std::clamp(slopeSelect, 0, 500); }

}  // namespace velcvx::tuning
