// Checks that a checked-in generated source is exactly what its generator
// writes: runs the generator into a scratch file and compares the bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace velcvx::testing {

inline std::string readWholeFile(const std::string& path) {
  std::string text;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
    std::fclose(in);
  }
  return text;
}

// Runs `generator OUTPUT` (paths without spaces or shell characters: both
// come from the build) and expects OUTPUT to equal `checkedIn` byte for byte.
inline void expectGeneratorReproduces(const std::string& generator, const std::string& checkedIn,
                                      const std::string& scratchName, const std::string& howToRegenerate) {
  const std::string output = ::testing::TempDir() + scratchName;
  const std::string command = generator + " " + output;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string expected = readWholeFile(checkedIn);
  const std::string actual = readWholeFile(output);
  std::remove(output.c_str());
  ASSERT_FALSE(expected.empty()) << checkedIn;
  EXPECT_TRUE(actual == expected) << howToRegenerate;
}

}  // namespace velcvx::testing
