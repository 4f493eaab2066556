// cvx process over several inputs into a folder: each input is one
// single-file run of `cvx process` (this executable again, as a process of
// its own), up to `jobs` of them at once, so that each file has a core and
// the runs share nothing. Each output is put in place by its own run only
// when that run succeeded, so a failed input leaves nothing in the folder
// and the others complete.
#pragma once

#include <string>
#include <vector>

namespace velcvx::tools {

struct BatchRequest {
  std::vector<std::string> inputs;
  std::string folder;                  // where OUTPUT/NAME goes, NAME that of the input
  int jobs = 0;                        // runs at once; 0: one per usable CPU
  std::vector<std::string> options;    // given to every single-file run
  bool registerFirst = false;          // the first run alone, with --register
};

// Whether the paths of `cvx process` ask for the batch form: a last path
// that ends in '/', or that is a folder after more than one input (or after
// one, with -j). A plain `IN FOLDER` stays the single-file form, which
// refuses a folder, and `IN A B` is still a usage error.
bool isBatchForm(const std::vector<std::string>& paths, bool jobsGiven);

// The output path of `input` in `folder`: the folder, then the input's file
// name.
std::string batchOutputPath(const std::string& folder, const std::string& input);

// Runs the batch: a progress line on a terminal (files done of all), then
// each failed input named with its run's message, each warning of a run
// that succeeded named with its input, and a summary line on standard
// output. Returns 0 when every input was processed, 1 when any failed, 2
// for a request that cannot run at all (nothing is started then).
// SIGINT, SIGTERM and SIGHUP are passed on to the runs, which remove their
// temporary files; the batch then ends with 128 + the signal's number.
int runProcessBatch(const BatchRequest& request);

}  // namespace velcvx::tools
