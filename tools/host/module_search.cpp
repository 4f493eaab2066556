/*
 * Checks three candidate paths in a fixed order and keeps the first hit together with the whole
 * list, so a failed search is reported from the same result without touching the disk again.
 */
#include "tools/host/module_search.h"

#include <system_error>

namespace velcvx::tools {

ModuleSearch findModule(const std::filesystem::path& programFolder, const std::string& fileName,
                        const std::string& installDir, const std::string& buildDir) {
  ModuleSearch search;
  const std::filesystem::path places[] = {
      programFolder / fileName,
      programFolder / installDir / fileName,
      programFolder / buildDir / fileName,
  };
  const char* what[] = {"beside cvx", "where `cmake --install` puts it", "where the build puts it"};
  for (std::size_t i = 0; i < std::size(places); ++i) {
    // Normalised as text only, links not followed: bin/../apo/x.so is reported as apo/x.so.
    const std::string path = places[i].lexically_normal().string();
    search.looked.push_back({path, what[i]});
    std::error_code ec;
    // A folder of that name does not count, and a failed check reads as absent instead of
    // throwing. The loop runs on after a hit, which keeps the list complete.
    if (search.found.empty() && std::filesystem::is_regular_file(places[i], ec)) search.found = path;
  }
  return search;
}

std::string ModuleSearch::notFoundMessage() const {
  // A result that findModule did not fill has no path to take the name from.
  std::string name = looked.empty() ? std::string("the module")
                                    : std::filesystem::path(looked.front().path).filename().string();
  std::string text = "the effect's module " + name + " is in none of the places cvx looks for it:";
  for (const Place& p : looked) text += "\n  " + p.path + "  (" + p.what + ")";
  text +=
      "\nInstall cvx with its module (from the source tree: cmake --install build/release, after "
      "./scripts/run.sh or cmake --build build/release), or name the module with --module PATH.";
  return text;
}

}  // namespace velcvx::tools
