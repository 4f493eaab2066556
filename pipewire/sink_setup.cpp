/*
 * Finds the plugin and configuration that ship beside the program, works out where the user's
 * copies go, and starts or stops the process that hosts the sink. What was installed or changed is
 * kept in a SinkRecord, a small text file between runs. startHost and stopHost change the record
 * only in memory, so the caller has to save it afterwards. The host is either a systemd user
 * service or a detached process known by its pid, and the record's `host` says which.
 */
#include "pipewire/sink_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "toolkit/cli_files.h"

namespace fs = std::filesystem;

namespace velcvx::tools::pipewire {

namespace {

constexpr const char* kHostConfName = "clarivox-filter-chain.conf";
constexpr const char* kUnitName = "clarivox-sink.service";

// An unset variable and an empty one read the same, so an empty XDG_CONFIG_HOME falls back to the
// default folder as a missing one does.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

fs::path ownFolder() {
  char buffer[4096];
  // readlink does not end the text with a NUL, so one byte of the buffer is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return fs::path(buffer).parent_path();
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The folders every LV2 host searches when LV2_PATH is not set.
bool onSystemLv2Path(const fs::path& bundle) {
  std::error_code ec;
  // Links and ".." are resolved first, so that /usr/bin/../lib/lv2/clarivox.lv2 compares as a
  // bundle in /usr/lib/lv2.
  const fs::path parent = fs::weakly_canonical(bundle, ec).parent_path();
  for (const char* dir : {"/usr/lib/lv2", "/usr/local/lib/lv2"}) {
    if (parent == fs::path(dir)) return true;
  }
  return false;
}

// Runs a program (searched on PATH) and waits for it; its exit status, or
// -1 when it could not run. Its output goes to `log` when given.
int runProgram(const std::vector<std::string>& argv, const fs::path& log = {}) {
  // A program that exec cannot start ends the child with 127, which comes back as an ordinary exit
  // status; -1 stands for a failed fork or wait, or a child ended by a signal. The callers here
  // only compare the result with 0.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = log.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp reads the arguments up to a null pointer. The others point into `argv`, which
    // outlives the call.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait while the child still runs, so only other errors give up.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readProcCmdline(pid_t pid) {
  std::string text;
  std::string ignored;
  if (!readText("/proc/" + std::to_string(pid) + "/cmdline", text, ignored)) return "";
  // The kernel separates the arguments with NULs; as spaces they make one searchable line. A
  // process that is gone gives an empty string.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// "pid 4321" gives 4321. "systemd", an empty host or a number that does not parse gives 0, which
// isOurHost rejects.
pid_t recordedPid(const SinkRecord& record) {
  if (record.host.rfind("pid ", 0) != 0) return 0;
  return static_cast<pid_t>(std::atoi(record.host.c_str() + 4));
}

// Signal 0 only asks whether the process exists. The pid may have passed to another program since
// it was recorded, so the command line must also name the host's configuration. The pid > 0 test
// comes first because kill treats 0 and negative numbers as process groups.
bool isOurHost(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0 && readProcCmdline(pid).find(kHostConfName) != std::string::npos;
}

// BindsTo stops the host when pipewire.service stops, and WantedBy, once the unit is enabled,
// starts it again with that service.
std::string unitText() {
  return "# Hosts the Clarivox sink beside the user's PipeWire; installed and removed\n"
         "# by `cvx pipewire enable` and `disable`.\n"
         "[Unit]\n"
         "Description=Clarivox sink (PipeWire filter-chain)\n"
         "After=pipewire.service\n"
         "BindsTo=pipewire.service\n"
         "\n"
         "[Service]\n"
         "ExecStart=pipewire -c " + std::string(kHostConfName) + "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=pipewire.service\n";
}

}  // namespace

std::optional<ShippedFiles> findShippedFiles(std::string& problem) {
  const fs::path self = ownFolder();
  struct Layout {
    fs::path bundle, confDir;
    const char* what;
  };
  const Layout layouts[] = {
      {self / "../lib/lv2/clarivox.lv2", self / "../share/velcvx/pipewire", "installed"},
      {self / "../lv2/bundles/clarivox.lv2", self / "../lv2/pipewire", "build tree"},
  };
  // The message is built up as each layout fails and cleared once one fits, so on failure it lists
  // every place tried.
  problem = "cannot find the Clarivox plugin and sink that come with cvx; looked in:";
  for (const Layout& l : layouts) {
    // A program in /usr/bin gives /usr/lib/lv2/clarivox.lv2 and /usr/share/velcvx/pipewire for the
    // installed layout. A layout counts only when all the files tested below are there; a partial
    // one is passed over.
    ShippedFiles files{l.bundle.lexically_normal(), (l.confDir / "clarivox-sink.conf").lexically_normal(),
                       (l.confDir / kHostConfName).lexically_normal(), false};
    if (isFile(files.bundle / "manifest.ttl") && isFile(files.bundle / "clarivox.so") &&
        isFile(files.sinkConf) && isFile(files.hostConf)) {
      files.bundleOnSystemPath = onSystemLv2Path(files.bundle);
      problem.clear();
      return files;
    }
    problem += "\n  " + files.bundle.string() + " and " + l.confDir.lexically_normal().string() + " (" +
               l.what + ")";
  }
  return std::nullopt;
}

std::optional<UserPaths> userPaths() {
  const std::string home = env("HOME");
  // HOME is required even when both XDG folders are set, because the bundle goes in ~/.lv2.
  if (home.empty()) return std::nullopt;
  const fs::path config = env("XDG_CONFIG_HOME").empty() ? fs::path(home) / ".config" : fs::path(env("XDG_CONFIG_HOME"));
  const fs::path state = env("XDG_STATE_HOME").empty() ? fs::path(home) / ".local/state" : fs::path(env("XDG_STATE_HOME"));
  UserPaths p;
  p.bundle = fs::path(home) / ".lv2/clarivox.lv2";
  p.hostConf = config / "pipewire" / kHostConfName;
  // PipeWire merges the fragments in a configuration's ".d" folder into it, so the sink's settings
  // stay apart from the host's own file.
  p.dropInDir = config / "pipewire" / (std::string(kHostConfName) + ".d");
  p.sinkConf = p.dropInDir / "clarivox-sink.conf";
  p.daemonDropIn = config / "pipewire/pipewire.conf.d/clarivox-sink.conf";
  p.unit = config / "systemd/user" / kUnitName;
  p.stateDir = state / "velcvx";
  p.state = p.stateDir / "pipewire.state";
  p.log = p.stateDir / "clarivox-sink.log";
  return p;
}

// Paths are compared as written, without resolving links or "..", so a path has to be spelled as
// it was when it was recorded.
bool SinkRecord::owns(const fs::path& path) const {
  for (const fs::path& p : installed) {
    if (p == path) return true;
  }
  return false;
}

bool readText(const fs::path& path, std::string& out, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // Reads to the end of the stream and does not ask for the file's size, which /proc reports as 0
  // for files such as cmdline.
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool writeText(const fs::path& path, const std::string& text, std::string& problem) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    problem = "cannot make " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return cli::writeFileAtomically(path.string(), {bytes, text.size()}, true, problem);
}

// The record: one "key value" a line.
std::optional<SinkRecord> loadRecord(const UserPaths& paths, std::string& problem) {
  // An empty result has two meanings, told apart by `problem`: still empty when there is no
  // record, set when the record cannot be read or understood.
  problem.clear();
  if (!fs::exists(paths.state)) return std::nullopt;
  std::string text;
  if (!readText(paths.state, text, problem)) return std::nullopt;
  SinkRecord record;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first space only, so a path with spaces stays whole: "installed /home/a b/x"
    // gives the value "/home/a b/x".
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "installed") {
      record.installed.emplace_back(value);
    } else if (key == "previous-default") {
      // The line's presence is kept apart from its value, so an empty previous default survives
      // saving and loading.
      record.hadPreviousDefault = true;
      record.previousDefault = value;
    } else if (key == "device") {
      record.device = value;
    } else if (key == "host") {
      record.host = value;
    } else if (!key.empty() && key != "#") {
      // One unknown key rejects the whole record, so nothing is undone from a file that was only
      // half understood.
      problem = paths.state.string() + " is not a record cvx wrote (line '" + line + "')";
      return std::nullopt;
    }
  }
  return record;
}

bool saveRecord(const UserPaths& paths, const SinkRecord& record, std::string& problem) {
  std::string text = "# What `cvx pipewire enable` installed and changed; `disable` undoes it.\n";
  // Keys must match those loadRecord accepts, or the next run refuses the file. Empty device and
  // host lines are left out and load as empty again.
  for (const fs::path& p : record.installed) text += "installed " + p.string() + "\n";
  if (record.hadPreviousDefault) text += "previous-default " + record.previousDefault + "\n";
  if (!record.device.empty()) text += "device " + record.device + "\n";
  if (!record.host.empty()) text += "host " + record.host + "\n";
  return writeText(paths.state, text, problem);
}

bool removeRecord(const UserPaths& paths, std::string& problem) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so a missing record counts as removed.
  fs::remove(paths.state, ec);
  if (ec) {
    problem = "cannot remove " + paths.state.string() + ": " + ec.message();
    return false;
  }
  fs::remove(paths.stateDir, ec);  // only when empty: the log may stay
  return true;
}

bool installBundle(const fs::path& from, const fs::path& to, std::string& problem) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // The staging folder sits beside the target so that the renames stay on one file system. The pid
  // in the name keeps two runs from sharing a folder.
  const fs::path staging = to.parent_path() / (".clarivox.lv2.new." + std::to_string(::getpid()));
  const fs::path old = to.parent_path() / (".clarivox.lv2.old." + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  // A parent folder that could not be made shows up here, as the staging folder cannot be created
  // without it.
  if (!ec) {
    for (const char* name : {"manifest.ttl", "clarivox.ttl", "clarivox.so"}) {
      fs::copy_file(from / name, staging / name, fs::copy_options::overwrite_existing, ec);
      if (ec) break;
    }
  }
  // The old bundle is moved aside first, since a rename cannot replace a folder that has files in
  // it. A failure up to this point leaves the installed bundle as it was.
  if (!ec && fs::exists(to)) fs::rename(to, old, ec);
  if (!ec) fs::rename(staging, to, ec);
  if (ec) {
    problem = "cannot install the plugin in " + to.string() + ": " + ec.message();
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    // Reached with the old bundle aside and nothing in its place when the second rename failed;
    // the old one is then put back.
    if (fs::exists(old, ignored) && !fs::exists(to, ignored)) fs::rename(old, to, ignored);
    return false;
  }
  // The new bundle is already in place, so a failure to clear the old one does not fail the
  // install.
  fs::remove_all(old, ec);
  return true;
}

HostKind hostKindAvailable() {
  const std::string runtime = env("XDG_RUNTIME_DIR");
  // Without the user manager's socket there is no point in running systemctl. The socket alone is
  // not enough, though: the command after it shows that the manager answers.
  if (runtime.empty() || !fs::exists(fs::path(runtime) / "systemd/private")) return HostKind::kProcess;
  return runProgram({"systemctl", "--user", "show-environment"}) == 0 ? HostKind::kSystemd
                                                                      : HostKind::kProcess;
}

bool hostRunning(const SinkRecord& record) {
  if (record.host == "systemd") {
    return runProgram({"systemctl", "--user", "--quiet", "is-active", kUnitName}) == 0;
  }
  // A record with no host gives pid 0 here and so counts as not running.
  return isOurHost(recordedPid(record));
}

bool startHost(const UserPaths& paths, SinkRecord& record, std::string& problem) {
  std::error_code ec;
  fs::create_directories(paths.stateDir, ec);
  if (hostKindAvailable() == HostKind::kSystemd) {
    // A unit the record already lists is used as it stands. One that exists but is not listed
    // belongs to someone else and is neither overwritten nor started.
    if (!record.owns(paths.unit)) {
      if (fs::exists(paths.unit)) {
        problem = paths.unit.string() + " exists and is not cvx's: it is left alone";
        return false;
      }
      if (!writeText(paths.unit, unitText(), problem)) return false;
      // Listed before systemctl runs, so the record names the file even when the start fails.
      record.installed.push_back(paths.unit);
    }
    // The order matters: the reload lets systemd see a unit just written, enable ties it to
    // pipewire.service for later starts, and restart, unlike start, makes a host already running
    // read its configuration again.
    if (runProgram({"systemctl", "--user", "daemon-reload"}) != 0 ||
        runProgram({"systemctl", "--user", "enable", kUnitName}) != 0 ||
        runProgram({"systemctl", "--user", "restart", kUnitName}) != 0) {
      problem = std::string("systemctl --user could not start ") + kUnitName +
                " (see: journalctl --user -u " + kUnitName + ")";
      return false;
    }
    record.host = "systemd";
    return true;
  }
  // No service manager: a process of its own session, so that it outlives
  // cvx and the terminal.
  if (const pid_t old = recordedPid(record); isOurHost(old)) {
    ::kill(old, SIGTERM);
    // Waits up to 50 times 20 ms, one second, for the old host to go before the new one starts.
    for (int i = 0; i < 50 && ::kill(old, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    problem = std::string("cannot start the sink's host: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    const int in = ::open("/dev/null", O_RDONLY);
    // Each start empties the log, so it holds the output of the latest host alone. The folder was
    // made at the top of this function.
    const int out = ::open(paths.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The host reads the user's configuration folder, whatever folder the
    // caller's own daemon was pointed at, and finds the plugin where every
    // LV2 host looks by default (~/.lv2 or the system's folders, where cvx
    // put it or found it), as the user service does.
    ::unsetenv("PIPEWIRE_CONFIG_DIR");
    ::unsetenv("LV2_PATH");
    ::execlp("pipewire", "pipewire", "-c", kHostConfName, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // isOurHost later recognises this pid by the configuration name passed to exec above.
  record.host = "pid " + std::to_string(pid);
  // A host that cannot start at all (no pipewire program, a broken
  // configuration) is gone at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // WNOHANG gives 0 while the child still runs and its pid once it has ended, which covers the 127
  // of a failed exec too.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    problem = "the sink's host stopped at once (see " + paths.log.string() + ")";
    return false;
  }
  return true;
}

bool stopHost(const UserPaths& paths, SinkRecord& record, std::string& problem) {
  if (record.host == "systemd") {
    // `disable --now` both stops the service and drops its link to pipewire.service. The unit file
    // stays on disk and in the record's list.
    if (runProgram({"systemctl", "--user", "disable", "--now", kUnitName}) != 0) {
      problem = std::string("systemctl --user could not stop ") + kUnitName;
      return false;
    }
  } else if (const pid_t pid = recordedPid(record); isOurHost(pid)) {
    ::kill(pid, SIGTERM);
    // Allows up to 100 times 20 ms, two seconds, before SIGKILL. A host started by this same
    // process stays a zombie after it ends, and kill would go on finding it; waitpid clears it.
    // For a host from an earlier run waitpid just fails, which does no harm.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
      ::waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  (void)paths;
  // Cleared also when no host was found running, so stopping twice succeeds.
  record.host.clear();
  return true;
}

}  // namespace velcvx::tools::pipewire
