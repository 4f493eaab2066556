/*
 * Turns the text of a response file into a curve and back. parseResponse() cuts the text into
 * lines, trims each, sets comments aside and has numbers() split the rest into fields, which it
 * checks before adding a point; the first bad line ends the reading. formatResponse() writes
 * comments and points in a form that parseResponse() accepts.
 */
#include "measure/response_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velcvx::measure {

namespace {

// Expects a trimmed line. This test has to come before the splitting, where ';' is a separator.
bool isComment(std::string_view line) {
  return line.starts_with('*') || line.starts_with('#') || line.starts_with(';') || line.starts_with("//");
}

// The three bytes at the end of the first set are the UTF-8 byte order mark, which would otherwise
// stick to the first field or hide a comment sign. Trimming '\r' takes care of CRLF files.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\xef\xbb\xbf");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The fields of a line as numbers; false when a field is not one.
bool numbers(std::string_view line, std::vector<double>& out) {
  // A run of separators counts as one, so "50, 1.5, 10" gives three fields.
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',' || line[i] == ';')) ++i;
    if (i >= line.size()) break;
    std::size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != ',' && line[end] != ';') ++end;
    // strtod needs a terminated string, which a view into the text does not give.
    const std::string field(line.substr(i, end - i));
    char* stop = nullptr;
    errno = 0;
    const double v = std::strtod(field.c_str(), &stop);
    // The whole field must be used up: "12x" stops at the 'x' and is refused. "nan" and "inf" pass
    // here and are caught by parseResponse().
    if (stop != field.c_str() + field.size()) return false;
    out.push_back(v);
    i = end;
  }
  return true;
}

}  // namespace

std::optional<ResponseCurve> parseResponse(std::string_view text, std::string& why) {
  ResponseCurve curve;
  std::vector<double> fields;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    ++lineNumber;
    const std::string_view line = trimmed(raw);
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (line.empty()) continue;
    if (isComment(line)) {
      std::string_view c = line.substr(line.starts_with("//") ? 2 : 1);
      curve.comments.emplace_back(trimmed(c));
      continue;
    }
    if (!numbers(line, fields)) {
      // Once a point has been read, the same line is an error.
      if (curve.hz.empty()) continue;  // a column heading
      why = where + "not a line of numbers: '" + std::string(line.substr(0, 60)) + "'";
      return std::nullopt;
    }
    if (fields.size() < 2) {
      why = where + "a frequency and a level are needed";
      return std::nullopt;
    }
    for (double v : fields) {
      if (!std::isfinite(v)) {
        why = where + "a value is not a finite number";
        return std::nullopt;
      }
    }
    // Written as a negation so that anything not truly above zero fails.
    if (!(fields[0] > 0.0)) {
      why = where + "the frequency is not above 0 Hz";
      return std::nullopt;
    }
    if (!curve.hz.empty() && !(fields[0] > curve.hz.back())) {
      why = where + "the frequency is not above the line before's";
      return std::nullopt;
    }
    curve.hz.push_back(fields[0]);
    curve.db.push_back(fields[1]);
    // NaN keeps the place of a missing phase, so the three vectors stay equally long. Fields after
    // the third are ignored.
    curve.phaseDeg.push_back(fields.size() >= 3 ? fields[2] : std::nan(""));
  }
  if (curve.hz.empty()) {
    why = "no response in the file (no lines of 'frequency dB [phase]')";
    return std::nullopt;
  }
  return curve;
}

std::string formatResponse(const ResponseCurve& curve) {
  std::string out;
  for (const std::string& c : curve.comments) out += "* " + c + "\n";
  bool anyPhase = false;
  for (double p : curve.phaseDeg) anyPhase = anyPhase || !std::isnan(p);
  // The heading is a comment line too, so reading the text back gives one comment more than the
  // curve had.
  out += anyPhase ? "* Freq(Hz) SPL(dB) Phase(degrees)\n" : "* Freq(Hz) SPL(dB)\n";
  char line[96];
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const double phase = i < curve.phaseDeg.size() ? curve.phaseDeg[i] : std::nan("");
    if (anyPhase) {
      // In a curve with some phases, a missing one is written as 0.00 to keep the columns even,
      // and reads back as 0.
      std::snprintf(line, sizeof line, "%.6f %.3f %.2f\n", curve.hz[i], curve.db[i], std::isnan(phase) ? 0.0 : phase);
    } else {
      std::snprintf(line, sizeof line, "%.6f %.3f\n", curve.hz[i], curve.db[i]);
    }
    out += line;
  }
  return out;
}

}  // namespace velcvx::measure
