// The "ClarivoxData" coefficient blob as a tuning's tools see it: the
// floats and words as stored (not yet converted for the engine), how to make
// one from the built-in set (a parametric design is tuning.h's designBlob),
// how to check one, compare two and evaluate their responses.
//
// The layout (16056 bytes, little-endian) is the one of
// tuning/coefficient_blob.h, which also holds the product's own reader;
// encode and decode here keep the floats as stored.
//
// Whether the product takes a blob is decided by parseCoefficientBlob; the
// checks here are stricter and say what a tuning should hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/filterbank/coefficient_set.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tuning {

inline constexpr std::size_t kBlobSize = kBlobBytes;  // the layout of tuning/coefficient_blob.h
inline constexpr int kSections = kSectionCount;    // 2
inline constexpr int kColumns = kBoostColumns;     // 401
inline constexpr int kEntries = kTableEntries;     // 802 per table
inline constexpr int kTables = 5;

enum Table { kB0 = 0, kB1, kB2, kNegA1, kNegA2 };

// "b0", "b1", "b2", "-a1", "-a2".
const char* tableName(int table);

struct Header {
  float inputGainDb = 0.0f;
  float outputGainDb = 0.0f;
  int32_t boostCeiling = 20;  // whole dB
  int32_t slopeSelect = 500;
};

struct Blob {
  Header header;
  std::array<std::array<float, kEntries>, kTables> tables{};

  float at(int table, int section, int column) const {
    return tables[table][section * kColumns + column];
  }
  float& at(int table, int section, int column) {
    return tables[table][section * kColumns + column];
  }
};

// The header `make` writes unless told otherwise. The built-in coefficient
// set's defaults are gain words 515 and 25844 (both outside -200..200, so the
// filter bank runs at unity gain), ceiling 14 dB and slopeSelect 500. A blob
// reaches words 2 and 3 as dB x 10, so 51.5 and 2584.4 dB give exactly 515
// and 25844: reading the default blob leaves the product's configuration
// exactly at its defaults.
Header productDefaultHeader();

// True for a header whose gains give exactly the product's default words.
bool hasProductDefaultGains(const Header& header);

// The gain conversion of the settings store: gainDb x 10 in single
// precision, truncated toward zero. Defined for finite values whose product
// fits in 32 bits (callers check); others give 0.
int32_t gainWordOf(float gainDb);

// Encodes to the 16056-byte little-endian layout.
std::vector<uint8_t> encode(const Blob& blob);

// Decodes `bytes`; false (and `blob` untouched) unless they are exactly
// kBlobSize long. Any bit pattern decodes; check() judges the values.
bool decode(std::span<const uint8_t> bytes, Blob& blob);

// A blob holding sections 0 and 1 of `set` (each Q28 value divided by 2^28,
// as a float; exact for every value that came from a float) and `header`.
Blob fromCoefficientSet(const CoefficientSet& set, const Header& header);

// The built-in coefficient set with productDefaultHeader().
Blob builtinBlob();

// ---- checking ----

enum class ProblemKind {
  kSize,          // not exactly kBlobSize bytes
  kNotFinite,     // NaN or infinity
  kMagnitude,     // coefficient of magnitude 8.0 or more (beyond Q28 in 32 bits)
  kGainRange,     // a gain outside -20..+20 dB (word outside -200..200)
  kUnstable,      // a column whose poles are not inside the unit circle
};

const char* problemKindName(ProblemKind kind);

// Where a problem is: a header field (table < 0) or a table element.
struct Problem {
  ProblemKind kind{};
  int table = -1;       // 0..4, or -1 for the header or the whole blob
  int section = -1;
  int column = -1;
  std::string field;    // header field name, or the table name
  double value = 0.0;
  std::string message;  // one line, naming the place
};

struct CheckResult {
  std::vector<Problem> problems;  // in blob order; problems.front() is the first offender
  bool ok() const { return problems.empty(); }
};

// Checks the raw bytes: the size, then check(Blob).
CheckResult check(std::span<const uint8_t> bytes);

// Checks, in this order: the header gains (finite; words within -200..200,
// or exactly the product's default words); every table value in blob order
// (finite, magnitude below 8.0); then, section by section and column by
// column, stability of the Q28 coefficients the product would run: with
// a1 = -(-a1) and a2 = -(-a2), |a2| < 1 and |a1| < 1 + a2.
CheckResult check(const Blob& blob);

// ---- what it does ----

// Whether the product's equaliser, running this blob, outputs nothing but
// silence: at every boost step one of the two cascaded sections has b0, b1
// and b2 all 0 in the Q28 words it runs (runValue), so that section, and the
// cascade after it, give 0 for any input. Such a blob (all coefficients 0,
// say) passes check() and the product's parser: the product takes it and
// mutes the audio, so every front end that shows or writes a blob says so.
bool outputsSilence(const Blob& blob);
// The same for raw bytes: false for bytes that are not a blob.
bool outputsSilence(std::span<const uint8_t> bytes);

// What a front end says of a blob for which outputsSilence holds.
inline constexpr const char* kSilentTuningNote =
    "this tuning outputs silence: at every boost step a section's b0, b1 and b2 are all 0, so the "
    "effect, which accepts it, mutes the audio";

// ---- comparing ----

struct ElementDifference {
  int table = 0;
  int section = 0;
  int column = 0;
  float a = 0.0f;
  float b = 0.0f;
  int32_t q28A = 0;
  int32_t q28B = 0;
};

struct SectionDifference {
  int columnsDiffering = 0;      // columns with any float differing
  int columnsDifferingQ28 = 0;   // columns the product would run differently
  double largest = 0.0;          // largest |a - b| in the section
  int largestTable = -1;
  int largestColumn = -1;
};

struct Difference {
  std::vector<std::string> header;  // one line per differing header field
  std::array<SectionDifference, kSections> sections{};
  std::vector<ElementDifference> first;  // the first differing elements, column by column
  int elementsDiffering = 0;
  bool same() const { return header.empty() && elementsDiffering == 0; }
};

// Compares column by column (section 0 columns 0..400, then section 1; within
// a column b0, b1, b2, -a1, -a2), keeping the first `keep` differing
// elements. Floats compare by bit pattern, so NaNs of one pattern are equal.
Difference compare(const Blob& a, const Blob& b, std::size_t keep);

// ---- responses ----

// The Q28 coefficients the product takes for element (table, section,
// column), as a double (the Q28 value / 2^28).
double runValue(const Blob& blob, int table, int section, int column);

// |H| in dB of one section at one column at `frequencyHz` for a stream at
// `sampleRate`, from the coefficients the product runs (runValue).
double sectionResponseDb(const Blob& blob, int section, int column, double frequencyHz,
                         double sampleRate);

// The largest response of a column between 10 Hz and just below half the
// rate, and where it lies (a fine logarithmic grid, refined around its best
// point).
struct ResponsePeak {
  double db = 0.0;
  double hz = 0.0;
};
ResponsePeak columnPeak(const Blob& blob, int section, int column, double sampleRate);

// The column that serves boost step `step` (0..400).
constexpr int columnForStep(int step) { return kColumns - 1 - step; }

// ---- the boost law ----

// What the filter bank makes of a header, taken from the stage's own setup
// (so the constants are the product's): the boost the law allows at zero
// peak, how fast it falls with the detector's peak, and the gains
// processing applies.
struct LawModel {
  double interceptDb = 0.0;     // boost allowed at zero peak, dB (before the 0..20 dB limit)
  double slopeDbPerUnit = 0.0;  // boost lost per unit of detector peak (sample units), dB
  double inputGain = 1.0;       // linear, as processing applies it
  double outputGain = 1.0;
};

LawModel lawModelOf(const Header& header);

// The steady boost step (0..400, 0.05 dB each) the law gives for a detector
// peak of `peak` sample units (the input times the input gain, through both
// sections at full boost), once the peak history is full of that peak.
int lawStep(const LawModel& law, double peak);

inline constexpr double kDbPerStep = 0.05;

}  // namespace velcvx::tuning
