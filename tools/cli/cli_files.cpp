#include "tools/cli/cli_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velcvx::tools::cli {

namespace {

constexpr const char* kExists = "the file exists (use --force to replace it)";

}  // namespace

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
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
  struct stat st {};
  if (!replace && ::lstat(path.c_str(), &st) == 0) {
    problem = kExists;
    return false;
  }
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  bool ok = writeAll(fd, bytes) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && !replace) {
    // Publish without replacing: a file that appeared meanwhile is kept.
    ok = ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
  } else if (ok) {
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    problem = errno == EEXIST ? kExists : std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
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
