// CAtlFile: HRESULT results over the file functions, as the capture files
// use them.
#include "platform/atl/atl_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/os_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs each test inside a fresh temporary directory, so the relative file names resolve there.
// TearDown leaves that directory before the member that owns it is destroyed.
class AtlFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = directory_.path();
    ASSERT_FALSE(root_.empty());
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previous_);
  }
  velcvx::platform::os_test::TempDirectory directory_{"velcvx_atlfile"};
  fs::path root_;
  fs::path previous_;
};

TEST_F(AtlFileTest, CaptureStyleOpenWriteClose) {
  ATL::CAtlFile file;
  // TRUNCATE_EXISTING needs an existing file, so this open fails and must create nothing.
  EXPECT_EQ(file.Create(WSTR("cvx_i.raw"), GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(static_cast<HANDLE>(file), nullptr) << "stays empty";
  EXPECT_FALSE(fs::exists(root_ / "cvx_i.raw"));

  ASSERT_EQ(file.Create(WSTR("cvx_i.raw"), GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_NEW), S_OK);
  // Four floats of 4 bytes each, so the count, the reported size and the size on disk must all be
  // 16.
  const float samples[4] = {0.5f, -0.5f, 1.0f, -1.0f};
  DWORD written = 0;
  EXPECT_EQ(file.Write(samples, sizeof(samples), &written), S_OK);
  EXPECT_EQ(written, sizeof(samples));
  ULONGLONG size = 0;
  EXPECT_EQ(file.GetSize(size), S_OK);
  EXPECT_EQ(size, sizeof(samples));
  file.Close();
  EXPECT_EQ(static_cast<HANDLE>(file), nullptr);
  EXPECT_EQ(fs::file_size(root_ / "cvx_i.raw"), sizeof(samples));

  EXPECT_EQ(file.Write(samples, sizeof(samples)), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE))
      << "writing through an empty CAtlFile fails cleanly";
}

#if !defined(_WIN32)  // Windows has no always-full device to write to.
TEST_F(AtlFileTest, WriteFailureIsAnHresult) {
  ATL::CAtlFile full;
  // This device opens normally but refuses each write for lack of space.
  ASSERT_EQ(full.Create(WSTR("/dev/full"), GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING), S_OK);
  // Starts at a nonzero value so that the final 0 proves Write stores the count even when it
  // fails.
  DWORD written = 5;
  EXPECT_EQ(full.Write("abcd", 4, &written), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
}
#endif

}  // namespace
