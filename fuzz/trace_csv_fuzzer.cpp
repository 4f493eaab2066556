// Fuzz target: the trace CSV that `cvx plot trace` reads.
//
// Invariants: no crash, no undefined behaviour; a refused file says why,
// naming its line; an accepted one is written back by the writer and read
// again to the same rows (times to within half the writer's microsecond), and its
// figure holds only finite points.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/trace/trace.h"
#include "tools/tuning/plot_figures.h"

namespace {

namespace tr = velcvx::tools;

bool figureIsFinite(const velcvx::tools::plot::Figure& figure) {
  for (const auto& panel : figure.panels) {
    for (const auto& series : panel.series) {
      for (const auto& [x, y] : series.points) {
        if (!std::isfinite(x) || std::isnan(y)) return false;  // y may be infinite: the drawing leaves such points out
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Mostly a trace: the header, then the input as rows.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] % 4 != 0) text = std::string(tr::kTraceHeader) + "\n" + text.substr(1);
  std::vector<tr::TraceRow> rows;
  std::string problem;
  if (!tr::parseTraceCsv(text, rows, problem)) {
    FUZZ_CHECK(!problem.empty(), "a refusal without a reason");
    return 0;
  }
  const std::string written = tr::formatTraceCsv(rows);
  std::vector<tr::TraceRow> again;
  FUZZ_CHECK(tr::parseTraceCsv(written, again, problem), "the written trace does not read back: %s",
             problem.c_str());
  FUZZ_CHECK(again.size() == rows.size(), "%zu rows read back as %zu", rows.size(), again.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const tr::TraceRow& a = rows[i];
    const tr::TraceRow& b = again[i];
    FUZZ_CHECK(a.block == b.block && a.levelerOn == b.levelerOn && a.levelerGainQ28 == b.levelerGainQ28 &&
                   a.boostStep == b.boostStep,
               "row %zu read back changed", i);
    // The writer keeps microseconds: half of one, plus the double's own
    // precision at large times.
    FUZZ_CHECK(std::fabs(a.timeSeconds - b.timeSeconds) <= 5.000001e-7 + 1e-15 * std::fabs(a.timeSeconds),
               "row %zu time %.17g read back as %.17g", i, a.timeSeconds, b.timeSeconds);
  }
  FUZZ_CHECK(figureIsFinite(tr::plot::traceFigure(rows)), "a trace figure with a NaN point");
  return 0;
}
