// Files published whole or not at all: what is there afterwards, and that
// no temporary file is ever left behind.
#include "toolkit/cli_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testing/scratch_directory.h"

namespace velcvx::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;

using WriteFileAtomically = testing_support::ScratchDirectoryTest;

// Runs one table of cases in a single scratch folder. Each case sets up its path, writes to it
// once, then checks the result, the message and what is left on disk. The names differ from case
// to case, so none meets another's leftovers.
TEST_F(WriteFileAtomically, PublishesWholeOrLeavesThePathAsItWas) {
  enum class Before { kNothing, kFile, kDanglingLink, kDirectory };
  struct Case {
    const char* what;
    const char* name;  // below the scratch folder
    Before before;
    std::string bytes;
    bool replace;
    bool ok;
    std::string problem;  // when !ok
  };
  const std::string exists = "the file exists (use --force to replace it)";
  const Case cases[] = {
      {"a new file", "new.bin", Before::kNothing, "fresh bytes", false, true, ""},
      {"a new empty file", "empty.bin", Before::kNothing, "", false, true, ""},
      {"an existing file is kept", "kept.bin", Before::kFile, "fresh bytes", false, false, exists},
      {"an existing file is replaced", "replaced.bin", Before::kFile, "fresh bytes", true, true, ""},
      {"a dangling link counts as a file", "link.bin", Before::kDanglingLink, "fresh bytes", false,
       false, exists},
      {"a folder is not replaced", "folder", Before::kDirectory, "fresh bytes", true, false,
       std::strerror(EISDIR)},
      {"a missing folder", "no/such/folder/out.bin", Before::kNothing, "fresh bytes", true, false,
       std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / c.name;
    switch (c.before) {
      case Before::kNothing: break;
      // The temporary stream is closed at the end of this statement, so "earlier" is on disk
      // before the write under test.
      case Before::kFile: std::ofstream(path, std::ios::binary) << "earlier"; break;
      // Nothing creates "nowhere", so a check that follows the link would take the path for free.
      case Before::kDanglingLink: fs::create_symlink(dir_ / "nowhere", path); break;
      case Before::kDirectory: fs::create_directory(path); break;
    }
    std::string problem;
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(writeFileAtomically(path.string(), bytes, c.replace, problem), c.ok);
    if (c.ok) {
      EXPECT_EQ(readText(path), c.bytes);
      struct stat st {};
      // lstat does not follow links, so this proves that the path itself is a regular file.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Expects a umask of 022: 0666 less 022 gives 0644.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      EXPECT_EQ(problem, c.problem);
      switch (c.before) {
        // symlink_status looks at the path itself, so even a stray dangling link would be noticed
        // here.
        case Before::kNothing: EXPECT_FALSE(fs::exists(fs::symlink_status(path))); break;
        case Before::kFile: EXPECT_EQ(readText(path), "earlier"); break;
        case Before::kDanglingLink: EXPECT_TRUE(fs::is_symlink(path)); break;
        // An empty folder shows that the bytes were not put inside it under some other name.
        case Before::kDirectory: EXPECT_TRUE(fs::is_empty(path)); break;
      }
    }
    // Checked after successes and failures alike, since both must clean up.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velcvx::tools::cli
