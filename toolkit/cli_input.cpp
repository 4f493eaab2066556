/*
 * Reads the input of a command into memory and judges by its name whether a path suits a kind of
 * file. Both take "-" as a standard stream.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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
  // Cleared only once the input is open, so a failed open leaves the caller's bytes alone. After a
  // read error `out` holds the part read so far.
  out.clear();
  uint8_t buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  const bool ok = std::ferror(f) == 0;
  if (!ok) problem = "read error";
  // Standard input belongs to the process and stays open.
  if (!standardInput) std::fclose(f);
  return ok;
}

bool namesFileOfType(const std::string& path, const char* extension) {
  if (path == "-") return true;
  std::error_code ec;
  const std::u8string name(path.begin(), path.end());
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(name), ec);
  // A path that does not exist or cannot be queried falls through to the test of its name.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return true;  // a device or FIFO (or a folder, which the writer refuses in its own words)
  }
  const std::size_t length = std::strlen(extension);
  if (path.size() <= length) return false;
  // For "a.REG" and ".reg", `at` is 1 and the loop compares the last four characters without
  // regard to case.
  const std::size_t at = path.size() - length;
  if (path[at - 1] == '/' || path[at - 1] == '\\') return false;  // ".reg" alone is no name
  for (std::size_t i = 0; i < length; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(path[at + i]) != lower(extension[i])) return false;
  }
  return true;
}

}  // namespace velcvx::tools::cli
