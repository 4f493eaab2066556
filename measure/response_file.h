// The plain-text response files measurement programs export and import:
// one line per frequency, "frequency dB [phase]" (Hz, dB, degrees), comment
// lines starting with '*' (also taken: '#', ';' and "//"), fields apart by
// spaces, tabs, commas or semicolons. Written as REW's text export writes
// them: '*' comments, then "freq dB phase" lines with spaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "measure/measurement.h"

namespace velcvx::measure {

// Reads a response file. Lines before the first line of numbers that hold
// no number (a column heading) are skipped. Refuses, with `why` naming the
// line: a data line of fewer than two numbers, a number that is not finite,
// a frequency not above the one before or not positive, or no data at all.
// A curve without phase column has NaN phases.
std::optional<ResponseCurve> parseResponse(std::string_view text, std::string& why);

// The file's text: `curve.comments` as '*' lines, a heading comment, then
// one line per point (phase left out when every phase is NaN).
std::string formatResponse(const ResponseCurve& curve);

}  // namespace velcvx::measure
