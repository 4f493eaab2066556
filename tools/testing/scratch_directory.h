// A fixture for tests of file writing: a directory of the test's own, removed
// with all it holds afterwards, and the temporaries cvx may have left in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velcvx::testing_support {

// A file's bytes, or nothing when it cannot be read.
inline std::string readText(const std::filesystem::path& p) {
  std::ostringstream text;
  text << std::ifstream(p, std::ios::binary).rdbuf();
  return text.str();
}

class ScratchDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvx-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every file below the directory whose name starts as cvx's temporaries
  // do (".cvx-").
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(".cvx-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }

  std::filesystem::path dir_;
};

}  // namespace velcvx::testing_support
