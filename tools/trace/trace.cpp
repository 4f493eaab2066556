/*
 * Turns trace rows into CSV text and back. The writer computes the two dB columns from the stored
 * gain and step; the reader checks that they are there but ignores what they hold. Reading stops
 * at the first bad line, and the rows before it stay in the caller's vector. A header with no rows
 * is a valid trace, while empty text is not.
 */
#include "tools/trace/trace.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace velcvx::tools {

double levelerGainDb(int32_t gainQ28) {
  if (gainQ28 <= 0) return -std::numeric_limits<double>::infinity();
  // The divisor is 2^28, so a gain of 134217728 is a ratio of 0.5, about -6.02 dB.
  return 20.0 * std::log10(gainQ28 / 268435456.0);
}

std::string formatTraceCsv(const std::vector<TraceRow>& rows) {
  std::string out = kTraceHeader;
  out += '\n';
  char line[160];
  for (const TraceRow& r : rows) {
    std::snprintf(line, sizeof line, "%" PRId64 ",%.6f,%d,%" PRId32 ",%.4f,%" PRId32 ",%.2f\n",
                  r.block, r.timeSeconds, r.levelerOn ? 1 : 0, r.levelerGainQ28,
                  levelerGainDb(r.levelerGainQ28), r.boostStep, 0.05 * r.boostStep);
    out += line;
  }
  return out;
}

namespace {

bool parseLong(const std::string& field, long long& out) {
  if (field.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(field.c_str(), &end, 10);
  return end == field.c_str() + field.size();
}

// A block's start time: a finite, non-negative number of seconds, below
// 10^12 s (the writer's fixed-point form of any such time fits its line).
bool parseTime(const std::string& field, double& out) {
  if (field.empty()) return false;
  char* end = nullptr;
  out = std::strtod(field.c_str(), &end);
  return end == field.c_str() + field.size() && std::isfinite(out) && out >= 0.0 && out < 1e12;
}

}  // namespace

bool parseTraceCsv(const std::string& text, std::vector<TraceRow>& rows, std::string& problem) {
  rows.clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      if (line != kTraceHeader) {
        problem = "line 1: not a trace (expected the header \"" + std::string(kTraceHeader) + "\")";
        return false;
      }
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      // For the last field comma is npos, and substr cuts the oversized length at the end of the
      // line. A trailing comma yields one more, empty field.
      fields.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    TraceRow row;
    long long block = 0, on = 0, gain = 0, step = 0;
    // The ranges are checked on the long long values, before the casts below narrow them to 32
    // bits.
    if (fields.size() != 7 || !parseLong(fields[0], block) || !parseTime(fields[1], row.timeSeconds) ||
        !parseLong(fields[2], on) || !parseLong(fields[3], gain) || !parseLong(fields[5], step) ||
        (on != 0 && on != 1) || gain < INT32_MIN || gain > INT32_MAX || step < 0 || step > 400) {
      problem = "line " + std::to_string(number) + ": not a trace row";
      return false;
    }
    row.block = block;
    row.levelerOn = on == 1;
    row.levelerGainQ28 = static_cast<int32_t>(gain);
    row.boostStep = static_cast<int32_t>(step);
    rows.push_back(row);
  }
  if (number == 0) {
    problem = "the trace is empty";
    return false;
  }
  return true;
}

}  // namespace velcvx::tools
