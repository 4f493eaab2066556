// Fuzz target: cvx's command-line parsing, for the commands that run in
// the process (reg, settings, blob, plot; process loads the module and is
// left to its own tests). Each input is a command and up to 12 arguments,
// drawn from the options and values the commands know and from bytes of the
// input (never a '/': every file named is in a scratch folder, which holds a
// good .reg file, a blob and a trace, and the store is private). Standard
// input is empty; scripts/fuzz.sh closes standard output and error for it
// (-close_fd_mask=3: libFuzzer keeps its own copy for its reports).
//
// Invariants: no crash, no undefined behaviour, no hang; every run ends with
// one of cvx's exit codes: 0 done, 1 failed, 2 bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/cli/commands.h"

namespace {

namespace fs = std::filesystem;
using velcvx::fuzz::FuzzInput;

struct Sandbox {
  velcvx::fuzz::PrivateRegistryStore store;
  fs::path scratch;

  Sandbox() {
    scratch = store.root().parent_path() / "scratch";
    fs::create_directories(scratch);
    if (::chdir(scratch.c_str()) != 0) std::abort();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
  }

  void reset() {
    std::error_code ec;
    fs::remove_all(store.root(), ec);
    fs::create_directories(store.root(), ec);
    for (const auto& e : fs::directory_iterator(scratch, ec)) fs::remove_all(e.path(), ec);
    ::setenv("VELCVX_REGISTRY_ROOT", store.root().c_str(), 1);
    std::ofstream("good.reg") << "Windows Registry Editor Version 5.00\n\n"
                                 "[HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox]\n\"ClarivoxEnabled\"=dword:1\n";
    std::ofstream("trace.csv") << "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n"
                                  "0,0.000000,1,268435456,0.0000,10,0.50\n";
    std::ofstream("short.bin") << "not a blob";
    fs::create_directory("dir", ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

const char* const kTokens[] = {
    // commands and subcommands
    "query", "set", "delete", "list", "import", "export", "show", "reset", "make", "diff", "response",
    "law", "trace", "on", "off", "enabled", "auto-volume", "log",
    // options
    "--help", "-h", "--store", "--tree", "--utf8", "--force", "--from-store", "--to-store", "--blob",
    "--steps", "--rate", "--ceiling", "--slope", "--gain", "--input-gain", "--output-gain", "--section",
    "--frequency", "--boost", "--q", "--", "-", "--bogus",
    // values
    "HKLM", "HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox", "HKCU\\X", "HKEY_NOWHERE\\X", "@", "",
    "ClarivoxData", "ClarivoxEnabled", "dword", "qword", "sz", "expand_sz", "binary", "0", "1", "0x10",
    "-5", "99999999999999999999", "nan", "inf", "1e400", "0a0b", "44100", "48000", "0,100,400", "400,",
    "12", "-3.5", "2525", "20", "1000", "14", "500", "dir", "good.reg", "out.reg", "trace.csv", "short.bin",
    "out.bin", "out.svg", "b.bin"};

}  // namespace

// GNU libplot (cvx plot's SVG writer) loses a few small blocks of its own
// in some plots (found by this target: 148 bytes in 29 blocks from
// _pl_xmalloc, none from our code); the leak checker leaves them out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libplot.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& box = sandbox();
  box.reset();
  FuzzInput in(data, size);
  static const char* const kCommands[] = {"reg", "settings", "blob", "plot"};
  const uint8_t which = in.u8() % 4;
  std::vector<std::string> args = {kCommands[which]};
  const int count = static_cast<int>(in.range(0, 12));
  for (int i = 0; i < count && !in.empty(); ++i) {
    if (in.u8() % 4 != 0) {
      args.emplace_back(kTokens[in.u16() % (sizeof kTokens / sizeof kTokens[0])]);
    } else {
      std::string token;
      for (uint8_t b : in.bytes(static_cast<std::size_t>(in.range(0, 12)))) {
        token.push_back(b == '/' || b == 0 ? '_' : static_cast<char>(b));
      }
      args.push_back(std::move(token));
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  int code = -1;
  switch (which) {
    case 0: code = velcvx::tools::runReg(argc, argv.data()); break;
    case 1: code = velcvx::tools::runSettings(argc, argv.data()); break;
    case 2: code = velcvx::tools::runBlob(argc, argv.data()); break;
    default: code = velcvx::tools::runPlot(argc, argv.data()); break;
  }
  std::fflush(stdout);
  std::clearerr(stdout);
  FUZZ_CHECK(code == 0 || code == 1 || code == 2, "cvx %s exited %d", args[0].c_str(), code);
  return 0;
}
