// Where cvx finds the effect's module, and what it says when the module is
// in none of those places, on a folder tree of the test's own: PREFIX/bin
// (the program's folder), PREFIX/lib/velcvx (the install's) and PREFIX/apo
// (the build's, as ../apo from the program).
#include "tools/host/module_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/testing/scratch_directory.h"

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;

class ModuleSearchTest : public testing_support::ScratchDirectoryTest {
 protected:
  fs::path bin() const { return dir_ / "bin"; }
  ModuleSearch search() const { return findModule(bin(), "velcvxapo64.so", "../lib/velcvx", "../apo"); }
  void put(const fs::path& folder) const {
    fs::create_directories(folder);
    std::ofstream(folder / "velcvxapo64.so") << "module";
  }
};

TEST_F(ModuleSearchTest, TheFirstPlaceThatHoldsTheModuleWins) {
  struct Case {
    const char* name;
    bool beside, installed, built;
    const char* expected;  // relative to the scratch folder
  };
  const Case cases[] = {
      {"beside the program", true, false, false, "bin/velcvxapo64.so"},
      {"installed", false, true, false, "lib/velcvx/velcvxapo64.so"},
      {"in the build", false, false, true, "apo/velcvxapo64.so"},
      {"beside and installed", true, true, true, "bin/velcvxapo64.so"},
      {"installed and in the build", false, true, true, "lib/velcvx/velcvxapo64.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(bin());
    if (c.beside) put(bin());
    if (c.installed) put(dir_ / "lib" / "velcvx");
    if (c.built) put(dir_ / "apo");
    EXPECT_EQ(search().found, (dir_ / c.expected).string());
  }
}

// None found (a folder of the module's name is not the module): the message
// names the module, each of the three places in order with what it is, and
// the mends.
TEST_F(ModuleSearchTest, NotFoundNamesEveryPlaceLookedAndTheMend) {
  fs::create_directories(bin() / "velcvxapo64.so");
  const ModuleSearch s = search();
  EXPECT_EQ(s.found, "");
  const std::string message = s.notFoundMessage();
  const std::string places[] = {(dir_ / "bin/velcvxapo64.so").string() + "  (beside cvx)",
                                (dir_ / "lib/velcvx/velcvxapo64.so").string() + "  (where `cmake --install` puts it)",
                                (dir_ / "apo/velcvxapo64.so").string() + "  (where the build puts it)"};
  std::size_t from = 0;
  for (const std::string& place : places) {
    const std::size_t at = message.find("\n  " + place + "\n", from);
    ASSERT_NE(at, std::string::npos) << place << " in\n" << message;
    from = at + 1;
  }
  EXPECT_EQ(message.rfind("the effect's module velcvxapo64.so is in none of the places cvx looks for it:", 0), 0u)
      << message;
  EXPECT_NE(message.find("cmake --install build/release"), std::string::npos) << message;
  EXPECT_NE(message.find("--module PATH"), std::string::npos) << message;
  EXPECT_EQ(message.find(".."), std::string::npos) << "paths are given plainly:\n" << message;
}

}  // namespace
}  // namespace velcvx::tools
