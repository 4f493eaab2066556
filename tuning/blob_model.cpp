/*
 * Turns tuning blobs from little-endian bytes into a Blob and back, and judges, compares and
 * measures them. Bytes come in through decode, which tests only the size; check then judges the
 * contents. The stability check and the response functions work on the coefficients after
 * conversion to Q28, so they describe the values that run and not the stored floats. lawModelOf
 * reads the level law from a configured FilterBankStage, and lawStep turns it into a boost step.
 * No function here keeps state between calls.
 */
#include "tuning/blob_model.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

#include "engine/core/engine_config.h"
#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/filter_bank_stage.h"
#include "engine/core/fixed_point.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tuning {

namespace {

// Where each table starts, in Table order.
constexpr std::size_t kTableOffsets[kTables] = {kBlobB0Offset, kBlobB1Offset, kBlobB2Offset, kBlobNegA1Offset,
                                                kBlobNegA2Offset};
// The loops run over kEntries while the offsets come from the blob layout; if the two disagreed,
// tables would overlap or be cut short.
static_assert(kEntries == static_cast<int>(kBlobTableEntries));

constexpr int32_t kProductDefaultInputWord = kDefaultEqualiserWords[kWordInputGain];
constexpr int32_t kProductDefaultOutputWord = kDefaultEqualiserWords[kWordOutputGain];
constexpr int32_t kMinGainWord = -200;  // tenths of a dB
constexpr int32_t kMaxGainWord = 200;
constexpr float kMaxCoefficient = kCoefficientLimit;
// 2^28, the Q28 word for 1.0.
constexpr double kQ28Scale = 268435456.0;

// Shifts make the order low byte first on any host: 0x01020304 is written as 04 03 02 01.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a high byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string place(int table, int section, int column) {
  char text[64];
  std::snprintf(text, sizeof text, "%s section %d column %d", tableName(table), section, column);
  return text;
}

// Adds at most one problem for a gain. defaultsAllowed excuses an out-of-range gain, but not NaN
// or infinity, which are reported before it is looked at.
void checkGain(const char* field, float gainDb, bool defaultsAllowed, CheckResult& result) {
  char text[160];
  if (!std::isfinite(gainDb)) {
    std::snprintf(text, sizeof text, "%s is %g, not a finite number", field,
                  static_cast<double>(gainDb));
    result.problems.push_back({ProblemKind::kNotFinite, -1, -1, -1, field,
                               static_cast<double>(gainDb), text});
    return;
  }
  // The 0 only stands in for a gain that cannot be converted. It lies within the range, so the
  // next line must ask gainConvertible again.
  const int32_t word = gainConvertible(gainDb) ? gainWordOf(gainDb) : 0;
  // The range is judged on the truncated word, so 20.05 dB becomes 200 and passes.
  if (gainConvertible(gainDb) && word >= kMinGainWord && word <= kMaxGainWord) return;
  if (defaultsAllowed) return;
  std::snprintf(text, sizeof text,
                "%s is %.7g dB, outside -20..+20 dB (the filter bank would ignore it and run "
                "that gain at 0 dB)",
                field, static_cast<double>(gainDb));
  result.problems.push_back({ProblemKind::kGainRange, -1, -1, -1, field,
                             static_cast<double>(gainDb), text});
}

}  // namespace

const char* tableName(int table) {
  static constexpr const char* kNames[kTables] = {"b0", "b1", "b2", "-a1", "-a2"};
  return table >= 0 && table < kTables ? kNames[table] : "?";
}

// Both gains lie outside the -20..+20 dB that checkGain accepts, so a header with them depends on
// hasProductDefaultGains to pass.
Header productDefaultHeader() { return Header{51.5f, 2584.4f, 14, 500}; }

bool hasProductDefaultGains(const Header& header) {
  // Words are compared, not floats, so another float that truncates to the same tenth counts too.
  // Convertibility is asked first because gainWordOf gives 0 for a gain it cannot convert, which
  // is also the word of 0 dB.
  return gainConvertible(header.inputGainDb) && gainConvertible(header.outputGainDb) &&
         gainWordOf(header.inputGainDb) == kProductDefaultInputWord &&
         gainWordOf(header.outputGainDb) == kProductDefaultOutputWord;
}

int32_t gainWordOf(float gainDb) {
  return gainConvertible(gainDb) ? gainDbToTenthsTruncated(gainDb) : 0;
}

std::vector<uint8_t> encode(const Blob& blob) {
  std::vector<uint8_t> bytes(kBlobSize);
  uint8_t* p = bytes.data();
  // bit_cast copies the float's bits, so NaN payloads and the sign of zero survive encode and
  // decode.
  putU32(p + kBlobInputGainOffset, std::bit_cast<uint32_t>(blob.header.inputGainDb));
  putU32(p + kBlobOutputGainOffset, std::bit_cast<uint32_t>(blob.header.outputGainDb));
  putU32(p + kBlobBoostCeilingOffset, static_cast<uint32_t>(blob.header.boostCeiling));
  putU32(p + kBlobSlopeSelectOffset, static_cast<uint32_t>(blob.header.slopeSelect));
  for (int t = 0; t < kTables; ++t) {
    uint8_t* table = p + kTableOffsets[t];
    for (int j = 0; j < kEntries; ++j) {
      // Entries are 4 bytes apart: entry 7 starts at byte 28 of its table.
      putU32(table + 4 * j, std::bit_cast<uint32_t>(blob.tables[t][j]));
    }
  }
  return bytes;
}

bool decode(std::span<const uint8_t> bytes, Blob& blob) {
  // The only way to fail; blob is then left untouched. Bit patterns are not judged here, so a
  // decoded blob may hold NaN or unstable filters until check() has seen it.
  if (bytes.size() != kBlobSize) return false;
  const uint8_t* p = bytes.data();
  blob.header.inputGainDb = std::bit_cast<float>(getU32(p + kBlobInputGainOffset));
  blob.header.outputGainDb = std::bit_cast<float>(getU32(p + kBlobOutputGainOffset));
  blob.header.boostCeiling = static_cast<int32_t>(getU32(p + kBlobBoostCeilingOffset));
  blob.header.slopeSelect = static_cast<int32_t>(getU32(p + kBlobSlopeSelectOffset));
  for (int t = 0; t < kTables; ++t) {
    const uint8_t* table = p + kTableOffsets[t];
    for (int j = 0; j < kEntries; ++j) {
      blob.tables[t][j] = std::bit_cast<float>(getU32(table + 4 * j));
    }
  }
  return true;
}

Blob fromCoefficientSet(const CoefficientSet& set, const Header& header) {
  Blob blob;
  blob.header = header;
  // Must follow the Table order, since t indexes this list and blob.tables alike.
  const int32_t* tables[kTables] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
  for (int t = 0; t < kTables; ++t) {
    for (int j = 0; j < kEntries; ++j) {
      // Dividing by a power of two is exact in double; only the cast to float can round, when a
      // word needs more than 24 significant bits.
      blob.tables[t][j] = static_cast<float>(static_cast<double>(tables[t][j]) / kQ28Scale);
    }
  }
  return blob;
}

Blob builtinBlob() { return fromCoefficientSet(factorySet, productDefaultHeader()); }

const char* problemKindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kSize: return "size";
    case ProblemKind::kNotFinite: return "not finite";
    case ProblemKind::kMagnitude: return "magnitude";
    case ProblemKind::kGainRange: return "gain range";
    case ProblemKind::kUnstable: return "unstable";
  }
  return "?";
}

CheckResult check(std::span<const uint8_t> bytes) {
  Blob blob;
  if (!decode(bytes, blob)) {
    CheckResult result;
    char text[96];
    std::snprintf(text, sizeof text, "the blob is %zu bytes, not %zu", bytes.size(), kBlobSize);
    // The three -1 values stand for table, section and column: a problem of the whole blob has no
    // place in the tables.
    result.problems.push_back({ProblemKind::kSize, -1, -1, -1, "size",
                               static_cast<double>(bytes.size()), text});
    return result;
  }
  return check(blob);
}

CheckResult check(const Blob& blob) {
  CheckResult result;
  // Decided once over both gains: a default gain beside a non-default one is not excused.
  const bool defaults = hasProductDefaultGains(blob.header);
  checkGain("inputGainDb", blob.header.inputGainDb, defaults, result);
  checkGain("outputGainDb", blob.header.outputGainDb, defaults, result);

  // Every value in blob order; a column with a bad value is not judged for
  // stability (its Q28 value is not defined).
  std::array<std::array<bool, kColumns>, kSections> usable{};
  for (auto& section : usable) section.fill(true);
  for (int t = 0; t < kTables; ++t) {
    for (int s = 0; s < kSections; ++s) {
      for (int c = 0; c < kColumns; ++c) {
        const float v = blob.at(t, s, c);
        const auto value = static_cast<double>(v);
        // NaN must be caught first, because fabs(NaN) >= limit is false and would let it through.
        // Magnitudes of 8.0 or more do not fit a 32-bit Q28 word, as 2^31 / 2^28 = 8.
        if (!std::isfinite(v)) {
          result.problems.push_back({ProblemKind::kNotFinite, t, s, c, tableName(t), value,
                                     place(t, s, c) + ": " + (std::isnan(v) ? "NaN" : "infinite")});
          // The flag is shared by the five tables, so one bad coefficient takes the whole biquad
          // of that section and column out of the stability check.
          usable[s][c] = false;
        } else if (std::fabs(v) >= kMaxCoefficient) {
          char text[64];
          std::snprintf(text, sizeof text, ": %g, magnitude 8.0 or more", value);
          result.problems.push_back({ProblemKind::kMagnitude, t, s, c, tableName(t), value,
                                     place(t, s, c) + text});
          usable[s][c] = false;
        }
      }
    }
  }

  // Stability on the values the product runs, by the product's own rule
  // (tuning/coefficient_blob.h); the radius part is asked again here only
  // to name the coefficient that breaks it.
  for (int s = 0; s < kSections; ++s) {
    for (int c = 0; c < kColumns; ++c) {
      if (!usable[s][c]) continue;
      const int32_t negA1 = fixed::floatToQ28(blob.at(kNegA1, s, c));
      const int32_t negA2 = fixed::floatToQ28(blob.at(kNegA2, s, c));
      if (biquadPolesInsideUnitCircleQ28(negA1, negA2)) continue;
      // With a1 = 0 only |a2| < 1 remains of the condition. For a2 = 1.5 this fails and -a2 is
      // named; for a1 = -1.9 and a2 = 0.8 it holds, and -a1 is named because 1.9 >= 1.8.
      const bool radiusOk = biquadPolesInsideUnitCircleQ28(0, negA2);
      // Name the coefficient that breaks the condition: -a2 for the radius,
      // -a1 for the real pole outside.
      const int table = radiusOk ? kNegA1 : kNegA2;
      char text[200];
      std::snprintf(text, sizeof text, ": unstable (a1 = %.9g, a2 = %.9g: %s)",
                    static_cast<double>(-negA1) / kQ28Scale, static_cast<double>(-negA2) / kQ28Scale,
                    radiusOk ? "|a1| >= 1 + a2" : "|a2| >= 1");
      result.problems.push_back({ProblemKind::kUnstable, table, s, c, tableName(table),
                                 static_cast<double>(radiusOk ? -negA1 : -negA2) / kQ28Scale,
                                 place(table, s, c) + text});
    }
  }
  return result;
}

Difference compare(const Blob& a, const Blob& b, std::size_t keep) {
  Difference diff;
  char line[160];
  const auto headerFloat = [&](const char* name, float x, float y) {
    // Bits are compared, so two identical NaNs are equal while 0.0 and -0.0 differ.
    if (std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y)) return;
    std::snprintf(line, sizeof line, "%s: %.7g vs %.7g (word %d vs %d)", name,
                  static_cast<double>(x), static_cast<double>(y), gainWordOf(x), gainWordOf(y));
    diff.header.emplace_back(line);
  };
  const auto headerWord = [&](const char* name, int32_t x, int32_t y) {
    if (x == y) return;
    std::snprintf(line, sizeof line, "%s: %d vs %d", name, x, y);
    diff.header.emplace_back(line);
  };
  headerFloat("inputGainDb", a.header.inputGainDb, b.header.inputGainDb);
  headerFloat("outputGainDb", a.header.outputGainDb, b.header.outputGainDb);
  headerWord("boostCeiling", a.header.boostCeiling, b.header.boostCeiling);
  headerWord("slopeSelect", a.header.slopeSelect, b.header.slopeSelect);

  for (int s = 0; s < kSections; ++s) {
    SectionDifference& section = diff.sections[s];
    for (int c = 0; c < kColumns; ++c) {
      bool differs = false;
      bool differsQ28 = false;
      for (int t = 0; t < kTables; ++t) {
        const float x = a.at(t, s, c);
        const float y = b.at(t, s, c);
        if (std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y)) continue;
        differs = true;
        ++diff.elementsDiffering;
        const int32_t qx = fixed::floatToQ28(x);
        const int32_t qy = fixed::floatToQ28(y);
        // Floats may differ and still run alike: 0 and 1e-10 are both word 0, as 1e-10 * 2^28 is
        // about 0.03. Such a column counts in columnsDiffering only.
        if (qx != qy) differsQ28 = true;
        const double delta = std::fabs(static_cast<double>(x) - static_cast<double>(y));
        if (!(delta <= section.largest)) {  // also takes a NaN difference
          section.largest = delta;
          section.largestTable = t;
          section.largestColumn = c;
        }
        // Keeps the first differences in order of section, column and table; the counters go on
        // past keep.
        if (diff.first.size() < keep) diff.first.push_back({t, s, c, x, y, qx, qy});
      }
      section.columnsDiffering += differs ? 1 : 0;
      section.columnsDifferingQ28 += differsQ28 ? 1 : 0;
    }
  }
  return diff;
}

// True when each column has a section whose three numerator coefficients are zero. Zero is judged
// after Q28 conversion, so tiny floats count as zero. One column without such a section makes the
// answer false.
bool outputsSilence(const Blob& blob) {
  for (int column = 0; column < kColumns; ++column) {
    bool muted = false;
    for (int section = 0; section < kSections && !muted; ++section) {
      muted = runValue(blob, kB0, section, column) == 0.0 && runValue(blob, kB1, section, column) == 0.0 &&
              runValue(blob, kB2, section, column) == 0.0;
    }
    if (!muted) return false;
  }
  return true;
}

bool outputsSilence(std::span<const uint8_t> bytes) {
  auto blob = std::make_unique<Blob>();
  // Bytes of the wrong size give false, so false does not mean that the blob is valid.
  return decode(bytes, *blob) && outputsSilence(*blob);
}

double runValue(const Blob& blob, int table, int section, int column) {
  return static_cast<double>(fixed::floatToQ28(blob.at(table, section, column))) / kQ28Scale;
}

double sectionResponseDb(const Blob& blob, int section, int column, double frequencyHz,
                         double sampleRate) {
  const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
  // The response is the transfer function on the unit circle. At a quarter of the sample rate w is
  // pi / 2, so z^-1 is -i and z^-2 is -1.
  const std::complex<double> z1 = std::polar(1.0, -w);  // z^-1
  const std::complex<double> z2 = z1 * z1;
  const double b0 = runValue(blob, kB0, section, column);
  const double b1 = runValue(blob, kB1, section, column);
  const double b2 = runValue(blob, kB2, section, column);
  // The tables hold the negated denominator coefficients, so the sign is turned back for 1 + a1
  // z^-1 + a2 z^-2.
  const double a1 = -runValue(blob, kNegA1, section, column);
  const double a2 = -runValue(blob, kNegA2, section, column);
  const std::complex<double> numerator = b0 + b1 * z1 + b2 * z2;
  const std::complex<double> denominator = 1.0 + a1 * z1 + a2 * z2;
  return 20.0 * std::log10(std::abs(numerator) / std::abs(denominator));
}

// Finds the highest point in two stages: a grid even in log frequency from 10 Hz to just below
// half the rate, then a finer search around the best point. At 44100 Hz neighbouring grid points
// are about 0.4 % apart.
ResponsePeak columnPeak(const Blob& blob, int section, int column, double sampleRate) {
  constexpr int kGrid = 2000;
  const double lo = std::log(10.0);
  const double hi = std::log(0.4999 * sampleRate);
  const auto at = [&](double logHz) {
    return sectionResponseDb(blob, section, column, std::exp(logHz), sampleRate);
  };
  int best = 0;
  double bestDb = at(lo);
  for (int i = 1; i <= kGrid; ++i) {
    const double db = at(lo + (hi - lo) * i / kGrid);
    if (db > bestDb) {
      bestDb = db;
      best = i;
    }
  }
  // Golden-section search between the neighbours of the best grid point.
  double a = lo + (hi - lo) * std::max(0, best - 1) / kGrid;
  double b = lo + (hi - lo) * std::min(kGrid, best + 1) / kGrid;
  constexpr double kGolden = 0.6180339887498949;
  // Each round keeps 0.618 of the bracket, so 60 rounds shrink it to about 3e-13 of its width.
  for (int i = 0; i < 60; ++i) {
    const double c = b - kGolden * (b - a);
    const double d = a + kGolden * (b - a);
    if (at(c) > at(d)) {
      b = d;
    } else {
      a = c;
    }
  }
  const double x = (a + b) / 2.0;
  const double db = at(x);
  // The grid point is the fallback when the search ends lower, so the result is never below the
  // best grid value.
  if (db >= bestDb) return {db, std::exp(x)};
  return {bestDb, std::exp(lo + (hi - lo) * best / kGrid)};
}

LawModel lawModelOf(const Header& header) {
  // The stage is large; keep it off the stack.
  auto stage = std::make_unique<FilterBankStage>();
  // Set before setup(), which is told by the coefficient source word below to work from the loaded
  // set.
  stage->loadedSet().slopeSelect = header.slopeSelect;
  StageConfig words{};
  words.params[kWordCoefficientSource] = kCoefficientSourceLoaded;
  words.params[kWordBoostCeilingDb] = header.boostCeiling;
  words.params[kWordInputGain] = gainWordOf(header.inputGainDb);
  words.params[kWordOutputGain] = gainWordOf(header.outputGainDb);
  const EngineConfig config{};
  stage->setup(words, config);
  LawModel law;
  constexpr double kQ52 = 4503599627370496.0;  // 2^52
  law.interceptDb = static_cast<double>(stage->levelIntercept()) / kQ52;
  // t = (a * 4096 * slope + intercept) / 2^52 dB.
  law.slopeDbPerUnit = -static_cast<double>(stage->levelSlope()) * 4096.0 / kQ52;
  // Gains are words with 12 fraction bits, so 4096 is a factor of 1.0.
  law.inputGain = stage->inputGain() / 4096.0;
  law.outputGain = stage->outputGain() / 4096.0;
  return law;
}

int lawStep(const LawModel& law, double peak) {
  const double boostDb = law.interceptDb - law.slopeDbPerUnit * peak;
  const double step = std::floor(boostDb / kDbPerStep);
  // Written as a negation so that NaN also gives step 0. The limit of 400 is tested before the
  // cast, since a double too large for int must not be converted. A boost worth 2.7 steps gives
  // step 2.
  if (!(step > 0.0)) return 0;
  return step >= 400.0 ? 400 : static_cast<int>(step);
}

}  // namespace velcvx::tuning
