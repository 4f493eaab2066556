// The per-block trace of a processed file: for every 1024-frame engine
// block, the automatic level control's gain and the equaliser's boost step.
// Written by `cvx process --trace` as CSV, read by `cvx plot trace`.
//
// CSV: a header line, then one line per block:
//   block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db
// time_s is the start of the block in the input (seconds); leveler_gain_q28
// is the leveler's gain at the end of the block (Q28, 268435456 = 0 dB) and
// leveler_gain_db the same in dB; boost_step is the equaliser's step for the
// block (0..400) and boost_db = 0.05 dB per step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velcvx::tools {

struct TraceRow {
  int64_t block = 0;
  double timeSeconds = 0.0;
  bool levelerOn = false;
  int32_t levelerGainQ28 = 268435456;
  int32_t boostStep = 0;
};

inline constexpr const char* kTraceHeader =
    "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db";

// The gain in dB of a Q28 gain (-inf for 0 and below).
double levelerGainDb(int32_t gainQ28);

std::string formatTraceCsv(const std::vector<TraceRow>& rows);

// Parses what formatTraceCsv writes (the dB columns are derived and not
// read back). False with `problem` naming the line otherwise.
bool parseTraceCsv(const std::string& text, std::vector<TraceRow>& rows, std::string& problem);

}  // namespace velcvx::tools
