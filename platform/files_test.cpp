// CreateFileW dispositions, sharing and path mapping; WriteFile failures.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/os_test_support.h"
#include "platform/win32_api.h"
#include "platform/wide_string.h"

namespace {

namespace fs = std::filesystem;
using velcvx::platform::toWide;
using velcvx::platform::WString;

// A private directory that is the current directory for the test.
class FilesTest : public testing::Test {
 protected:
  // The old current directory is read before the switch because TearDown has to go back to it.
  // From the switch on, the relative names the tests pass to open() resolve inside the temporary
  // directory.
  void SetUp() override {
    root_ = directory_.path();
    ASSERT_FALSE(root_.empty());
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  // Runs before the fixture's members are destroyed, so the process has already left the directory
  // when directory_ goes away.
  void TearDown() override { fs::current_path(previous_); }

  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next line of a test looks at it.
  static void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sizes the string from the file and reads that many raw bytes, so embedded zeros survive; the
  // sharing test compares such content. A missing file makes file_size throw, so callers check
  // existence first where it is in doubt.
  static std::string readText(const fs::path& p) {
    std::string text(fs::file_size(p), '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  }
  // The wide name is a named local so that its buffer lives through the call. A valid handle
  // belongs to the test, which closes it.
  static HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
    const WString wide = toWide(name);
    return CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }

  velcvx::platform::os_test::TempDirectory directory_{"velcvx_files"};
  fs::path root_;
  fs::path previous_;
};

// Each case starts from a known state, either a file holding "old" or no file, and then checks
// four results of one open: the handle, the last error, whether the file exists and what it holds.
TEST_F(FilesTest, Dispositions) {
  struct Case {
    const char* name;
    DWORD disposition;
    bool exists;
    bool opens;
    // Checked after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing
    // file and still report ERROR_ALREADY_EXISTS, which is how a caller learns that the file was
    // there.
    DWORD lastError;
    bool existsAfter;
    // "old" means the open kept the content, "" that the file is new or was emptied. It is
    // compared only when existsAfter is true.
    const char* contentAfter;
  };
  const Case cases[] = {
      {"CREATE_NEW on existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, true, "old"},
      {"CREATE_NEW on missing", CREATE_NEW, false, true, ERROR_SUCCESS, true, ""},
      {"CREATE_ALWAYS on existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true, ""},
      {"CREATE_ALWAYS on missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, true, ""},
      {"OPEN_EXISTING on existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, true, "old"},
      {"OPEN_EXISTING on missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false, ""},
      {"OPEN_ALWAYS on existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true, "old"},
      {"OPEN_ALWAYS on missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, true, ""},
      {"TRUNCATE_EXISTING on existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, true, ""},
      {"TRUNCATE_EXISTING on missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so a case that leaves nothing behind does not
    // disturb the next one.
    fs::remove(root_ / "f.raw");
    if (c.exists) writeText(root_ / "f.raw", "old");
    // No case expects this value, so a CreateFileW that succeeded without setting the last error
    // would fail the check for ERROR_SUCCESS.
    SetLastError(12345);
    HANDLE h = open("f.raw", GENERIC_WRITE, FILE_SHARE_WRITE, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Read before CloseHandle and the file checks, since later calls may change the last error.
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(fs::exists(root_ / "f.raw"), c.existsAfter);
    if (c.existsAfter) {
      EXPECT_EQ(readText(root_ / "f.raw"), c.contentAfter);
    }
  }
}

// From root/host/bin two steps up lead to root. If backslashes were taken as ordinary characters
// of a POSIX file name, the open would look for one oddly named file in bin and find nothing.
TEST_F(FilesTest, BackslashPathsMapToPosixPaths) {
  fs::create_directories(root_ / "host" / "bin");
  fs::current_path(root_ / "host" / "bin");
  writeText(root_ / "cvx_i.raw", "stale");
  // TRUNCATE_EXISTING needs the file to exist, so success shows that the path reached the right
  // one. "stale" is one byte longer than "abcd": without the truncation the file would read
  // "abcde" at the end.
  HANDLE h = open("..\\..\\cvx_i.raw", GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "abcd", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(readText(root_ / "cvx_i.raw"), "abcd");

  EXPECT_EQ(open("..\\..\\cvx_o.raw", GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(root_ / "cvx_o.raw")) << "never created";
}

TEST_F(FilesTest, PathErrors) {
  struct Case {
    const char* name;
    DWORD lastError;
  };
  const Case cases[] = {
      {"missing\\dir\\f.raw", ERROR_PATH_NOT_FOUND},
#if !defined(_WIN32)
      {"C:\\f.raw", ERROR_INVALID_NAME},  // this layer has no drives
#endif
      {"", ERROR_PATH_NOT_FOUND},
      {".", ERROR_ACCESS_DENIED},  // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OPEN_ALWAYS would create a file that is merely missing, so each refusal here comes from the
    // path itself.
    EXPECT_EQ(open(c.name, GENERIC_WRITE, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Argument checks that Wine does not make (it truncates for a reader).
  if (velcvx::platform::os_test::runningUnderWine()) return;
  // The file exists, so the two refusals below cannot be mistaken for a missing file, and its
  // content shows afterwards whether a refused open touched it.
  writeText(root_ / "f.raw", "old");
  EXPECT_EQ(open("f.raw", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE)
      << "truncating needs write access";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The Win32 dispositions run from CREATE_NEW, 1, to TRUNCATE_EXISTING, 5, so 0 names none of
  // them.
  EXPECT_EQ(open("f.raw", GENERIC_WRITE, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(readText(root_ / "f.raw"), "old");
}

// Sharing is checked in both directions: a new open must allow the access that open handles
// already have, and those handles must allow the access it asks for. The writers a and b share
// writing but not reading.
TEST_F(FilesTest, WriteSharersCoexistAndExcludeReaders) {
  writeText(root_ / "f.raw", "0123456789");
  HANDLE a = open("f.raw", GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(a, "AAAA", 4, &n, nullptr));
  // A second writer with the same sharing: allowed; it empties the file again
  // and writes at its own position. (The contents are read once the writers
  // are closed: they refuse readers.)
  HANDLE b = open("f.raw", GENERIC_WRITE, FILE_SHARE_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // The four bytes written through a are gone, yet a's own position stays at 4.
  EXPECT_EQ(fs::file_size(root_ / "f.raw"), 0u);
  ASSERT_TRUE(WriteFile(b, "BB", 2, &n, nullptr));
  // Goes to offset 4, where a stopped. With "BB" at offset 0 the file is now 6 bytes long, and the
  // gap at offsets 2 and 3 reads as zeros.
  ASSERT_TRUE(WriteFile(a, "CC", 2, &n, nullptr));

  struct Case {
    const char* what;
    DWORD access;
    DWORD share;
    DWORD disposition;
  };
  // The reader is refused because a and b do not share reading, however generous its own share
  // mode is. The two writers are refused because they do not share writing while a and b hold
  // write access.
  const Case refused[] = {
      {"reader sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
       OPEN_EXISTING},
      {"writer not sharing write", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING},
      {"truncating writer not sharing write", GENERIC_WRITE, 0, TRUNCATE_EXISTING},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open("f.raw", c.access, c.share, c.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Matters most for the TRUNCATE_EXISTING case: the sharing check has to come before the
    // truncation, or a refused open would destroy the writers' data.
    EXPECT_EQ(fs::file_size(root_ / "f.raw"), 6u) << "a refused open truncates nothing";
  }
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  // The explicit length keeps the two zeros; without it the expected string would end after "BB".
  EXPECT_EQ(readText(root_ / "f.raw"), std::string("BB\0\0CC", 6));
  HANDLE reader = open("f.raw", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << "all writers closed";
  char buffer[16] = {};
  // Asking for 16 bytes of a 6-byte file succeeds with a count of 6. At the end of the file the
  // next read also succeeds, with a count of 0, so the count tells the end and not the return
  // value.
  ASSERT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(n, 6u);
  ASSERT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file";
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(reader, &size));
  EXPECT_EQ(size.QuadPart, 6);
  EXPECT_TRUE(CloseHandle(reader));
}

// The failures of a full disk and of a partial write are made with a
// device and a resource limit of POSIX systems.
#if !defined(_WIN32)
TEST_F(FilesTest, WriteToAFullDeviceFails) {
  // On Linux this device opens normally and fails each write with ENOSPC, so the error comes from
  // WriteFile and not from the open.
  HANDLE full = open("/dev/full", GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);
  // Starts at a nonzero value so that the 0 expected below must have been stored by the failing
  // WriteFile.
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(full, "abcd", 4, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(CloseHandle(full));
}

// A file size limit makes the kernel accept part of a write; WriteFile must
// report the short write as a failure with the part that was written.
TEST_F(FilesTest, ShortWriteIsAFailure) {
  struct sigaction ignore {};
  struct sigaction previousAction {};
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which WriteFile can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  rlimit previousLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  rlimit limited = previousLimit;
  // Lowers the soft limit and leaves the hard one, so the process may raise it again afterwards.
  // Of the 4096 bytes written below 1000 fit, and the other 3096 meet the limit.
  limited.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  HANDLE h = open("f.raw", GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
  std::string block(4096, 'x');
  DWORD written = 0;
  // A failed open is not asserted here, because a fatal assertion returns at once and would leave
  // the limit and the ignored signal in force for later tests. The handle is checked after both
  // are restored.
  const BOOL ok = h != INVALID_HANDLE_VALUE ? WriteFile(h, block.data(), 4096, &written, nullptr)
                                            : TRUE;
  // Saved before the restoring calls, which could change it.
  const DWORD error = GetLastError();

  // The limit goes back before the signal action; the other way round, a write past 1000 bytes in
  // between could end the process.
  setrlimit(RLIMIT_FSIZE, &previousLimit);
  sigaction(SIGXFSZ, &previousAction, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(written, 1000u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(fs::file_size(root_ / "f.raw"), 1000u);
}
#endif  // !_WIN32

}  // namespace
