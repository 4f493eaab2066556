// cvx.exe under Wine, in the prefix's registry: the tuning commands of the
// Windows build (settings, blob, reg) work on the registry itself and write
// their files whole; process and plot say they belong to the Linux build.
// Each case is one cvx.exe run through cmd.exe, its output in a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/os_test_support.h"
#include "install/endpoint/registry_values.h"

namespace velcvx::windows_test {
namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;

const wchar_t* const kSettingsKey = L"SOFTWARE\\Velmora\\Sonarelle\\Clarivox";

std::wstring systemProgram(const wchar_t* name) {
  WCHAR system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\" + name;
}

std::vector<uint8_t> readAll(const fs::path& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = _wfopen(path.wstring().c_str(), L"rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

struct CvxRun {
  int status = -1;
  std::string output;  // standard output and error
};

class CvxExe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora");
  }
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"); }

  fs::path file(const char* name) const { return dir_.path() / name; }

  // cvx.exe ARGS > out.txt 2>&1, through cmd.exe.
  CvxRun cvx(const std::wstring& args) {
    const fs::path out = file("out.txt");
    std::wstring line = L"\"" + systemProgram(L"cmd.exe") + L"\" /c \"\"" +
                        platform::os_test::nativeProgramPath(VELCVX_CVX_EXE) + L"\" " + args +
                        L" > \"" + out.wstring() + L"\" 2>&1\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    CvxRun run;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return run;
    }
    CloseHandle(process.hThread);
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &code)) {
      run.status = static_cast<int>(code);
    }
    CloseHandle(process.hProcess);
    const std::vector<uint8_t> bytes = readAll(out);
    run.output.assign(bytes.begin(), bytes.end());
    return run;
  }

  std::optional<ep::RegValue> setting(const wchar_t* name) {
    ep::Key key;
    if (key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    return key.read(name);
  }

  platform::os_test::TempDirectory dir_{"cvx-exe"};
};

TEST_F(CvxExe, SettingsResetShowAndSetWorkOnTheRegistry) {
  CvxRun r = cvx(L"settings show");
  EXPECT_EQ(r.status, 1) << r.output;  // nothing there: the effect would not run
  r = cvx(L"settings reset");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(setting(L"ClarivoxEnabled"), ep::dwordValue(1));
  EXPECT_EQ(setting(L"AutoVolumeAdjustmentEnabled"), ep::dwordValue(0));
  const auto blob = setting(L"ClarivoxData");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->data.size(), 16056u);
  r = cvx(L"settings show");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("the effect runs"), std::string::npos) << r.output;
  r = cvx(L"settings set auto-volume on");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(setting(L"AutoVolumeAdjustmentEnabled"), ep::dwordValue(1));
}

TEST_F(CvxExe, BlobMakeWritesFilesWholeAndTheStore) {
  const fs::path blob = file("tuning.bin");
  const fs::path reg = file("tuning.reg");
  CvxRun r = cvx(L"blob make \"" + blob.wstring() + L"\" --reg \"" + reg.wstring() + L"\" --to-store");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> bytes = readAll(blob);
  EXPECT_EQ(bytes.size(), 16056u);
  const auto stored = setting(L"ClarivoxData");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, bytes);
  // The .reg file as regedit writes it: UTF-16LE with a byte-order mark.
  const std::vector<uint8_t> regBytes = readAll(reg);
  ASSERT_GE(regBytes.size(), 4u);
  EXPECT_EQ(regBytes[0], 0xFF);
  EXPECT_EQ(regBytes[1], 0xFE);
  // An existing file is kept unless --force is given, and left whole.
  r = cvx(L"blob make \"" + blob.wstring() + L"\" --section0 600,10,1");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(readAll(blob), bytes);
  r = cvx(L"blob show \"" + blob.wstring() + L"\"");
  EXPECT_EQ(r.status, 0) << r.output;
  r = cvx(L"blob diff --from-store \"" + blob.wstring() + L"\"");
  EXPECT_EQ(r.status, 0) << r.output;
  // reg import of the file gives the same value back.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora");
  r = cvx(L"reg import \"" + reg.wstring() + L"\"");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto imported = setting(L"ClarivoxData");
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->data, bytes);
}

// A blob written to standard output (redirected to a file) is the blob
// itself: no line end in it turned into CR LF.
TEST_F(CvxExe, StandardOutputCarriesTheBytesAsTheyAre) {
  const fs::path blob = file("tuning.bin");
  CvxRun r = cvx(L"blob make \"" + blob.wstring() + L"\"");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> bytes = readAll(blob);
  ASSERT_EQ(bytes.size(), 16056u);
  ASSERT_NE(std::count(bytes.begin(), bytes.end(), uint8_t{0x0A}), 0) << "the blob holds no LF to keep";
  r = cvx(L"blob make -");
  ASSERT_EQ(r.status, 0);
  // The blob, then the report on standard error (merged into the same file).
  ASSERT_GE(r.output.size(), bytes.size());
  EXPECT_TRUE(r.output.compare(0, bytes.size(), std::string(bytes.begin(), bytes.end())) == 0)
      << "the blob on standard output differs from the blob in a file";
  EXPECT_EQ(r.output.substr(bytes.size()).rfind("made ", 0), 0u) << r.output.substr(bytes.size());
}

// File names outside every ANSI code page (a Japanese name, a Greek letter,
// an accented Latin one) are written, read and named in messages as they
// are: cvx takes its arguments from the wide command line and prints UTF-8.
TEST_F(CvxExe, FileNamesOutsideTheAnsiCodePageWork) {
  const std::wstring name = L"tuning-\u65e5\u672c-\u03a9-\u00e9";
  const fs::path blob = dir_.path() / (name + L".bin");
  const fs::path reg = dir_.path() / (name + L".reg");
  const fs::path exported = dir_.path() / (name + L"-export.reg");
  CvxRun r = cvx(L"blob make \"" + blob.wstring() + L"\" --reg \"" + reg.wstring() + L"\"");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> bytes = readAll(blob);
  EXPECT_EQ(bytes.size(), 16056u) << "the blob is not where its name says";
  r = cvx(L"blob show \"" + blob.wstring() + L"\"");
  EXPECT_EQ(r.status, 0) << r.output;
  r = cvx(L"reg import \"" + reg.wstring() + L"\"");
  ASSERT_EQ(r.status, 0) << r.output;
  // The name in the report, in UTF-8.
  const std::string utf8Name = "tuning-\xe6\x97\xa5\xe6\x9c\xac-\xce\xa9-\xc3\xa9.reg";
  EXPECT_NE(r.output.find(utf8Name), std::string::npos) << r.output;
  const auto imported = setting(L"ClarivoxData");
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->data, bytes);
  r = cvx(L"reg export HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox \"" + exported.wstring() + L"\"");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(readAll(exported).empty()) << "the export is not where its name says";
  // A missing file of such a name is reported as missing, by its name.
  r = cvx(L"blob show \"" + (dir_.path() / (name + L"-missing.bin")).wstring() + L"\"");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("-missing.bin"), std::string::npos) << r.output;
}

TEST_F(CvxExe, LinuxOnlyCommandsAndOptionsSaySo) {
  CvxRun r = cvx(L"process in.wav out.wav");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("Linux build"), std::string::npos) << r.output;
  r = cvx(L"plot response out.svg");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("Linux build"), std::string::npos) << r.output;
  r = cvx(L"settings --store somewhere show");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Linux build"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velcvx::windows_test
