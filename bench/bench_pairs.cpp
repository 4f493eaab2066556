// Times whole processes against each other, interleaved: every round runs
// each command once, in the order given, so that the commands of one round
// meet the same state of a shared, loaded machine; the ratios are then
// taken round by round (run_benchmarks.sh), never between best runs that
// may be minutes apart.
//
//   bench_pairs ROUNDS CPU --run NAME OUTPUT COMMAND ARGS... [--run ...]
//
// CPU pins every command to that core (-1: not pinned). OUTPUT is removed
// before each run, untimed (its dirty pages go with it, so that no run pays
// for writing back the previous run's output); "-" for none. One untimed
// round comes first (it fills the page cache with the inputs). Prints
// "round,name,seconds" lines; the command's own output goes to /dev/null.
// A command that fails stops the program with its exit code.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::string output;
  std::vector<std::string> args;
};

// Wall-clock seconds of one run, or -1 when it could not run or failed.
double runOnce(const Command& command, int cpu) {
  if (command.output != "-") ::unlink(command.output.c_str());
  std::vector<char*> argv;
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1.0;
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_pairs ROUNDS CPU --run NAME OUTPUT COMMAND ARGS... [--run ...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int cpu = std::atoi(argv[2]);
  std::vector<Command> commands;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run") == 0 && i + 3 < argc) {
      commands.push_back({argv[i + 1], argv[i + 2], {}});
      i += 2;
    } else if (!commands.empty()) {
      commands.back().args.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "bench_pairs: expected --run before '%s'\n", argv[i]);
      return 2;
    }
  }
  for (int round = 0; round <= rounds; ++round) {
    for (const Command& command : commands) {
      const double seconds = runOnce(command, cpu);
      if (seconds < 0.0) {
        std::fprintf(stderr, "bench_pairs: '%s' failed\n", command.name.c_str());
        return 1;
      }
      if (round > 0) std::printf("%d,%s,%.6f\n", round, command.name.c_str(), seconds);
    }
  }
  for (const Command& command : commands) {
    if (command.output != "-") ::unlink(command.output.c_str());
  }
  return 0;
}
