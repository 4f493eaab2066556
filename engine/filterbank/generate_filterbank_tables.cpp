// Generates builtin_tables.cpp: the built-in coefficient set (factorySet) and
// gainTable of the filter bank.
//
// Usage: generate_filterbank_tables [OUTPUT]   (standard output without OUTPUT)
//
// Coefficient recipe: for each of the two built-in sections
// (design::kBuiltinSections), column c of 401 is a peaking-EQ biquad after the
// Audio EQ Cookbook at design::kDesignRate with a gain of
// Gmax * min(1, (400 - c) / 380) dB, computed in double precision and
// normalised by a0 (design::designColumn in peaking_design.h, shared with the
// tuning library that designs coefficient blobs), then stored as a
// single-precision value and converted to Q28 with fixed::floatToQ28.
//
// The output must be the same on every compiler and platform. The Q28 step is
// exact single-precision arithmetic. The double-precision design uses pow, sin
// and cos, whose last bit may differ between C libraries; the generator
// therefore checks that every designed value lies far (kMinMarginUlps) from
// the midpoint between two floats, so that no library within that many units
// of the exact result rounds it to another float, and that every gain-table
// value lies far from an integer. It fails instead of writing a table that
// another library could change.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "engine/filterbank/peaking_design.h"
#include "engine/core/fixed_point.h"

static_assert(FLT_EVAL_METHOD == 0, "the tables need strict single and double precision");

namespace {

using velcvx::kBoostColumns;
using velcvx::kSectionCount;
using velcvx::kTableEntries;

static_assert(std::size(velcvx::design::kBuiltinSections) == kSectionCount);

// A designed value closer than this (in units of its own double ulp) to a
// rounding midpoint between floats is rejected. The built-in sets keep more
// than 50000.
constexpr double kMinMarginUlps = 1024.0;
// A gain-table value closer than this to an integer is rejected (the closest
// is about 0.002 away).
constexpr double kMinIntegerDistance = 1e-6;

constexpr int kDefaultInputGainTenths = -180;  // -18 dB
constexpr int kDefaultOutputGainTenths = 160;  // +16 dB
constexpr int32_t kDefaultCeilingDb = 14;
constexpr int32_t kDefaultSlopeSelect = 500;

enum Table { kB0, kB1, kB2, kNegA1, kNegA2, kTableCount };
constexpr const char* kTableNames[kTableCount] = {"b0", "b1", "b2", "-a1", "-a2"};

// Distance from v to the nearest midpoint between two adjacent floats, in
// units of v's double ulp.
double floatRoundingMargin(double v) {
  const float f = static_cast<float>(v);
  const auto below = static_cast<double>(std::nextafter(f, -HUGE_VALF));
  const auto above = static_cast<double>(std::nextafter(f, HUGE_VALF));
  const double lowMid = (static_cast<double>(f) + below) / 2.0;
  const double highMid = (static_cast<double>(f) + above) / 2.0;
  const double distance = std::fmin(std::fabs(v - lowMid), std::fabs(v - highMid));
  const double ulp = std::nextafter(std::fabs(v), HUGE_VAL) - std::fabs(v);
  return distance / ulp;
}

bool designTables(std::vector<int32_t> (&tables)[kTableCount]) {
  bool ok = true;
  for (auto& table : tables) table.assign(kTableEntries, 0);
  for (int s = 0; s < kSectionCount; ++s) {
    for (int c = 0; c < kBoostColumns; ++c) {
      const velcvx::design::BiquadDesign d = velcvx::design::designColumn(
          velcvx::design::kBuiltinSections[s], c, velcvx::design::kDesignRate);
      const double value[kTableCount] = {d.b0, d.b1, d.b2, d.negA1, d.negA2};
      for (int t = 0; t < kTableCount; ++t) {
        const double v = value[t];
        if (floatRoundingMargin(v) < kMinMarginUlps) {
          std::fprintf(stderr, "%s section %d column %d: %.17g is too close to a float midpoint\n",
                       kTableNames[t], s, c, v);
          ok = false;
        }
        tables[t][s * kBoostColumns + c] = velcvx::fixed::floatToQ28(static_cast<float>(v));
      }
    }
  }
  return ok;
}

bool designGainTable(std::vector<int32_t>& gains) {
  bool ok = true;
  gains.assign(velcvx::kGainTableSize, 0);
  for (int k = 0; k < velcvx::kGainTableSize; ++k) {
    const int tenths = k - velcvx::kGainTableCentre;
    if (tenths % 200 == 0) {
      // Whole powers of ten: exact in integers (4096 / 10 = 409.6 -> 409).
      gains[k] = tenths < 0 ? 4096 / 10 : tenths == 0 ? 4096 : 40960;
      continue;
    }
    const double v = 4096.0 * std::pow(10.0, tenths / 200.0);
    if (std::fabs(v - std::round(v)) < kMinIntegerDistance) {
      std::fprintf(stderr, "gainTable[%d]: %.17g is too close to an integer\n", k, v);
      ok = false;
    }
    gains[k] = static_cast<int32_t>(v);
  }
  return ok;
}

void appendTable(std::string& out, const char* comment, const std::vector<int32_t>& values) {
  char line[32];
  out += "    // ";
  out += comment;
  out += "\n    {";
  for (size_t i = 0; i < values.size(); ++i) {
    out += i % 8 == 0 ? "\n        " : " ";
    std::snprintf(line, sizeof line, "%d,", values[i]);
    out += line;
  }
  out += "\n    },\n";
}

std::string renderSource(const std::vector<int32_t> (&tables)[kTableCount],
                         const std::vector<int32_t>& gains) {
  const int32_t defaultInputGain = gains[velcvx::kGainTableCentre + kDefaultInputGainTenths];
  const int32_t defaultOutputGain = gains[velcvx::kGainTableCentre + kDefaultOutputGainTenths];
  std::string header;
  const auto headerWord = [&header](int32_t value, const char* comment) {
    char number[16];
    char line[96];
    std::snprintf(number, sizeof number, "%d,", value);
    std::snprintf(line, sizeof line, "    %-8s// %s\n", number, comment);
    header += line;
  };
  headerWord(defaultInputGain, "defaultInputGain, Q12 (-18 dB)");
  headerWord(defaultOutputGain, "defaultOutputGain, Q12 (+16 dB)");
  headerWord(kDefaultCeilingDb, "defaultCeiling, dB");
  headerWord(kDefaultSlopeSelect, "slopeSelect");

  std::string out;
  out += "// Built-in filter-bank tables. Generated by generate_filterbank_tables\n";
  out += "// (engine/filterbank/generate_filterbank_tables.cpp); do not edit. Rebuild with\n";
  out += "// the target regenerate_filterbank_tables.\n";
  out += "#include \"engine/filterbank/builtin_tables.h\"\n\n";
  out += "namespace velcvx {\n\n";
  out += "// Q28 tables: section 0, columns 0..400, then section 1; column c serves boost\n";
  out += "// step 400 - c.\n";
  out += "constinit const CoefficientSet factorySet = {\n";
  out += header;
  appendTable(out, "b0", tables[kB0]);
  appendTable(out, "b1", tables[kB1]);
  appendTable(out, "b2", tables[kB2]);
  appendTable(out, "-a1", tables[kNegA1]);
  appendTable(out, "-a2", tables[kNegA2]);
  out += "};\n\n";
  out += "// Q12 gains for -20.0 .. +20.0 dB in tenths of a dB.\n";
  out += "constinit const int32_t gainTable[kGainTableSize] = {";
  char value[32];
  for (size_t i = 0; i < gains.size(); ++i) {
    out += i % 10 == 0 ? "\n    " : " ";
    std::snprintf(value, sizeof value, "%d,", gains[i]);
    out += value;
  }
  out += "\n};\n\n}  // namespace velcvx\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::vector<int32_t> tables[kTableCount];
  std::vector<int32_t> gains;
  const bool designed = designTables(tables);
  const bool gained = designGainTable(gains);
  if (!designed || !gained) return 1;

  const std::string source = renderSource(tables, gains);
  std::FILE* file = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  const bool written = std::fwrite(source.data(), 1, source.size(), file) == source.size();
  const bool closed = file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "write failed\n");
    return 1;
  }
  return 0;
}
