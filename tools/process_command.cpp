#include <cstdio>

#include "tools/commands.h"

namespace velcvx::tools {

// PLACEHOLDER: the audio path is being built.
int runProcess(int, char**) {
  std::fprintf(stderr, "cvx process: not available yet\n");
  return 1;
}

}  // namespace velcvx::tools
