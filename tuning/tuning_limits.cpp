/*
 * Keeps one constant table of ranges for a tuning's settable fields and answers from it: a lookup,
 * a check of a whole tuning and a JSON rendering. The lookup indexes the table by the enum's
 * value, so rows and enumerators must stay in the same order. Defaults are not in the table; they
 * are read from the built-in sections and set when asked for. Nothing here clamps or changes a
 * tuning, it only reports.
 */
#include "tuning/tuning_limits.h"

#include <cstdio>

#include "engine/filterbank/builtin_tables.h"

namespace velcvx::tuning {

namespace {

constexpr Limit kLimits[] = {
    {Field::kCentreHz, "centreHz", "Hz", 20.0, 20000.0, false,
     "the audible band; its top lies below half the design rate (22050 Hz), the highest centre a section "
     "can be designed at"},
    {Field::kFullBoostDb, "fullBoostDb", "dB", -24.0, 24.0, false,
     "a correction, not an effect: the built-in tuning boosts 19 dB, and further out a low-Q section's "
     "coefficients soon leave what Q28 holds (magnitude below 8), which the design refuses"},
    {Field::kQ, "q", "", 0.1, 10.0, false,
     "from a section several octaves wide (0.1) to a narrow peak (10); beyond, single-precision "
     "coefficients of a low centre no longer hold the peak designed"},
    {Field::kInputGainDb, "inputGainDb", "dB", -20.0, 20.0, false,
     "the filter bank's gain table holds -200..200 tenths of a dB; a gain outside runs at 0 dB"},
    {Field::kOutputGainDb, "outputGainDb", "dB", -20.0, 20.0, false,
     "the filter bank's gain table holds -200..200 tenths of a dB; a gain outside runs at 0 dB"},
    {Field::kBoostCeilingDb, "boostCeilingDb", "dB", 0.0, static_cast<double>(kCeilingFallbackAboveDb), true,
     "above 20 dB the filter bank falls back to the set's default ceiling (14 dB); below 0 dB it allows "
     "next to no boost (none at all below -1 dB)"},
    {Field::kSlopeSelect, "slopeSelect", "", 0.0, 500.0, true,
     "the boost law has five slopes, chosen at 100, 200, 300 and 500: a selector above 500 acts as 500 "
     "and one below 0 as 0"},
};
// The last enumerator's value plus one must equal the row count, here 6 + 1 = 7. This compares
// counts only: two swapped rows would still build, and limitOf would then return the wrong range.
static_assert(static_cast<int>(Field::kSlopeSelect) + 1 == std::size(kLimits));

bool isSectionField(Field field) {
  return field == Field::kCentreHz || field == Field::kFullBoostDb || field == Field::kQ;
}

// Shortest text that reads back as `value` (the table's values are short).
std::string number(double value) {
  // Fifteen digits print 0.1 as 0.1; seventeen would print 0.10000000000000001.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Escapes quotes and backslashes only, so the table's strings must hold no control characters such
// as a newline, which JSON forbids raw inside a string.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

void checkField(Field field, int section, double value, std::vector<OutOfRange>& out) {
  const Limit& limit = limitOf(field);
  // Both ends count as inside. Asking whether the value is inside, not outside, also gets a NaN
  // reported, since both comparisons are false for it.
  if (value >= limit.min && value <= limit.max) return;
  const std::string where = section >= 0 ? "section " + std::to_string(section) + ": " : "";
  char text[200];
  std::snprintf(text, sizeof text, "%s%s is %g%s%s, outside %g..%g%s%s", where.c_str(), limit.name, value,
                *limit.unit ? " " : "", limit.unit, limit.min, limit.max, *limit.unit ? " " : "", limit.unit);
  out.push_back(OutOfRange{field, section, text});
}

}  // namespace

std::span<const Limit> limits() { return kLimits; }

const Limit& limitOf(Field field) { return kLimits[static_cast<int>(field)]; }

// A section other than 1 reads section 0, so the -1 of a header field cannot index outside the
// array.
double defaultOf(Field field, int section) {
  const design::SectionParameters& s = design::kBuiltinSections[section == 1 ? 1 : 0];
  switch (field) {
    case Field::kCentreHz: return s.centreHz;
    case Field::kFullBoostDb: return s.fullGainDb;
    case Field::kQ: return s.q;
    case Field::kInputGainDb:
    case Field::kOutputGainDb: return 0.0;
    case Field::kBoostCeilingDb: return factorySet.defaultCeiling;
    case Field::kSlopeSelect: return factorySet.slopeSelect;
  }
  // Reached only for a value that is no enumerator; leaving out a default label lets compilers
  // warn when a new field has no case.
  return 0.0;
}

std::vector<OutOfRange> outsideLimits(const Tuning& tuning) {
  std::vector<OutOfRange> out;
  for (int s = 0; s < kSections; ++s) {
    const SectionDesign& d = tuning.sections[static_cast<std::size_t>(s)];
    checkField(Field::kCentreHz, s, d.centreHz, out);
    checkField(Field::kFullBoostDb, s, d.fullGainDb, out);
    checkField(Field::kQ, s, d.q, out);
  }
  // The exemption covers the pair: either both gains are checked or neither is.
  if (!hasProductDefaultGains(tuning.header)) {
    checkField(Field::kInputGainDb, -1, static_cast<double>(tuning.header.inputGainDb), out);
    checkField(Field::kOutputGainDb, -1, static_cast<double>(tuning.header.outputGainDb), out);
  }
  checkField(Field::kBoostCeilingDb, -1, tuning.header.boostCeiling, out);
  checkField(Field::kSlopeSelect, -1, tuning.header.slopeSelect, out);
  return out;
}

std::string limitsJson() {
  std::string out = "[";
  for (const Limit& limit : kLimits) {
    // Before the first object the text is just the opening bracket, so a size above 1 means a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + quoted(limit.name) + ",\"unit\":" + quoted(limit.unit) + ",\"min\":" + number(limit.min) +
           ",\"max\":" + number(limit.max) + ",\"whole\":" + (limit.whole ? "true" : "false") + ",\"defaults\":[";
    out += number(defaultOf(limit.field, 0));
    if (isSectionField(limit.field)) out += "," + number(defaultOf(limit.field, 1));
    out += "],\"reason\":" + quoted(limit.reason) + "}";
  }
  return out + "]";
}

}  // namespace velcvx::tuning
