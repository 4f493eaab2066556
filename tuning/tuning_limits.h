// The one table of what a user may set in a tuning: the range and default
// of every control, and why the range is what it is. The plugin's controls
// (lv2/clarivox.ttl, checked against this table by a test), the tuning page
// (served as JSON) and `cvx blob make` (which warns outside it) show these
// limits; the design (designEngineTuning) refuses only what the engine
// cannot run.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tuning/tuning.h"

namespace velcvx::tuning {

enum class Field {
  kCentreHz,      // each section's centre frequency
  kFullBoostDb,   // each section's boost at full boost
  kQ,             // each section's quality
  kInputGainDb,   // the header's input gain
  kOutputGainDb,  // the header's output gain
  kBoostCeilingDb,
  kSlopeSelect,
};

struct Limit {
  Field field;
  const char* name;  // the key the page and the table's JSON use
  const char* unit;  // "Hz", "dB" or "" (a plain number)
  double min;
  double max;
  bool whole;          // whole numbers only (the header's two int32 words)
  const char* reason;  // why the range ends where it does
};

// Every field once, in Field order.
std::span<const Limit> limits();
const Limit& limitOf(Field field);

// The default of a field in a section (0 or 1; ignored for header fields):
// the built-in tuning's sections, gains of 0 dB as the plugin and the page
// start (the filter bank at unity gain either way), and the built-in set's
// ceiling and slope selector.
double defaultOf(Field field, int section);

// The fields of `tuning` outside their limits, one line each naming the
// field, its value and the range (empty: every field within). Gains that
// give the product's default words (productDefaultHeader: the filter bank
// at unity gain) are the one pair taken outside the gains' range.
struct OutOfRange {
  Field field;
  int section;          // 0 or 1, or -1 for a header field
  std::string message;  // e.g. "section 0: q is 20, outside 0.1..10"
};
std::vector<OutOfRange> outsideLimits(const Tuning& tuning);

// The table as a JSON array of objects {"name", "unit", "min", "max",
// "whole", "defaults" (one per section for section fields, else one),
// "reason"}: what the tuning page's server gives the page.
std::string limitsJson();

}  // namespace velcvx::tuning
