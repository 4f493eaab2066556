/*
 * Publishes a byte buffer as a file through files::OutputFile, and points the process at an
 * existing registry store through an environment variable.
 */
#include "toolkit/cli_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os_services.h"
#include "toolkit/output_file.h"

namespace velcvx::tools::cli {


bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                         std::string& problem) {
  files::OutputFile out;
  if (!out.open(path, replace, problem)) return false;
  if (!platform::writeAll(out.fd(), bytes)) {
    problem = std::strerror(errno);
    // Returning without commit leaves the bytes unpublished at `path`.
    return false;
  }
  return out.commit(problem);
}

bool useExistingStore(const std::string& dir, std::string& problem) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as a store.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problem = "no registry store at '" + dir + "' (not a directory)";
    return false;
  }
  ::setenv("VELCVX_REGISTRY_ROOT", dir.c_str(), 1);
  return true;
}

}  // namespace velcvx::tools::cli
