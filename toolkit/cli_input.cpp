#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os_services.h"
#include "toolkit/cli_files.h"

namespace velcvx::tools::cli {

bool readInput(const std::string& path, std::vector<uint8_t>& out, std::string& problem) {
  const bool standardInput = path == "-";
  std::FILE* f = standardInput ? stdin : platform::openForReading(path);
  if (f == nullptr) {
    problem = std::strerror(errno);
    return false;
  }
  out.clear();
  uint8_t buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  const bool ok = std::ferror(f) == 0;
  if (!ok) problem = "read error";
  if (!standardInput) std::fclose(f);
  return ok;
}

}  // namespace velcvx::tools::cli
