// `cvx ui` runs the tuning page's server, cvx-ui, installed and built beside
// cvx: the web server's libraries (cpp-httplib with OpenSSL, zlib, brotli)
// cost every start of cvx some 5 ms of loading and initialising, and only
// `cvx ui` needs them. cvx-ui takes the process over (exec), so the page,
// the signals and the exit status are its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "toolkit/cli_options.h"
#include "tools/cli/commands.h"

namespace velcvx::tools {

int runUi(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string helper = ((ec ? std::filesystem::path(".") : self.parent_path()) / "cvx-ui").string();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(helper.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(helper.c_str(), args.data());
  std::fprintf(stderr, "cvx ui: cannot start %s: %s\n", helper.c_str(), std::strerror(errno));
  return cli::kExitFailure;
}

}  // namespace velcvx::tools
