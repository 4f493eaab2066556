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

struct CvxRun {
  int code = -1;
  std::string out;
  std::string err;
};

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
  std::vector<std::string> all = {VELCVX_CVX_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path outFile = scratch / ".stdout";
  const fs::path errFile = scratch / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CvxRun run;
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = readText(outFile);
  run.err = readText(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return run;
}

// Runs cvx with standard output sent to `stdoutPath` and, when
// `fileSizeLimit` is not 0, under that file size limit (ulimit -f); its
// standard error captured.
CvxRun runCvxLimited(const std::vector<std::string>& args, const fs::path& scratch, const char* stdoutPath,
                     rlim_t fileSizeLimit) {
  std::vector<std::string> all = {VELCVX_CVX_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path errFile = scratch / ".stderr";
  CvxRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(stdoutPath, O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (fileSizeLimit != 0) {
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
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

void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// A 16-bit PCM WAV file of `frames` frames of a small ramp.
std::string wavFile(uint16_t channels, uint32_t rate, uint32_t frames) {
  std::string data;
  for (uint32_t i = 0; i < frames * channels; ++i) put16(data, static_cast<uint16_t>((i * 37) % 2000));
  std::string s = "RIFF";
  put32(s, static_cast<uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, channels);
  put32(s, rate);
  put32(s, rate * channels * 2);
  put16(s, static_cast<uint16_t>(channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

// A file's bytes and modification time, to see that nothing touched it.
struct Snapshot {
  bool exists = false;
  std::string bytes;
  struct timespec mtime {};
  ino_t inode = 0;

  static Snapshot of(const fs::path& p) {
    Snapshot s;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mtime = st.st_mtim;
    s.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) s.bytes = readText(p);
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return exists == o.exists && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode;
  }
};

class CvxCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store_.base();
    writeBytes(dir_ / "in.wav", wavFile(2, 48000, 4000));
    writeBytes(dir_ / "mono.wav", wavFile(1, 44100, 1000));
    writeBytes(dir_ / "three.wav", wavFile(3, 48000, 100));
    writeBytes(dir_ / "garbage.wav", "RIFF\x10\x00\x00\x00WAVEjunkjunkjunk");
    writeBytes(dir_ / "empty.wav", "");
    writeBytes(dir_ / "existing.wav", "the user's earlier result");
    writeBytes(dir_ / "good.reg", "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"A\"=dword:1\n");
    writeBytes(dir_ / "bad.reg", "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"B\"=dword:1\n\"C\"=bogus\n");
    writeBytes(dir_ / "precious.reg", "keep me");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "in.wav", dir_ / "link-to-in.wav");
    fs::create_hard_link(dir_ / "in.wav", dir_ / "hard-link-to-in.wav");
  }
  fs::path path(const char* name) const { return dir_ / name; }

  TempRegistryRoot store_;
  fs::path dir_;
};

TEST_F(CvxCommandLine, BadArgumentsAndFilesFailClearlyAndTouchNothing) {
  // The message names the folder given and what is wrong with it.
  constexpr const char* kNoStore = "/no-store' (not a directory)";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@name" stands for the file `name` in the scratch folder
    int code;
    const char* message;           // part of stderr
    std::vector<const char*> kept;  // files that must be exactly as before
    std::vector<const char*> absent;  // files that must not appear
  };
  const Case cases[] = {
      {"no command", {}, 2, "usage: cvx", {}, {}},
      {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'", {}, {}},
      {"process without paths", {"process"}, 2, "expected IN and OUT", {}, {}},
      {"process with one path", {"process", "@in.wav"}, 2, "expected IN and OUT", {"in.wav"}, {}},
      {"process with three paths", {"process", "@in.wav", "@a.wav", "@b.wav"}, 2, "expected IN and OUT",
       {"in.wav"}, {"a.wav", "b.wav"}},
      {"process with an unknown option", {"process", "--fast", "@in.wav", "@out.wav"}, 2,
       "unknown option '--fast'", {"in.wav"}, {"out.wav"}},
      {"demo with two paths", {"process", "--demo", "@a.wav", "@b.wav"}, 2, "exactly one path", {}, {"a.wav", "b.wav"}},
      {"output is the input", {"process", "@in.wav", "@in.wav"}, 2, "must not be the input", {"in.wav"}, {}},
      {"output is a symbolic link to the input", {"process", "@in.wav", "@link-to-in.wav"}, 2,
       "must not be the input", {"in.wav", "link-to-in.wav"}, {}},
      {"output is a hard link to the input", {"process", "@in.wav", "@hard-link-to-in.wav"}, 2,
       "must not be the input", {"in.wav", "hard-link-to-in.wav"}, {}},
      {"missing input", {"process", "@nothing.wav", "@existing.wav"}, 1, "cannot read", {"existing.wav"}, {}},
      {"input is not audio", {"process", "@garbage.wav", "@existing.wav"}, 1, "cannot read",
       {"garbage.wav", "existing.wav"}, {}},
      {"input is empty", {"process", "@empty.wav", "@out.wav"}, 1, "cannot read", {"empty.wav"}, {"out.wav"}},
      {"input is a folder", {"process", "@folder", "@out.wav"}, 1, "cannot read", {}, {"out.wav"}},
      {"input has three channels", {"process", "@three.wav", "@existing.wav"}, 1, "3 channels",
       {"three.wav", "existing.wav"}, {}},
      {"output folder missing", {"process", "@in.wav", "@no/such/folder/out.wav"}, 1, "cannot create",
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
      {"reg without a command", {"reg"}, 2, "no command given", {}, {}},
      {"reg with an unknown command", {"reg", "frob"}, 2, "unknown command 'frob'", {}, {}},
      {"reg with an unknown option", {"reg", "--frob", "list", "HKLM"}, 2, "unknown option --frob", {}, {}},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, Snapshot> before;
    for (const char* name : c.kept) before[name] = Snapshot::of(path(name));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? path(a.c_str() + 1).string() : a);
    const CvxRun run = runCvx(args, dir_);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "stderr: " << run.err;
    EXPECT_EQ(run.out, "") << "a failure prints its message on stderr only";
    for (const char* name : c.kept) {
      EXPECT_TRUE(before[name] == Snapshot::of(path(name))) << name << " was changed";
    }
    for (const char* name : c.absent) EXPECT_FALSE(fs::exists(path(name))) << name << " was created";
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
  // A malformed import changed nothing in the store.
  EXPECT_NE(runCvx({"reg", "query", "HKLM\\SOFTWARE\\T"}, dir_).code, 0);
}

// The good paths of the same commands, so the failures above are failures
// of the arguments and files, not of the command.
TEST_F(CvxCommandLine, GoodArgumentsSucceed) {
  const Snapshot input = Snapshot::of(path("in.wav"));
  CvxRun run = runCvx({"process", path("in.wav").string(), path("existing.wav").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(input == Snapshot::of(path("in.wav")));
  EXPECT_NE(readText(path("existing.wav")), "the user's earlier result");
  run = runCvx({"process", path("mono.wav").string(), path("out-mono.wav").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  run = runCvx({"reg", "import", path("good.reg").string()}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  run = runCvx({"reg", "query", "HKLM\\SOFTWARE\\T", "A"}, dir_);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("REG_DWORD"), std::string::npos) << run.out;
  EXPECT_EQ(runCvx({"--help"}, dir_).code, 0);
}

// Output that cannot be written fails the command with a message: standard
// output on a full device, and the store past a file size limit (which
// killed the writer with SIGXFSZ, silently, leaving its temporary).
TEST_F(CvxCommandLine, OutputThatCannotBeWrittenFailsWithAMessage) {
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
    const CvxRun run = runCvxLimited(args, dir_, "/dev/full", 0);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  }

  std::string big = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n\"Big\"=hex:";
  for (int i = 0; i < 100000; ++i) big += i == 0 ? "5a" : ",5a";
  writeBytes(path("big.reg"), big + "\n");
  const CvxRun run = runCvxLimited({"reg", "import", path("big.reg").string()}, dir_, "/dev/null", 32768);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("Big"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("undone"), std::string::npos) << run.err;
  const fs::path key = store_.hklm() / "SOFTWARE" / "T";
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
  fs::create_directory(key / "%00X");
  fs::create_directory(key / "lower");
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
    EXPECT_LT(run.code, 128) << "killed by a signal";
    if (c.args[1] != "delete") {
      EXPECT_EQ(run.code, 1) << run.err;
      EXPECT_NE(run.err.find("store damage"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("%00X"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("lower"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.code, 0) << run.err;
    }
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  EXPECT_NE(readText(path("t.reg")).find("\"A\"=dword:00000001"), std::string::npos);
  EXPECT_FALSE(fs::exists(key));
}

}  // namespace
