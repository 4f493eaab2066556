// Where a program of the tools looks for the effect's module when it is not
// given one: beside itself (an unpacked release, Windows), where
// `cmake --install` puts it (PREFIX/lib/velcvx beside PREFIX/bin), and where
// the build puts it, each relative to the program's own folder, in that
// order. When none holds it, the message names every place looked at and
// how to put the module there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velcvx::tools {

struct ModuleSearch {
  struct Place {
    std::string path;  // lexically normal
    const char* what;  // "beside cvx", ...
  };
  std::string found;          // the first place that holds the module, or empty
  std::vector<Place> looked;  // every place, in the order looked

  // Several lines, without a trailing line end: the module's file name,
  // each place looked with what it is, and the mends (install it with
  // `cmake --install build/release`, or name it with --module PATH).
  std::string notFoundMessage() const;
};

// Looks for `fileName` in programFolder, programFolder/installDir and
// programFolder/buildDir (the last two relative, as the build defines them).
ModuleSearch findModule(const std::filesystem::path& programFolder, const std::string& fileName,
                        const std::string& installDir, const std::string& buildDir);

}  // namespace velcvx::tools
