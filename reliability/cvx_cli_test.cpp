// The cvx executable run as a user runs it, with bad arguments and bad
// files: every case must exit non-zero with a message that says what is
// wrong, and leave the user's files (the input, an existing output) exactly
// as they were.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/registry_test_support.h"

namespace {

namespace fs = std::filesystem;
using velcvx::platform::registry_test::TempRegistryRoot;

// What one run of cvx left behind. A code of -1 means the process was never started, 0 to 255 is
// its own exit status, and 128 plus a signal number means a signal ended it, so SIGSEGV (11) shows
// as 139.
struct CvxRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Returns the bytes exactly as stored, NULs included, since each append is given the count that
// fread returned. A file that cannot be opened reads as an empty string, the same as an empty
// file; callers that must tell the two apart, like Snapshot, record existence separately.
std::string readText(const fs::path& p) {
  std::string text;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Runs cvx with `args` (no standard input), its output captured in files.
CvxRun runCvx(const std::vector<std::string>& args, const fs::path& scratch) {
  // The argv entries point into the strings of this vector, so it must be complete before the
  // pointers are taken and must not change until the child has started. The copy is also what
  // gives posix_spawn the non-const char* it asks for.
  std::vector<std::string> all = {VELCVX_CVX_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  // Both posix_spawn and execv find the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  // Plain files rather than pipes take the output: the parent can simply wait for the exit and
  // read afterwards, and a child that prints a lot never blocks on a full pipe. Both files sit in
  // the scratch folder only during the run, so two runs must not share one scratch folder at the
  // same time.
  const fs::path outFile = scratch / ".stdout";
  const fs::path errFile = scratch / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, before cvx starts. With /dev/null as input, a
  // command that reads standard input sees its end at once instead of hanging the test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CvxRun run;
  pid_t pid = -1;
  // The path is used as given, with no PATH search, and the child inherits this process's
  // environment. If the spawn fails, code stays -1, which no test expects, so the failure shows up
  // in the first check of the exit code.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A signal arriving in the test process can interrupt the wait; without the retry, status
    // would stay 0 and read as a clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // WEXITSTATUS means something only when WIFEXITED holds. The 128 offset keeps a crash apart
    // from the exit codes 1 and 2 that the tests expect.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = readText(outFile);
  run.err = readText(errFile);
  // Removed before returning because tests list this folder afterwards for stray files and give it
  // to the next run.
  fs::remove(outFile);
  fs::remove(errFile);
  return run;
}

// Runs cvx with standard output sent to `stdoutPath` and, when
// `fileSizeLimit` is not 0, under that file size limit (ulimit -f); its
// standard error captured.
CvxRun runCvxLimited(const std::vector<std::string>& args, const fs::path& scratch, const char* stdoutPath,
                     rlim_t fileSizeLimit) {
  // Everything that allocates is built before the fork, so that the child only has to make plain
  // system calls between fork and exec.
  std::vector<std::string> all = {VELCVX_CVX_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path errFile = scratch / ".stderr";
  CvxRun run;
  // A fork instead of posix_spawn, because the size limit has to be set inside the child: setting
  // it in the parent would also bind the test's own writes, and the spawn attributes have no field
  // for resource limits.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    // Opened without O_CREAT, so the path must already exist; the tests pass devices such as
    // /dev/full and /dev/null. What is written there is not collected, so the returned run always
    // has an empty out.
    const int out = ::open(stdoutPath, O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 here and 127 after a failed execv tell a broken set-up from a result of cvx itself.
    // _exit skips the atexit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (fileSizeLimit != 0) {
      // Soft and hard limit are set alike, so an unprivileged child cannot raise the limit again,
      // and it survives execv. It counts for the captured standard error file too, so the limit
      // must leave room for the message the test wants to read.
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A failed fork returns -1 and skips this block, leaving code at -1 as in runCvx.
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.err = readText(errFile);
  fs::remove(errFile);
  return run;
}

// Replaces a file that is already there. The temporary stream is closed at the end of the
// statement, so the bytes are in the file before any cvx process is started to read it.
void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Low byte first, as WAV requires, whatever the byte order of the machine: 0x1234 is appended as
// 34 12.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, so 16036 (0x00003EA4) is appended as A4 3E 00 00.
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// A 16-bit PCM WAV file of `frames` frames of a small ramp.
std::string wavFile(uint16_t channels, uint32_t rate, uint32_t frames) {
  std::string data;
  // One sample for each channel of each frame, so the channels take consecutive ramp values. The
  // value climbs by 37 and wraps below 2000: sample 54 is 1998 and sample 55 is 35. It stays small
  // and positive, far from the 16-bit limits.
  for (uint32_t i = 0; i < frames * channels; ++i) put16(data, static_cast<uint16_t>((i * 37) % 2000));
  std::string s = "RIFF";
  // The RIFF size leaves out the 8 bytes of "RIFF" and the size itself: 4 for "WAVE", 24 for the
  // fmt chunk and 8 for the data chunk's header make 36. For 4000 stereo frames the data is 16000
  // bytes, the field says 16036 and the whole file has 16044.
  put32(s, static_cast<uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  // The length of the fmt chunk's body that follows: six fields of 2, 2, 4, 4, 2 and 2 bytes. The
  // next field, 1, is the format tag for integer PCM.
  put32(s, 16);
  put16(s, 1);
  put16(s, channels);
  put32(s, rate);
  // Bytes per second, then bytes per frame, both for samples of 2 bytes: 48000 Hz stereo gives
  // 192000 and 4. They must agree with the channel count and rate written just before.
  put32(s, rate * channels * 2);
  put16(s, static_cast<uint16_t>(channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

// A file's bytes and modification time, to see that nothing touched it.
struct Snapshot {
  // Stays false for a missing path, with the other fields at their defaults, so two snapshots of a
  // missing file compare equal. A name listed as kept must therefore be one that SetUp creates, or
  // the comparison proves nothing.
  bool exists = false;
  std::string bytes;
  struct timespec mtime {};
  // Shows a file that was replaced by another under the same name, even one with identical bytes.
  ino_t inode = 0;

  static Snapshot of(const fs::path& p) {
    Snapshot s;
    struct stat st {};
    // lstat describes a symbolic link itself and not its target, so a link that was replaced by a
    // regular file is noticed, and a dangling link still counts as existing.
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mtime = st.st_mtim;
    s.inode = st.st_ino;
    // Contents are read for regular files only. For a symbolic link, bytes stays empty and the
    // inode and time stand for it; a test that cares about the target lists the target by its own
    // name as well.
    if (S_ISREG(st.st_mode)) s.bytes = readText(p);
    return s;
  }
  bool operator==(const Snapshot& o) const {
    // The nanoseconds matter: a rewrite within the same second as the snapshot would leave tv_sec
    // equal.
    return exists == o.exists && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode;
  }
};

// Gives each test a fresh scratch folder with the same set of files. GoogleTest makes a new
// fixture object for each test, so nothing one test writes there is seen by another, while the
// runs inside one test share the folder and the registry store and build on each other.
class CvxCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder is the base of the temporary registry root, so the input files, the
    // outputs and the store live under one folder.
    dir_ = store_.base();
    // The usual input: stereo, 48000 Hz, 4000 frames. The FIFO test computes its expected byte
    // count from these numbers, so a change here must be carried over there.
    writeBytes(dir_ / "in.wav", wavFile(2, 48000, 4000));
    // 44100 Hz is chosen for the Opus case, which expects that rate to be refused; the same file
    // is a valid input when the output is a WAV.
    writeBytes(dir_ / "mono.wav", wavFile(1, 44100, 1000));
    writeBytes(dir_ / "three.wav", wavFile(3, 48000, 100));
    writeBytes(dir_ / "garbage.wav", "RIFF\x10\x00\x00\x00WAVEjunkjunkjunk");
    writeBytes(dir_ / "empty.wav", "");
    // Deliberately not audio: a test can tell by the text whether the file is still the old one,
    // and a written WAV starts with "RIFF" instead.
    writeBytes(dir_ / "existing.wav", "the user's earlier result");
    writeBytes(dir_ / "existing.svg", "the user's earlier picture");
    writeBytes(dir_ / "good.reg", "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"A\"=dword:1\n");
    // The first value is well formed and only the second is broken. An importer that stored values
    // as it read them would leave B behind, which the query at the end of the failure test would
    // find.
    writeBytes(dir_ / "bad.reg", "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"B\"=dword:1\n\"C\"=bogus\n");
    writeBytes(dir_ / "precious.reg", "keep me");
    writeBytes(dir_ / "precious.csv", "keep me, an earlier trace");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "in.wav", dir_ / "link-to-in.wav");
    // Shares its inode with in.wav, so writing through this name in place would change the input.
    // Comparing path strings, or resolving symbolic links, would not reveal that the two are one
    // file.
    fs::create_hard_link(dir_ / "in.wav", dir_ / "hard-link-to-in.wav");
    // The target is never created by SetUp, so a command that opened this path for writing and
    // followed the link would create it.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.wav");
  }
  // Takes names relative to the scratch folder, including forms such as "./new.wav" or
  // "no/such/folder/out.wav". An absolute name would replace dir_ altogether, as the / operator of
  // fs::path does.
  fs::path path(const char* name) const { return dir_ / name; }

  TempRegistryRoot store_;
  fs::path dir_;
};

// Runs a table of failing command lines one after the other in a single scratch folder. Each row
// is checked for its exit code, a piece of its message, the files that must be unchanged and those
// that must not appear. The order of rows has no meaning as long as each leaves the folder as it
// found it; a row that wrongly creates out.wav also fails the later rows that list it as absent.
TEST_F(CvxCommandLine, BadArgumentsAndFilesFailClearlyAndTouchNothing) {
  // The message names the folder given and what is wrong with it.
  constexpr const char* kNoStore = "/no-store' (not a directory)";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@name" stands for the file `name` in the scratch folder
    // The rows expect 2 when the command line is at fault and 1 when a file, store, module or
    // endpoint is. A combination that only IN can settle may still be a usage mistake: --channels
    // 1 with a stereo IN gives 2.
    int code;
    // Matched as a substring, so a row can give the end of a path and the reason, as in
    // "nothing.wav': there is no such file", without knowing where the scratch folder is.
    const char* message;           // part of stderr
    // A row that names an existing output here checks that the failure came before, or without,
    // any write to it.
    std::vector<const char*> kept;  // files that must be exactly as before
    std::vector<const char*> absent;  // files that must not appear
  };
  const Case cases[] = {
      {"no command", {}, 2, "no command given", {}, {}},
      {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'", {}, {}},
      {"process without paths", {"process"}, 2, "expected IN and OUT", {}, {}},
      {"process with one path", {"process", "@in.wav"}, 2, "expected IN and OUT", {"in.wav"}, {}},
      {"process with three paths", {"process", "@in.wav", "@a.wav", "@b.wav"}, 2, "expected IN and OUT",
       {"in.wav"}, {"a.wav", "b.wav"}},
      {"process with an unknown option", {"process", "--fast", "@in.wav", "@out.wav"}, 2,
       "unknown option '--fast'", {"in.wav"}, {"out.wav"}},
      {"demo with two paths", {"process", "--demo", "@a.wav", "@b.wav"}, 2, "exactly one path", {}, {"a.wav", "b.wav"}},
      {"output is the input", {"process", "@in.wav", "@in.wav"}, 2, "IN and OUT are the same file", {"in.wav"}, {}},
      {"output is a symbolic link to the input", {"process", "@in.wav", "@link-to-in.wav"}, 2,
       "IN and OUT are the same file", {"in.wav", "link-to-in.wav"}, {}},
      {"output is a hard link to the input", {"process", "@in.wav", "@hard-link-to-in.wav"}, 2,
       "IN and OUT are the same file", {"in.wav", "hard-link-to-in.wav"}, {}},
      {"missing input", {"process", "@nothing.wav", "@existing.wav"}, 1, "cannot read", {"existing.wav"}, {}},
      {"input is not audio", {"process", "@garbage.wav", "@existing.wav"}, 1, "cannot read",
       {"garbage.wav", "existing.wav"}, {}},
      {"input is empty", {"process", "@empty.wav", "@out.wav"}, 1, "cannot read", {"empty.wav"}, {"out.wav"}},
      {"input is a folder", {"process", "@folder", "@out.wav"}, 1, "cannot read", {}, {"out.wav"}},
      // In cvx's words, naming the file, not libsndfile's.
      {"missing input says so", {"process", "@nothing.wav", "@out.wav"}, 1,
       "nothing.wav': there is no such file", {}, {"out.wav"}},
      {"a folder as input says so", {"process", "@folder", "@out.wav"}, 1, "folder': it is a directory", {},
       {"out.wav"}},
      {"input that is not audio says so", {"process", "@garbage.wav", "@out.wav"}, 1, "garbage.wav': it is",
       {"garbage.wav"}, {"out.wav"}},
      {"input has three channels", {"process", "@three.wav", "@existing.wav"}, 1, "3 channels",
       {"three.wav", "existing.wav"}, {}},
      {"output folder missing", {"process", "@in.wav", "@no/such/folder/out.wav"}, 1, "cannot write",
       {"in.wav"}, {}},
      {"output is a folder", {"process", "@in.wav", "@folder"}, 1, "folder", {"in.wav"}, {}},
      {"module missing", {"process", "--module", "@nothing.so", "@in.wav", "@existing.wav"}, 1,
       "ERROR_MOD_NOT_FOUND", {"in.wav", "existing.wav"}, {}},
      {"module not a module", {"process", "--module", "@garbage.wav", "@in.wav", "@out.wav"}, 1,
       "ERROR_BAD_EXE_FORMAT", {"in.wav", "garbage.wav"}, {"out.wav"}},
      {"period of 0 frames", {"process", "--period-frames", "0", "@in.wav", "@out.wav"}, 2, "1 to 1024",
       {"in.wav"}, {"out.wav"}},
      {"period of 1025 frames", {"process", "--period-frames", "1025", "@in.wav", "@out.wav"}, 2, "1 to 1024",
       {"in.wav"}, {"out.wav"}},
      {"period not a number", {"process", "--period-frames", "4k", "@in.wav", "@out.wav"}, 2, "1 to 1024",
       {"in.wav"}, {"out.wav"}},
      {"period without a value", {"process", "@in.wav", "@out.wav", "--period-frames"}, 2, "1 to 1024",
       {"in.wav"}, {"out.wav"}},
      {"settings store missing", {"process", "--settings", "@no-store", "@in.wav", "@existing.wav"}, 1,
       "no registry store", {"in.wav", "existing.wav"}, {"no-store"}},
      {"settings store is a file", {"process", "--settings", "@garbage.wav", "@in.wav", "@out.wav"}, 1,
       "no registry store", {"in.wav", "garbage.wav"}, {"out.wav"}},
      // IN, OUT and the trace are three different files, and a run that
      // fails leaves every existing file as it was: the outputs go to
      // temporaries put in place only when the whole run succeeded.
      {"trace is the input", {"process", "--trace", "@in.wav", "@in.wav", "@out.wav"}, 2,
       "IN and the trace are the same file", {"in.wav"}, {"out.wav"}},
      {"trace is the output", {"process", "--trace", "@existing.wav", "@in.wav", "@existing.wav"}, 2,
       "OUT and the trace are the same file", {"in.wav", "existing.wav"}, {}},
      {"trace is a hard link to the input", {"process", "--trace", "@hard-link-to-in.wav", "@in.wav", "@out.wav"}, 2,
       "IN and the trace are the same file", {"in.wav", "hard-link-to-in.wav"}, {"out.wav"}},
      {"trace and output not yet there, one name", {"process", "--trace", "@new.wav", "@in.wav", "@./new.wav"}, 2,
       "OUT and the trace are the same file", {"in.wav"}, {"new.wav"}},
      {"trace folder missing", {"process", "--trace", "@nodir/t.csv", "@in.wav", "@existing.wav"}, 1,
       "cannot write the trace", {"in.wav", "existing.wav"}, {"nodir"}},
      {"trace is a folder", {"process", "--trace", "@folder", "@in.wav", "@existing.wav"}, 1, "Is a directory",
       {"in.wav", "existing.wav"}, {}},
      {"a failed run keeps output and trace", {"process", "--module", "@nothing.so", "--force", "--trace", "@precious.csv",
       "@in.wav", "@existing.wav"}, 1, "ERROR_MOD_NOT_FOUND", {"in.wav", "existing.wav", "precious.csv"}, {}},
      // One rule for every output but the audio asked for: an existing file
      // is replaced only with --force.
      {"trace onto an existing file", {"process", "--trace", "@precious.csv", "@in.wav", "@out.wav"}, 1,
       "precious.csv': the file exists (use --force to replace it)", {"in.wav", "precious.csv"}, {"out.wav"}},
      {"trace named as a WAV", {"process", "--force", "--trace", "@trace.wav", "@in.wav", "@out.wav"}, 2,
       "trace.wav': a trace is CSV; name it with .csv", {"in.wav"}, {"trace.wav", "out.wav"}},
      {"plot onto an existing file", {"plot", "response", "@existing.svg"}, 1, "--force", {"existing.svg"}, {}},
      // An extension the command cannot write is refused, naming those it can.
      {"output without an extension", {"process", "@in.wav", "@out"}, 2,
       "out': it has no extension; name it with .wav, .flac, .ogg, .opus or .aiff", {"in.wav"}, {"out"}},
      {"plot as PNG", {"plot", "response", "@r.png"}, 2, "SVG only; name the picture with .svg", {}, {"r.png"}},
      {"plot without an extension", {"plot", "law", "@picture"}, 2, "SVG only", {}, {"picture"}},
      {"reg export as text", {"reg", "export", "HKLM", "@hklm.txt"}, 2,
       "export writes a .reg file: name it FILE.reg", {}, {"hklm.txt"}},
      {"blob make's .reg without its extension", {"blob", "make", "--reg", "@tuning"}, 2,
       "--reg writes a .reg file: name it FILE.reg", {}, {"tuning"}},
      {"output is a dangling link", {"process", "@in.wav", "@dangling.wav"}, 1, "a symbolic link to nothing",
       {"in.wav", "dangling.wav"}, {}},
      {"output format unknown", {"process", "@in.wav", "@out.xyz"}, 2, "use .wav, .flac, .ogg, .opus or .aiff",
       {"in.wav"}, {"out.xyz"}},
      {"FLAC in float", {"process", "--float", "@in.wav", "@out.flac"}, 2, "FLAC holds 16- or 24-bit integers",
       {"in.wav"}, {"out.flac"}},
      {"bits and float", {"process", "--bits", "16", "--float", "@in.wav", "@out.wav"}, 2, "exclude each other",
       {"in.wav"}, {"out.wav"}},
      {"bits of 20", {"process", "--bits", "20", "@in.wav", "@out.wav"}, 2, "--bits needs 16, 24 or 32", {"in.wav"},
       {"out.wav"}},
      {"Opus at 44100 Hz", {"process", "@mono.wav", "@out.opus"}, 1,
       "out.opus': Opus holds audio at 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz",
       {"mono.wav"}, {"out.opus"}},
      {"one channel of a stereo input", {"process", "--channels", "1", "@in.wav", "@existing.wav"}, 2,
       "--channels 1 needs a mono IN", {"in.wav", "existing.wav"}, {}},
      {"blob make onto a folder", {"blob", "make", "--force", "@folder"}, 1, "Is a directory", {}, {}},
      {"reg export onto a folder", {"reg", "export", "--force", "HKLM", "@folder"}, 1, "Is a directory", {}, {}},
      {"blob section above half the rate", {"blob", "make", "--rate", "48000", "--section1", "30000,10,1", "@t.bin"}, 2,
       "section 1: 30000 Hz is not below half the sample rate, 24000 Hz", {}, {"t.bin"}},
      {"blob section with Q 0", {"blob", "make", "--section0", "500,10,0", "@t.bin"}, 2,
       "section 0: the frequency and Q must be positive", {}, {"t.bin"}},
      {"help for an unknown command", {"help", "frob"}, 2, "unknown command 'frob'", {}, {}},
      {"reg without a command", {"reg"}, 2, "no command given", {}, {}},
      {"reg with an unknown command", {"reg", "frob"}, 2, "unknown command 'frob'", {}, {}},
      {"reg with an unknown option", {"reg", "--frob", "list", "HKLM"}, 2, "unknown option '--frob'", {}, {}},
      {"reg --store without a folder", {"reg", "--store"}, 2, "--store needs a directory", {}, {}},
      {"reg with an unknown root", {"reg", "query", "HKXX\\SOFTWARE"}, 2, "unknown root", {}, {}},
      {"reg set with a bad number", {"reg", "set", "HKLM\\SOFTWARE\\T", "V", "dword", "12x"}, 2,
       "not a 32-bit number", {}, {}},
      {"reg set with an unknown type", {"reg", "set", "HKLM\\SOFTWARE\\T", "V", "float", "1"}, 2,
       "unknown type 'float'", {}, {}},
      {"reg set with odd hex", {"reg", "set", "HKLM\\SOFTWARE\\T", "V", "binary", "abc"}, 2, "not hex bytes", {}, {}},
      {"reg query of a missing key", {"reg", "query", "HKLM\\SOFTWARE\\Missing"}, 1, "not found", {}, {}},
      {"reg import of a missing file", {"reg", "import", "@nothing.reg"}, 1, "cannot read", {}, {}},
      {"reg import of a malformed file", {"reg", "import", "@bad.reg"}, 1, "nothing was imported", {"bad.reg"}, {}},
      {"reg import of a non-.reg file", {"reg", "import", "@in.wav"}, 1, "nothing was imported", {"in.wav"}, {}},
      {"reg export onto an existing file", {"reg", "export", "HKLM", "@precious.reg"}, 1, "--force",
       {"precious.reg"}, {}},
      {"reg delete of a root", {"reg", "delete", "HKLM"}, 2, "root key cannot be deleted", {}, {}},
      {"reg --tree with another command", {"reg", "query", "HKLM", "--tree"}, 2, "--tree belongs to delete", {}, {}},
      // --store names a store that must exist, for reading and writing alike:
      // a mistyped name creates nothing.
      {"settings show of a missing store", {"settings", "--store", "@no-store", "show"}, 1, kNoStore, {}, {"no-store"}},
      {"settings set in a missing store", {"settings", "--store", "@no-store", "set", "log", "on"}, 1, kNoStore,
       {}, {"no-store"}},
      {"settings reset of a missing store", {"settings", "--store", "@no-store", "reset"}, 1, kNoStore, {},
       {"no-store"}},
      {"settings with a file as the store", {"settings", "--store", "@garbage.wav", "show"}, 1,
       "garbage.wav' (not a directory)", {"garbage.wav"}, {}},
      {"reg query of a missing store", {"reg", "--store", "@no-store", "query", "HKLM\\SOFTWARE"}, 1, kNoStore, {},
       {"no-store"}},
      {"reg list of a missing store", {"reg", "--store", "@no-store", "list", "HKLM"}, 1, kNoStore, {}, {"no-store"}},
      {"reg export of a missing store", {"reg", "--store", "@no-store", "export", "HKLM", "@out.reg"}, 1, kNoStore,
       {}, {"no-store", "out.reg"}},
      {"reg set in a missing store", {"reg", "--store", "@no-store", "set", "HKLM\\SOFTWARE\\T", "V", "dword", "1"},
       1, kNoStore, {}, {"no-store"}},
      {"reg delete in a missing store", {"reg", "--store", "@no-store", "delete", "HKLM\\SOFTWARE\\T"}, 1, kNoStore,
       {}, {"no-store"}},
      {"reg import into a missing store", {"reg", "--store", "@no-store", "import", "@good.reg"}, 1, kNoStore,
       {"good.reg"}, {"no-store"}},
      {"blob show of a missing store", {"blob", "show", "--store", "@no-store", "--from-store"}, 1, kNoStore, {},
       {"no-store"}},
      {"blob make into a missing store", {"blob", "make", "--store", "@no-store", "--to-store", "@out.bin"}, 1,
       kNoStore, {}, {"no-store", "out.bin"}},
      {"plot of a missing store", {"plot", "response", "@out.svg", "--store", "@no-store", "--from-store"}, 1,
       kNoStore, {}, {"no-store", "out.svg"}},
      {"endpoint without a command", {"endpoint"}, 2, "no command given", {}, {}},
      {"endpoint with an unknown command", {"endpoint", "frob"}, 2, "unknown command 'frob'", {}, {}},
      {"endpoint with an unknown option", {"endpoint", "list", "--frob"}, 2, "unknown option '--frob'", {}, {}},
      {"endpoint attach without a target", {"endpoint", "attach"}, 2, "one of ID, --default or --all-active",
       {}, {}},
      {"endpoint attach with two targets", {"endpoint", "attach", "{X}", "--default"}, 2,
       "one of ID, --default or --all-active", {}, {}},
      {"endpoint attach of an unknown endpoint",
       {"endpoint", "attach", "{0.0.0.00000000}.{11111111-2222-3333-4444-555555555555}"}, 1,
       "no render endpoint", {}, {}},
      {"endpoint detach without a target", {"endpoint", "detach"}, 2, "ID or --all", {}, {}},
      {"endpoint list of a missing store", {"endpoint", "--store", "@no-store", "list"}, 1, kNoStore, {},
       {"no-store"}},
      // cvx pipewire: mistakes found before PipeWire or the home folder is touched.
      {"pipewire without an action", {"pipewire"}, 2, "no action given", {}, {}},
      {"pipewire with an unknown action", {"pipewire", "frob"}, 2, "unknown action 'frob'", {}, {}},
      {"pipewire enable with a word", {"pipewire", "enable", "speakers"}, 2, "enable takes no words", {}, {}},
      {"pipewire enable --device without a name", {"pipewire", "enable", "--device"}, 2,
       "--device needs a device NAME", {}, {}},
      {"pipewire doctor with an unknown option", {"pipewire", "doctor", "--frob"}, 2, "unknown option '--frob'",
       {}, {}},
      {"pipewire set without a value", {"pipewire", "set", "low_boost"}, 2, "CONTROL VALUE pairs", {}, {}},
      {"setup without a command", {"setup", "--to", "@inst"}, 2, "no command given", {}, {"inst"}},
      {"setup without a folder to install to", {"setup", "install"}, 2, "--to DIR is needed", {}, {}},
      {"setup with a bad --attach", {"setup", "install", "--attach", "some", "--to", "@inst"}, 2,
       "--attach takes default, all or none", {}, {"inst"}},
      {"setup install from a folder without the files",
       {"setup", "install", "--from", "@folder", "--to", "@inst", "--attach", "none"}, 1, "cannot copy", {},
       {"inst"}},
      {"ui with a missing store", {"ui", "--store", "@no-store", "--no-browser"}, 1, kNoStore, {}, {"no-store"}},
      {"ui on port 65536", {"ui", "--port", "65536", "--no-browser"}, 2, "--port needs a port number", {}, {}},
      {"ui with an unknown argument", {"ui", "--frob"}, 2, "unknown option '--frob'", {}, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure message; all rows share the same check lines, so the
    // line number alone would not tell which one failed.
    SCOPED_TRACE(c.what);
    std::map<std::string, Snapshot> before;
    // Taken before the run, since the comparison below needs the state as it was.
    for (const char* name : c.kept) before[name] = Snapshot::of(path(name));
    std::vector<std::string> args;
    // rfind with position 0 can match only at the start, so this asks whether the argument begins
    // with '@'. "@in.wav" becomes the full path of in.wav in the scratch folder; an '@' further in
    // is left alone.
    for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? path(a.c_str() + 1).string() : a);
    const CvxRun run = runCvx(args, dir_);
    // EXPECT and not ASSERT, so one failing row does not keep the remaining rows from running.
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "stderr: " << run.err;
    EXPECT_EQ(run.out, "") << "a failure prints its message on stderr only";
    // libsndfile's own messages name no file and no remedy.
    for (const char* leaked : {"Format not recognised", "System error :", "Error : "}) {
      // The search is case-sensitive and the texts include the space before the colon, so cvx's
      // own ERROR_MOD_NOT_FOUND and ERROR_BAD_EXE_FORMAT do not match.
      EXPECT_EQ(run.err.find(leaked), std::string::npos) << "stderr: " << run.err;
    }
    for (const char* name : c.kept) {
      EXPECT_TRUE(before[name] == Snapshot::of(path(name))) << name << " was changed";
    }
    // Files that share a name with a folder in the path count as well: for the trace in
    // nodir/t.csv the row lists nodir, so creating the parent folder would also be noticed.
    for (const char* name : c.absent) EXPECT_FALSE(fs::exists(path(name))) << name << " was created";
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Lists only the top level of the scratch folder, which is where the outputs of these rows
      // would go. runCvx has already removed its own capture files.
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find(".cvx-"), std::string::npos) << entry.path();
    }
  }
  // A malformed import changed nothing in the store.
  EXPECT_NE(runCvx({"reg", "query", "HKLM\\SOFTWARE\\T"}, dir_).code, 0);
}

// The good paths of the same commands, so the failures above are failures
// of the arguments and files, not of the command.
TEST_F(CvxCommandLine, GoodArgumentsSucceed) {
  // The input is compared after a successful run too: reading it must not change its bytes, time
  // or inode.
  const Snapshot input = Snapshot::of(path("in.wav"));
  CvxRun run = runCvx({"process", path("in.wav").string(), path("existing.wav").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(input == Snapshot::of(path("in.wav")));
  // No --force was given: the audio output is the one kind of file that process replaces without
  // being asked to.
  EXPECT_NE(readText(path("existing.wav")), "the user's earlier result");
  run = runCvx({"process", path("mono.wav").string(), path("out-mono.wav").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  // No --store is named here or in the query that follows, so both processes use the default
  // store. The query finding A shows that the import outlived the process that made it.
  run = runCvx({"reg", "import", path("good.reg").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  run = runCvx({"reg", "query", "HKLM\\SOFTWARE\\T", "A"}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("REG_DWORD"), std::string::npos) << run.out;
  run = runCvx({"endpoint", "list"}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  // An empty list is a success with a message, not a failure.
  EXPECT_NE(run.out.find("no render endpoints"), std::string::npos) << run.out;
  EXPECT_EQ(runCvx({"--help"}, dir_).code, 0);
  run = runCvx({"--version"}, dir_);
  EXPECT_EQ(run.code, 0);
  // rfind with position 0 returns 0 only if the output starts with "cvx ".
  EXPECT_EQ(run.out.rfind("cvx ", 0), 0u) << run.out;
  // cvx help COMMAND is that command's --help.
  for (const char* command : {"process", "reg", "settings", "blob", "plot", "pipewire"}) {
    SCOPED_TRACE(command);
    const CvxRun help = runCvx({"help", command}, dir_);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, runCvx({command, "--help"}, dir_).out);
    // Two empty outputs would also be equal, so this makes sure that there is help text and that
    // it is about the right command.
    EXPECT_NE(help.out.find(std::string("cvx ") + command), std::string::npos) << help.out;
  }
  // A usage mistake is one line and where the help is, not the whole usage.
  run = runCvx({"process", "--bogus", "a", "b"}, dir_);
  // The whole of standard error is compared, so an extra line or a missing newline fails. The
  // words a and b name no files in the scratch folder: the option must be refused before either
  // path matters.
  EXPECT_EQ(run.err, "cvx process: unknown option '--bogus'\nTry 'cvx process --help' for more information.\n");
}

// Every command reports a usage mistake in the one form: "cvx COMMAND:
// what is wrong", then where the help is, and exits 2.
TEST_F(CvxCommandLine, EveryCommandReportsAUsageMistakeAlike) {
  // The arguments follow the command's name, and message is the exact text rather than a piece of
  // it. For blob, the word show is part of the arguments and does not appear in the expected
  // prefix, which stays "cvx blob".
  const struct {
    const char* command;
    std::vector<std::string> args;
    const char* message;  // the first line after "cvx COMMAND: "
  } cases[] = {
      {"process", {"--frob"}, "unknown option '--frob'"},
      {"reg", {"--frob"}, "unknown option '--frob'"},
      {"settings", {"--frob"}, "unknown option '--frob'"},
      {"blob", {"show", "--frob"}, "unknown option '--frob'"},
      {"plot", {"--frob"}, "unknown option '--frob'"},
      {"ui", {"--frob"}, "unknown option '--frob'"},
      {"ui", {"--port", "65536"}, "--port needs a port number, 0 to 65535"},
      {"ui", {"--store"}, "--store needs a directory"},
      {"ui", {"extra"}, "unexpected argument 'extra'"},
      {"endpoint", {"--frob"}, "unknown option '--frob'"},
      {"setup", {"--frob"}, "unknown option '--frob'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The last argument is the one at fault, or the bad value of the option, and so tells the rows
    // of one command apart.
    SCOPED_TRACE(args.back());
    const CvxRun run = runCvx(args, dir_);
    EXPECT_EQ(run.code, 2);
    const std::string name = std::string("cvx ") + c.command;
    // Built whole and compared for equality. For ui with --store this gives "cvx ui: --store needs
    // a directory", then "Try 'cvx ui --help' for more information.", each ended by a newline.
    EXPECT_EQ(run.err, name + ": " + c.message + "\nTry '" + name + " --help' for more information.\n");
    EXPECT_EQ(run.out, "");
  }
}

// --quiet, before the command or among its arguments, silences the reports
// of what was done, and only those: the command still does it, data asked
// for is still printed, and without --quiet each of these does report.
TEST_F(CvxCommandLine, QuietSilencesReportsOnly) {
  // Already a full path, so it goes into the rows without the '@' mark and passes through the
  // expansion below unchanged.
  const std::string in = path("in.wav").string();
  const struct {
    const char* what;
    std::vector<std::string> args;  // "@name": a file of the scratch folder
    // Only the name within the scratch folder; nullptr marks the commands that change the store
    // and leave no file to look for.
    const char* made;               // a file the command writes, or nullptr
  } cases[] = {
      {"process", {"process", in, "@quiet.wav"}, "quiet.wav"},
      {"plot", {"plot", "response", "@quiet.svg"}, "quiet.svg"},
      {"blob make", {"blob", "make", "@quiet.bin"}, "quiet.bin"},
      {"reg import", {"reg", "import", "@good.reg"}, nullptr},
      {"settings set", {"settings", "set", "log", "off"}, nullptr},
      {"settings reset", {"settings", "reset"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Placement 0 runs without --quiet, 1 puts it before the command and 2 after the last
    // argument. The plain run comes first to show that the command has something to say, without
    // which the two silent runs would prove nothing.
    for (int placement = 0; placement < 3; ++placement) {
      SCOPED_TRACE(placement);
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? path(a.c_str() + 1).string() : a);
      if (placement == 1) args.insert(args.begin(), "--quiet");
      if (placement == 2) args.push_back("--quiet");
      // The file from the previous placement has to go: plot refuses an existing file unless
      // --force is given, and the existence check after the run should speak for this run only. On
      // the first round there is nothing to remove, which fs::remove accepts.
      if (c.made != nullptr) fs::remove(path(c.made));
      const CvxRun run = runCvx(args, dir_);
      EXPECT_EQ(run.code, 0) << run.err;
      // The two streams are joined because a report may go to either; the quiet runs require both
      // to be empty.
      if (placement == 0) {
        EXPECT_NE(run.out + run.err, "") << "nothing to silence";
      } else {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
      }
      if (c.made != nullptr) {
        EXPECT_TRUE(fs::exists(path(c.made)));
      }
    }
  }
  // Relies on the import row of the loop above having stored A in the default store.
  const CvxRun query = runCvx({"--quiet", "reg", "query", "HKLM\\SOFTWARE\\T", "A"}, dir_);
  EXPECT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("REG_DWORD"), std::string::npos) << "data asked for is printed: " << query.out;
  // After "--" it is a word like any other.
  const CvxRun word = runCvx({"process", in, "--", "--quiet"}, dir_);
  EXPECT_EQ(word.code, 2);
  // The message names '--quiet' as a file without an extension, which shows that the word reached
  // the check of OUT. Were it still read as an option, the complaint would be about a missing OUT.
  EXPECT_NE(word.err.find("'--quiet': it has no extension"), std::string::npos) << "taken as OUT: " << word.err;
}

// Output paths that are not regular files: a character device and a FIFO
// are written where they are (never replaced by a regular file), a
// symbolic link keeps pointing at its target, and a name of 250 characters
// works (the temporary name beside it is short).
TEST_F(CvxCommandLine, OutputsThatAreNotRegularFilesStayWhatTheyAre) {
  const std::string in = path("in.wav").string();
  // Gives the file type bits of the path itself, without following a link, or 0 if the path does
  // not exist; 0 equals none of the types compared with below.
  auto kindOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };
  // /dev/null (as root a rename over it would replace the device).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"process", in, "/dev/null"}, {"blob", "make", "/dev/null"},
        {"blob", "make", "--force", "/dev/null"}, {"reg", "export", "--force", "HKLM", "/dev/null"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const CvxRun run = runCvx(args, dir_);
    // blob make succeeds here both with and without --force: a device that exists is not a file to
    // be protected from replacement.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(kindOf("/dev/null"), static_cast<mode_t>(S_IFCHR));
  }
  // A FIFO with a reader: the WAV goes into it (4000 stereo float frames
  // and a 58-byte header fit the pipe's buffer, so cvx never waits).
  const fs::path fifo = path("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The reader must be open before cvx starts, because opening a FIFO for writing waits until
  // someone reads. O_NONBLOCK lets this open return at once although there is no writer yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const CvxRun run = runCvx({"process", in, fifo.string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  std::string got;
  char buffer[65536];
  // cvx has exited by now, so no writer is left: read hands over what the pipe still holds and
  // then returns 0, which ends the loop. The FIFO's contents would be lost if the reader were
  // closed before this.
  for (ssize_t n = 0; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(reader);
  EXPECT_EQ(kindOf(fifo), static_cast<mode_t>(S_IFIFO));
  // The input has 16-bit samples but the output is float by default: 2 channels of 4 bytes are 8
  // bytes a frame, so 4000 frames take 32000 bytes and the whole file 32058. That is below the
  // 65536 bytes a Linux pipe holds by default.
  EXPECT_EQ(got.size(), 58u + 4000u * 8u);
  EXPECT_EQ(got.substr(0, 4), "RIFF");
  // A symbolic link to a regular file: the target is replaced, the link stays.
  fs::create_symlink(path("existing.wav"), path("link-to-existing.wav"));
  EXPECT_EQ(runCvx({"process", in, path("link-to-existing.wav").string()}, dir_).code, 0);
  EXPECT_TRUE(fs::is_symlink(path("link-to-existing.wav")));
  // Read by the target's own name. It held the text from SetUp before, so "RIFF" shows that the
  // output went through the link to the file behind it.
  EXPECT_EQ(readText(path("existing.wav")).substr(0, 4), "RIFF");
  // Long names, for each command that writes a file.
  const std::string longName(246, 'n');
  // 246 letters and an extension of 4 characters make 250. Common Linux file systems allow 255
  // bytes in a name, so a temporary formed by adding more than 5 characters to the output's name
  // could not be created.
  for (const auto& [args, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"process", in, path((longName + ".wav").c_str()).string()}, longName + ".wav"},
           {{"blob", "make", path((longName + ".bin").c_str()).string()}, longName + ".bin"},
           {{"reg", "export", "HKLM", path((longName + ".reg").c_str()).string()}, longName + ".reg"}}) {
    SCOPED_TRACE(args[0]);
    const CvxRun longRun = runCvx(args, dir_);
    EXPECT_EQ(longRun.code, 0) << longRun.err;
    EXPECT_TRUE(fs::is_regular_file(path(name.c_str())));
  }
  // These runs succeeded, so their temporaries must have been renamed into place or removed.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".cvx-"), std::string::npos) << entry.path();
  }
}

// Output that cannot be written fails the command with a message: standard
// output on a full device, and the store past a file size limit (which
// killed the writer with SIGXFSZ, silently, leaving its temporary).
TEST_F(CvxCommandLine, OutputThatCannotBeWrittenFailsWithAMessage) {
  // ASSERT, because the commands below read the store: if preparing it failed, they could exit
  // with 1 for a reason that has nothing to do with their output.
  ASSERT_EQ(runCvx({"settings", "reset"}, dir_).code, 0);
  ASSERT_EQ(runCvx({"reg", "import", path("good.reg").string()}, dir_).code, 0);
  const std::vector<std::vector<std::string>> toFullDevice = {
      {"reg", "query", "HKLM\\SOFTWARE\\T", "A"},
      {"reg", "list", "HKLM\\SOFTWARE\\T"},
      {"settings", "show"},
      {"blob", "show", "--from-store"},
  };
  for (const auto& args : toFullDevice) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // /dev/full accepts being opened and fails each write with ENOSPC, like a disk without space.
    // The limit of 0 leaves the file size unrestricted.
    const CvxRun run = runCvxLimited(args, dir_, "/dev/full", 0);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  }

  // One value of 100000 bytes. In the text each byte takes two hex digits, and all but the first a
  // comma, so the list is 299999 characters long and stands on one line.
  std::string big = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"Big\"=hex:";
  for (int i = 0; i < 100000; ++i) big += i == 0 ? "5a" : ",5a";
  writeBytes(path("big.reg"), big + "\n");
  // The data alone is about three times the limit of 32768 bytes, so storing the value has to hit
  // it. big.reg is written by the test process, which is not limited, and cvx only reads it.
  const CvxRun run = runCvxLimited({"reg", "import", path("big.reg").string()}, dir_, "/dev/null", 32768);
  // Exactly 1: death by SIGXFSZ would appear as 128 plus the signal's number.
  EXPECT_EQ(run.code, 1) << run.err;
  // The message must name the value that could not be stored, and also say that the import was
  // taken back.
  EXPECT_NE(run.err.find("Big"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("undone"), std::string::npos) << run.err;
  const fs::path key = store_.hklm() / "SOFTWARE" / "T";
  // The folder exists because good.reg was imported at the start; undoing the failed import must
  // leave it in place, as directory_iterator throws on a missing folder.
  for (const auto& entry : fs::directory_iterator(key)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(key / "=BIG"));
}

// A key folder whose name decodes to no usable name: `reg export` crashed
// (exit 139, its recursion re-opening the same key); now every walk skips it
// and says so, and the rest of the tree is exported.
TEST_F(CvxCommandLine, StoreDamageIsReportedNotFollowed) {
  ASSERT_EQ(runCvx({"reg", "import", path("good.reg").string()}, dir_).code, 0);
  const fs::path key = store_.hklm() / "SOFTWARE" / "T";
  // Both folders are made directly on disk, past cvx, since this is damage that the test does not
  // expect cvx to produce itself. Each has to be named in the reports below.
  fs::create_directory(key / "%00X");
  fs::create_directory(key / "lower");
  // The order matters: export and list need the damaged key, and delete comes last because it
  // removes it.
  const struct {
    std::vector<std::string> args;
    const char* out;  // what the healthy part shows, "" for nothing
  } cases[] = {
      {{"reg", "export", "HKLM\\SOFTWARE", path("t.reg").string(), "--utf8"}, ""},
      {{"reg", "list", "HKLM\\SOFTWARE\\T"}, "value  A"},
      {{"reg", "delete", "HKLM\\SOFTWARE\\T", "--tree"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const CvxRun run = runCvx(c.args, dir_);
    // Stated apart from the exact codes so that a crash is reported as one. A run that never
    // started has code -1 and passes here, but then fails the exact comparison that follows.
    EXPECT_LT(run.code, 128) << "killed by a signal";
    if (c.args[1] != "delete") {
      // Exit code 1 although the healthy part is delivered: a caller must be able to tell that the
      // result is not the whole tree.
      EXPECT_EQ(run.code, 1) << run.err;
      EXPECT_NE(run.err.find("store damage"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("%00X"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("lower"), std::string::npos) << run.err;
    } else {
      // Deleting the tree succeeds in spite of the damage, since the damaged folders are to go
      // with the rest.
      EXPECT_EQ(run.code, 0) << run.err;
    }
    // An empty expected text is found at position 0 of any output, so the rows with "" pass here
    // whatever is printed.
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  // The export writes the number with eight hex digits although good.reg gave it as dword:1. The
  // --utf8 option in the row keeps the file in a form that this plain byte search can match.
  EXPECT_NE(readText(path("t.reg")).find("\"A\"=dword:00000001"), std::string::npos);
  // The whole folder is gone, so the delete also removed the two damaged subfolders that cannot be
  // reached as keys.
  EXPECT_FALSE(fs::exists(key));
}

}  // namespace
