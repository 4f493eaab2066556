/*
 * Writes byte ranges to descriptors and files, and points the process at a settings store on disk.
 * A file write goes through an OutputFile that is opened, filled by writeAll and then committed; a
 * step that fails returns before the commit.
 */
#include "tools/cli/cli_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/files/output_file.h"

namespace velcvx::tools::cli {


bool writeAll(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  // One write may take fewer bytes than asked: if 4096 of 10000 go out, the next turn offers the
  // other 5904.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                         std::string& problem) {
  files::OutputFile out;
  if (!out.open(path, replace, problem)) return false;
  if (!writeAll(out.fd(), bytes)) {
    problem = std::strerror(errno);
    return false;
  }
  return out.commit(problem);
}

bool useExistingStore(const std::string& dir, std::string& problem) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problem = "no registry store at '" + dir + "' (not a directory)";
    return false;
  }
  ::setenv("VELCVX_REGISTRY_ROOT", dir.c_str(), 1);
  return true;
}

}  // namespace velcvx::tools::cli
