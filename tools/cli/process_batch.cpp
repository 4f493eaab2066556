/*
 * Runs this same executable once per input as a child process and gathers what each child says
 * until the batch is over. The request is checked as a whole first; then children are spawned up
 * to the job limit, their output going into memfds, and a loop waits on blocked signals to learn
 * when one ends. An ended child's text is read back into its Run and printed in input order after
 * the last one. A vector of Run holds the state, and a map from process id to index leads from an
 * ended child to its Run. The signals must be blocked before the first child starts.
 */
#include "tools/cli/process_batch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tools/audio_io/pipelined_io.h"
#include "toolkit/cli_options.h"

extern char** environ;

namespace velcvx::tools {

namespace {

namespace fs = std::filesystem;

// reportComplaints strips this text from the front of a run's lines, so it has to match the prefix
// the single-file command prints.
constexpr const char* kCommand = "cvx process";

// One input's run: its process while it runs, then what it said.
struct Run {
  std::string input;
  std::string output;
  pid_t pid = -1;
  int out = -1;  // memfds holding its standard output and error
  int err = -1;
  bool done = false;
  int status = 0;  // as waitpid gives it
  std::string said;
  std::string complained;
};

std::string readAll(int fd) {
  std::string text;
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so the
  // offset stands at the end of the text and must go back to 0 before reading.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// This executable, to run again for each input.
std::string ownExecutable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// Starts `run` as `exe process OPTIONS -- IN OUT`, its standard input
// /dev/null, its standard output and error into memfds of its own, the
// signals this process blocks unblocked and at their defaults.
bool start(const std::string& exe, const std::vector<std::string>& options, bool registering, Run& run,
           std::string& problem) {
  // MFD_CLOEXEC keeps these descriptors from leaking into other children. The dup2 actions below
  // make copies without that flag, so the child keeps its descriptors 1 and 2.
  run.out = ::memfd_create("cvx-batch-stdout", MFD_CLOEXEC);
  run.err = ::memfd_create("cvx-batch-stderr", MFD_CLOEXEC);
  if (run.out < 0 || run.err < 0) {
    problem = std::string("cannot make room for a run's messages: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> words = {exe, "process"};
  words.insert(words.end(), options.begin(), options.end());
  if (registering) words.push_back("--register");
  // The "--" keeps an input whose name begins with a dash from being read as an option.
  words.insert(words.end(), {"--", run.input, run.output});
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not change from here until posix_spawn
  // returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, run.out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, run.err, STDERR_FILENO);
  sigset_t none;
  // A child inherits the caller's signal mask, in which the batch has blocked the ending signals.
  // Without an empty mask a SIGINT passed on to a run would stay pending there and not end it.
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&run.pid, exe.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message uses `rc` and not errno.
  if (rc != 0) {
    problem = "cannot start '" + exe + "': " + std::strerror(rc);
    run.pid = -1;
    return false;
  }
  return true;
}

// Called once waitpid has reaped the child, so its text is complete. The memfds are read before
// they are closed, since their contents go with the last descriptor.
void finished(Run& run, int status) {
  run.done = true;
  run.status = status;
  run.pid = -1;
  run.said = readAll(run.out);
  run.complained = readAll(run.err);
  ::close(run.out);
  ::close(run.err);
  run.out = run.err = -1;
}

// `done` is tested first because the initial status of 0 would otherwise pass for a clean exit.
bool succeeded(const Run& run) { return run.done && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

// Each line of a run's standard error, named with its input: the run's own
// "cvx process: " prefix gives way to "cvx process: INPUT: ".
void reportComplaints(const Run& run) {
  std::string text = run.complained;
  if (!succeeded(run) && run.done && WIFSIGNALED(run.status)) {
    text += std::string("ended by signal ") + std::to_string(WTERMSIG(run.status)) + "\n";
  }
  // A run ended by a signal already has text by now, so only a silent exit with a nonzero status
  // gets this line.
  if (!succeeded(run) && text.empty()) text = "failed (exit status " + std::to_string(WEXITSTATUS(run.status)) + ")\n";
  const std::string prefix = std::string(kCommand) + ": ";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.find_first_not_of(" \r") == std::string::npos) continue;
    // For the input a.wav, "cvx process: no space" is cut to "no space" and printed as "cvx
    // process: a.wav: no space".
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    std::fprintf(stderr, "%s%s: %s\n", prefix.c_str(), run.input.c_str(), line.c_str());
  }
}

void showProgress(bool shown, size_t done, size_t all, size_t failed) {
  if (!shown) return;
  std::fprintf(stderr, "\rprocessing: %zu of %zu files%s ", done, all,
               failed > 0 ? (" (" + std::to_string(failed) + " failed)").c_str() : "");
  std::fflush(stderr);
}

}  // namespace

bool isBatchForm(const std::vector<std::string>& paths, bool jobsGiven) {
  if (paths.size() < 2) return false;
  const std::string& last = paths.back();
  std::error_code ec;
  // A trailing '/' decides without looking at the disk, so a folder that does not exist still gets
  // here and is refused by runProcessBatch. With the error code given, is_directory returns false
  // instead of throwing.
  return (!last.empty() && last.back() == '/') || ((paths.size() > 2 || jobsGiven) && fs::is_directory(last, ec));
}

std::string batchOutputPath(const std::string& folder, const std::string& input) {
  // The input's own folders are dropped: "x/a.wav" into "out" gives "out/a.wav".
  return (fs::path(folder) / fs::path(input).filename()).string();
}

int runProcessBatch(const BatchRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  if (request.inputs.empty()) return cli::usageError(kCommand, "expected IN... OUTDIR/");
  std::error_code ec;
  if (!fs::is_directory(request.folder, ec)) {
    return cli::usageError(kCommand, "'" + request.folder + "' is not a folder (several inputs go into a folder)");
  }
  std::set<std::string> names;
  for (const std::string& input : request.inputs) {
    if (input == "-") return cli::usageError(kCommand, "standard input cannot be one of several inputs");
    const std::string name = fs::path(input).filename().string();
    if (name.empty() || name == "." || name == "..") {
      return cli::usageError(kCommand, "'" + input + "' names no file");
    }
    // "x/a.wav" and "y/a.wav" would both become a.wav in the folder, so they are refused before
    // anything starts.
    if (!names.insert(name).second) {
      return cli::usageError(kCommand, "two inputs are named '" + name + "'; their outputs would be one file in '" +
                                           request.folder + "'");
    }
  }
  const std::string exe = ownExecutable();
  if (exe.empty()) {
    std::fprintf(stderr, "%s: cannot tell where this program is (/proc/self/exe)\n", kCommand);
    return cli::kExitFailure;
  }
  // Three inputs with -j 8 give 3, which is also the number the summary line shows.
  const size_t jobs = std::min(request.inputs.size(),
                               static_cast<size_t>(request.jobs > 0 ? request.jobs : usableCpus()));

  // The signals that end the batch are taken here, in turn with the runs'
  // ends, and passed on to the runs.
  sigset_t waited;
  sigemptyset(&waited);
  for (const int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&waited, s);
  sigset_t before;
  // Blocking comes before the first start, so that a child that ends before sigwaitinfo is called
  // leaves its SIGCHLD pending instead of lost. Every way out after this passes the call that
  // restores `before`.
  pthread_sigmask(SIG_BLOCK, &waited, &before);

  // The vector keeps this size to the end; references to its elements and the index computed from
  // an element's address rely on that.
  std::vector<Run> runs(request.inputs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].input = request.inputs[i];
    runs[i].output = batchOutputPath(request.folder, request.inputs[i]);
  }
  const bool progress = isatty(STDERR_FILENO) != 0;
  std::map<pid_t, size_t> running;
  size_t next = 0;
  size_t done = 0;
  size_t failed = 0;
  int endingSignal = 0;
  showProgress(progress, 0, runs.size(), 0);
  while (done < runs.size()) {
    // With --register the first run registers the module alone; the rest
    // only read the store it leaves.
    const bool registering = request.registerFirst && !runs.front().done;
    // While the first run is registering the limit is 1, and it is worked out again on the next
    // pass of the outer loop. After an ending signal nothing new is started.
    while (endingSignal == 0 && running.size() < (registering ? 1 : jobs) && next < runs.size()) {
      Run& run = runs[next++];
      std::string problem;
      // `next` has already moved on, so 1 means the first input.
      if (!start(exe, request.options, request.registerFirst && next == 1, run, problem)) {
        run.done = true;
        // In the form waitpid gives, the exit status sits in the second byte, so succeeded() and
        // reportComplaints treat this like a run that exited with 1.
        run.status = 1 << 8;  // as an exit status of 1
        run.complained = problem + "\n";
        if (run.out >= 0) ::close(run.out);
        if (run.err >= 0) ::close(run.err);
        run.out = run.err = -1;
        ++done;
        ++failed;
        continue;
      }
      running[run.pid] = static_cast<size_t>(&run - runs.data());
    }
    // Reached when the remaining runs could not be started, or when an ending signal came and the
    // last running child is gone.
    if (running.empty()) break;
    siginfo_t info{};
    const int s = sigwaitinfo(&waited, &info);
    if (s < 0) continue;
    if (s != SIGCHLD && endingSignal == 0) {
      endingSignal = s;
      // Only children not yet reaped are in the map, so no signal goes to a process id that has
      // been reused. The loop then keeps waiting, which gives the runs time to clean up.
      for (const auto& [pid, index] : running) ::kill(pid, s);
    }
    // Several children ending close together can leave a single pending SIGCHLD, so each wake-up
    // reaps until waitpid has no more to give.
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      const auto it = running.find(pid);
      if (it == running.end()) continue;
      Run& run = runs[it->second];
      running.erase(it);
      finished(run, status);
      ++done;
      if (!succeeded(run)) ++failed;
      showProgress(progress, done, runs.size(), failed);
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (progress) std::fprintf(stderr, "\r%*s\r", 60, "");
  // SIGINT is 2 and gives 130. The collected reports and complaints are not printed in this case.
  if (endingSignal != 0) return 128 + endingSignal;

  // The runs' reports in the order of the inputs, then the complaints.
  for (const Run& run : runs) {
    if (succeeded(run)) std::fputs(run.said.c_str(), stdout);
  }
  // Standard output may be buffered while standard error is not; flushing keeps the reports ahead
  // of the complaints when both go to one place.
  std::fflush(stdout);
  for (const Run& run : runs) reportComplaints(run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stdout, "processed %zu of %zu files into %s in %.3f s, %zu at once%s\n", runs.size() - failed,
               runs.size(), request.folder.c_str(), seconds, jobs, failed > 0 ? "; the failed ones are named" : "");
  return failed == 0 ? cli::kExitOk : cli::kExitFailure;
}

}  // namespace velcvx::tools
