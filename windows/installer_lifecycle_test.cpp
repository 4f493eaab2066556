// The installer's life on one machine, as a user and a script walk it, in
// the installer's own Wine prefix: install, run again with the same, other
// and bad options, a run that fails, an endpoint attached by hand between
// runs, uninstall with a detach that fails, without cvx.exe and with the
// module loaded, a reinstall before the restart, an upgrade from the
// previous release. The rows run in order, each on what the rows before it
// left; after each, every endpoint value, backup, registration, setting and
// file is what the row says, and no effect of another vendor is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"
#include "install/endpoint/testing/synthetic_endpoints.h"
#include "platform/testing/os_test_support.h"
#include "tuning/blob_model.h"

namespace velcvx::windows_test {
namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;
using ep::testing::TreeEntry;

const wchar_t* const kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora Clarivox";
const wchar_t* const kSettingsKey = L"SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
const wchar_t* const kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// Paths under HKEY_CLASSES_ROOT. The class key must stay first: expectInstalledFiles() and the row
// with the module loaded look at entry 0 alone as the sign that the module is registered.
const std::vector<std::wstring> kRegistrationKeys = {
    L"CLSID\\{187AB628-75CB-4096-B904-8017D949AF2D}",
    L"AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}",
    L"AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}", L"AppID\\VelCvxAPODLL.DLL",
    L"TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}"};
// Machine::files holds the contents in this order. uninstall.exe is in the list although the
// package comparison in expectInstalledFiles() leaves it out.
const char* const kFileNames[] = {"velcvxapo64.dll", "cvx.exe", "uninstall.exe"};

// An endpoint whose name is one very long line in everything cvx prints
// about it.
const WCHAR* const kLongName = WSTR("{6B1B2E10-0007-4C3A-9F00-00000000A007}");

// Runs `commandLine` as it is and waits for it; its exit code, or -1.
int run(std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line it is given, so the string comes in by value
  // and its own buffer is passed.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 0;
  // The exit code is read only once the process has ended, within 120 seconds. A process still
  // running then is ended with status 99, which no caller sees: `got` is false and the result is
  // -1, the same as for a program that could not be started.
  const BOOL got = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hProcess);
  return got ? static_cast<int>(code) : -1;
}

std::wstring inQuotes(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

// False on any failure to open the key for reading, not just when it is missing.
bool keyExists(HKEY root, const std::wstring& path) {
  ep::Key key;
  return key.open(root, ep::WString(path.begin(), path.end()), KEY_READ) == ERROR_SUCCESS;
}

// The endpoint functions take ep::WString while the paths here are std::wstring; the text is
// copied unit by unit from one to the other.
ep::WString w(const std::wstring& s) { return ep::WString(s.begin(), s.end()); }

// A file that cannot be opened gives the text "<missing>", so a snapshot tells it from an empty
// file, which gives an empty string.
std::string fileBytes(const fs::path& path) {
  std::FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return "<missing>";
  std::string bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// Everything of the product on the machine.
struct Machine {
  // One entry for each name in kFileNames: the file's whole contents, or "<missing>". Comparing
  // two machines therefore compares the files byte for byte.
  std::vector<std::string> files;
  std::vector<std::vector<TreeEntry>> registrations;
  std::vector<TreeEntry> settings;  // the backups included
  std::vector<TreeEntry> endpoints;
  std::vector<TreeEntry> uninstallEntry;
  // Holds one entry when the protected audio value exists and none otherwise, so a value that was
  // added or removed shows as a difference, and not just a changed one.
  std::vector<TreeEntry> audioPolicy;
  // Memberwise, so a member added here takes part in every before-and-after comparison once
  // machine() fills it.
  bool operator==(const Machine&) const = default;
};

// The deletions Windows carries out at the next start.
std::vector<std::wstring> pendingDeletions() {
  // Windows keeps these as pairs of strings, a source and a destination, with an empty destination
  // for a deletion. The list returned holds both halves in order, empty strings included. With no
  // such value it is empty.
  std::vector<std::wstring> out;
  ep::Key key;
  if (key.open(HKEY_LOCAL_MACHINE, w(kSessionManager), KEY_READ) != ERROR_SUCCESS) return out;
  const auto v = key.read(w(L"PendingFileRenameOperations"));
  if (!v) return out;
  std::wstring current;
  // The data is UTF-16LE, two bytes to a unit, each string ended by a zero unit. The bytes 41 00
  // 00 00 00 00 give "A" at i = 2 and an empty string at i = 4. An odd last byte is not read.
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    const wchar_t c = static_cast<wchar_t>(v->data[i] | (v->data[i + 1] << 8));
    if (c == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

bool namesFile(const std::vector<std::wstring>& list, const fs::path& file) {
  const std::wstring wanted = file.wstring();
  return std::any_of(list.begin(), list.end(), [&](const std::wstring& entry) {
    return entry.size() >= wanted.size() &&
           _wcsicmp(entry.c_str() + (entry.size() - wanted.size()), wanted.c_str()) == 0;
  });
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // ProgramW6432 names the 64-bit Program Files folder whatever the bitness of the process that
    // asks.
    wchar_t programFiles[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"ProgramW6432", programFiles, MAX_PATH), 0u);
    dir_ = fs::path(programFiles) / L"Velmora" / L"Clarivox";
    installer_ = platform::os_test::nativeProgramPath(VELCVX_INSTALLER);
    // The files this build packed; expectInstalledFiles() compares the installed ones with them.
    packageFiles_ = fs::path(platform::os_test::nativeProgramPath(VELCVX_PACKAGE_FILES));
    // What an earlier test in this prefix may have left.
    if (fs::exists(dir_ / L"uninstall.exe")) uninstall();
    removeLeftovers();
  }
  void TearDown() override {
    removeLeftovers();
    CoUninitialize();
  }
  // Runs before and after the test, so most of what it deletes may not be there; the results of
  // the deletions are ignored on purpose.
  void removeLeftovers() {
    ep::testing::removeSyntheticEndpoints();
    // This endpoint is written by a row of this test and not by writeSyntheticEndpoints(), so it
    // is deleted by its own path.
    ep::deleteTree(HKEY_LOCAL_MACHINE, ep::testing::endpointPath(kLongName));
    for (const wchar_t* key : {L"SOFTWARE\\Velmora", kUninstallKey}) {
      ep::deleteTree(HKEY_LOCAL_MACHINE, w(key));
    }
    for (const std::wstring& key : kRegistrationKeys) ep::deleteTree(HKEY_CLASSES_ROOT, w(key));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // fs::remove takes a folder only when it is empty, so the parent stays if it holds anything
    // else. The error code overloads keep a missing or occupied folder from throwing.
    fs::remove(dir_.parent_path(), ec);
  }

  // The options are appended as they are, so a row can pass malformed ones. The rows expect 0 for
  // success, 1 for a run that failed and was undone, and 2 for options that were refused.
  int install(const std::wstring& options) { return run(inQuotes(installer_) + L" " + options); }
  int installPrevious(const std::wstring& options) {
    return run(inQuotes(fs::path(platform::os_test::nativeProgramPath(VELCVX_PREVIOUS_INSTALLER))) +
               L" " + options);
  }
  // The silent form that waits and returns the uninstaller's own status.
  int uninstall() {
    // Without _?= an NSIS uninstaller copies itself elsewhere and returns at once, and its status
    // would say nothing. The installer system takes the rest of the line as the folder, so _?=
    // must come last and its path has no quotes, even with the space in "Program Files".
    const int rc = run(inQuotes(dir_ / L"uninstall.exe") + L" /S _?=" + dir_.wstring());
    // After a failure uninstall.exe has to stay: later rows run it again to finish the work, and
    // one checks that it is still there.
    if (rc == 0) {
      // What _?= leaves: the uninstaller itself and its folder.
      std::error_code ec;
      fs::remove(dir_ / L"uninstall.exe", ec);
      fs::remove(dir_, ec);
      fs::remove(dir_.parent_path(), ec);
    }
    return rc;
  }
  // Runs the installed cvx.exe, so after installPrevious() it is the previous release's program
  // that answers.
  int cvx(const std::wstring& arguments) { return run(inQuotes(dir_ / L"cvx.exe") + L" " + arguments); }

  Machine machine() const {
    Machine m;
    for (const char* name : kFileNames) m.files.push_back(fileBytes(dir_ / name));
    for (const std::wstring& key : kRegistrationKeys) {
      m.registrations.push_back(ep::testing::snapshot(HKEY_CLASSES_ROOT, w(key)));
    }
    m.settings = ep::testing::snapshot(HKEY_LOCAL_MACHINE, w(kSettingsKey));
    m.endpoints = ep::testing::snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
    m.uninstallEntry = ep::testing::snapshot(HKEY_LOCAL_MACHINE, w(kUninstallKey));
    ep::Key audio;
    // A missing key and a missing value both leave audioPolicy empty, so a row may create the bare
    // key without changing the snapshot.
    if (audio.open(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, KEY_READ) == ERROR_SUCCESS) {
      if (auto v = audio.read(ep::kDisableProtectedAudioDgValue)) m.audioPolicy.push_back({"dg", *v});
    }
    return m;
  }

  // Nothing of the product is left, and the endpoints are as at `pristine`.
  void expectClean(const std::vector<TreeEntry>& pristine) const {
    // These are EXPECT checks, so one call reports everything that was left behind. The folder
    // itself is not checked here; rows that need it gone test that themselves.
    EXPECT_EQ(ep::testing::snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), pristine);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
    for (const std::wstring& key : kRegistrationKeys) {
      EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, key)) << fs::path(key).string();
    }
    for (const char* name : kFileNames) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    // A deletion still pending for this path would take away the cvx.exe of a later install at the
    // next start.
    EXPECT_FALSE(namesFile(pendingDeletions(), dir_ / L"cvx.exe"));
  }

  void expectInstalledFiles() const {
    for (const char* name : {"velcvxapo64.dll", "cvx.exe"}) {
      EXPECT_EQ(fileBytes(dir_ / name), fileBytes(packageFiles_ / name)) << name << " is this build's";
    }
    EXPECT_TRUE(fs::exists(dir_ / L"uninstall.exe"));
    // Looks for copies such as cvx.exe.previous, which must not outlive a run that succeeded.
    for (const char* name : kFileNames) {
      EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".previous"))) << "set aside and kept: " << name;
    }
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kRegistrationKeys[0]));
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
  }

  // Returns a value, so it cannot use ASSERT: when the endpoint is not found the failure is
  // recorded and the caller goes on with whatever `info` holds.
  static ep::EndpointInfo endpoint(const WCHAR* keyName) {
    ep::EndpointInfo info;
    std::string problem;
    EXPECT_TRUE(ep::findEndpoint(keyName, info, problem)) << problem;
    return info;
  }

  // A tuning of the user's own: the leveler on, quieter input, the effect off.
  static void writeUserTuning() {
    ep::Key key;
    // Opens the key and does not create it, so an install must have come first. A failed ASSERT
    // leaves only this function; the loop over the rows stops after the row that called it.
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, w(kSettingsKey), KEY_SET_VALUE), ERROR_SUCCESS);
    tuning::Blob blobValue = tuning::builtinBlob();
    blobValue.header.inputGainDb = -3.0f;
    ASSERT_EQ(key.write(w(L"ClarivoxData"), {REG_BINARY, tuning::encode(blobValue)}), ERROR_SUCCESS);
    // This value and the next are the opposite of what `cvx settings reset` writes (0 and 1), so a
    // run that reset them would show in Machine::settings.
    ASSERT_EQ(key.write(w(L"AutoVolumeAdjustmentEnabled"), ep::dwordValue(1)), ERROR_SUCCESS);
    ASSERT_EQ(key.write(w(L"ClarivoxEnabled"), ep::dwordValue(0)), ERROR_SUCCESS);
  }

  fs::path dir_, packageFiles_;
  std::wstring installer_;
};

std::wstring id(const WCHAR* keyName) {
  const ep::WString text = ep::testing::endpointId(keyName);
  return std::wstring(text.begin(), text.end());
}

TEST_F(Lifecycle, EveryRowLeavesTheMachineAsItSays) {
  using namespace ep::testing;  // NOLINT: the synthetic endpoints' names
  // What the prefix holds before any endpoint is written; the rows that come before the synthetic
  // endpoints must return to this and not to an empty tree.
  const std::vector<TreeEntry> noEndpoints = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
  std::vector<TreeEntry> pristine;  // the endpoints once the synthetic ones are written
  Machine before;
  // Lives across two rows: loaded before the uninstall, freed only after the reinstall that
  // follows it.
  HMODULE loaded = nullptr;

  // The order matters: rows rely on the installation, the bindings and the variables above as
  // earlier rows left them. A new row must leave the state that the next one starts from.
  const struct {
    const char* name;
    std::function<void()> row;
  } rows[] = {
      {"no playback device that takes the effect: the default install succeeds",
       [&] {
         ASSERT_EQ(install(L"/S"), 0);
         expectInstalledFiles();
         ASSERT_EQ(uninstall(), 0);
         expectClean(noEndpoints);
       }},
      {"a first install that fails leaves nothing, not even an empty folder or key",
       [&] {
         // Other software or the prefix itself may own these parent keys, so the row asks that
         // they be as before, not that they be absent.
         const bool apoParent = keyExists(HKEY_CLASSES_ROOT, L"AudioEngine\\AudioProcessingObjects");
         const bool audioEngine = keyExists(HKEY_CLASSES_ROOT, L"AudioEngine");
         {
           // The key has to exist before it can be made read-only. The inner block closes this
           // handle first.
           ep::Key audio;
           ASSERT_EQ(audio.create(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, KEY_READ), ERROR_SUCCESS);
         }
         {
           ReadOnlyKey locked(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath);
           ASSERT_TRUE(locked.applied());
           // /ALLOWUNSIGNED makes the installer write the audio policy key, which is refused here,
           // so the run fails after its options were accepted: status 1, not 2.
           EXPECT_EQ(install(L"/S /ALLOWUNSIGNED"), 1);
         }
         expectClean(noEndpoints);
         EXPECT_FALSE(fs::exists(dir_));
         EXPECT_FALSE(fs::exists(dir_.parent_path()));
         EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"));
         EXPECT_EQ(keyExists(HKEY_CLASSES_ROOT, L"AudioEngine\\AudioProcessingObjects"), apoParent);
         EXPECT_EQ(keyExists(HKEY_CLASSES_ROOT, L"AudioEngine"), audioEngine);
       }},
      {"bad options are refused before anything is written",
       [&] {
         // An unknown word, an empty list, and cvx's spelling --replace where the installer takes
         // /REPLACE.
         for (const wchar_t* options : {L"/S /ATTACH=bogus", L"/S /ATTACH=", L"/S /ATTACH=all --replace"}) {
           EXPECT_EQ(install(options), 2) << fs::path(options).string();
           expectClean(noEndpoints);
           EXPECT_FALSE(fs::exists(dir_));
         }
       }},
      {"an endpoint name of 66,000 characters in cvx's output",
       [&] {
         ep::Key endpointKey, properties, fx;
         const ep::WString path = endpointPath(kLongName);
         ASSERT_EQ(endpointKey.create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
         // The endpoint is marked active so that /ATTACH=all takes it up.
         ASSERT_EQ(endpointKey.write(ep::kDeviceStateValue, ep::dwordValue(ep::kStateActive)), ERROR_SUCCESS);
         ASSERT_EQ(properties.create(HKEY_LOCAL_MACHINE, path + WSTR("\\Properties"), KEY_ALL_ACCESS),
                   ERROR_SUCCESS);
         ASSERT_EQ(properties.write(ep::kFriendlyNameValue, ep::stringValue(ep::WString(66000, WCHAR('L')))),
                   ERROR_SUCCESS);
         // Left empty: no other effect is in the way, so the endpoint can be bound without
         // /REPLACE.
         ASSERT_EQ(fx.create(HKEY_LOCAL_MACHINE, path + WSTR("\\FxProperties"), KEY_ALL_ACCESS), ERROR_SUCCESS);
         const auto withLong = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
         EXPECT_EQ(install(L"/S /ATTACH=all"), 0);
         EXPECT_TRUE(endpoint(kLongName).oursRuns());
         EXPECT_EQ(uninstall(), 0);
         expectClean(withLong);
         // Must go before the next row takes `pristine`, which would otherwise include this
         // endpoint.
         ASSERT_EQ(ep::deleteTree(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
       }},
      {"install attaching none, then an endpoint attached by hand and a tuning",
       [&] {
         ASSERT_TRUE(writeSyntheticEndpoints());
         // Taken after the synthetic endpoints are written and before anything is attached. Every
         // later clean uninstall is measured against it, so neither step may move.
         pristine = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
         ASSERT_EQ(install(L"/S /ATTACH=none"), 0);
         expectInstalledFiles();
         EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), pristine);
         ASSERT_EQ(cvx(L"endpoint attach " + id(kComposite)), 0);
         writeUserTuning();
         // Holds although writeUserTuning() has just set ClarivoxEnabled to 0: the answer is about
         // the endpoint's binding, not about that setting.
         EXPECT_TRUE(endpoint(kComposite).oursRuns());
       }},
      {"run again with the default: the tuning and the binding stay",
       [&] {
         before = machine();
         ASSERT_EQ(install(L"/S"), 0);
         EXPECT_EQ(machine(), before);
       }},
      {"run again with /ATTACH=ALL: binds where no other effect is, replaces nothing",
       [&] {
         before = machine();
         // The option's value is given in capitals here, and must work as `all` does.
         ASSERT_EQ(install(L"/S /ATTACH=ALL"), 0);
         EXPECT_EQ(machine(), before) << "every active endpoint is bound already or holds another effect";
         // Both sides are narrowed so that a failure prints readable text.
         EXPECT_EQ(ep::narrow(endpoint(kOemStream).stream), ep::narrow(kOemSfx));
         EXPECT_EQ(ep::narrow(endpoint(kLegacyOnly).preMix), ep::narrow(kOemLfx));
         EXPECT_TRUE(endpoint(kComposite).oursRuns());
       }},
      {"run again with bad options: nothing changes",
       [&] {
         before = machine();
         for (const wchar_t* options : {L"/S /ATTACH=bogus", L"/S /ATTACH=", L"/S /ATTACH=all --replace"}) {
           EXPECT_EQ(install(options), 2) << fs::path(options).string();
           EXPECT_EQ(machine(), before);
         }
       }},
      {"run again with /ATTACH=all /REPLACE: the other vendor's effect is replaced and backed up",
       [&] {
         // Leaves all three endpoints attached, two of them in place of another vendor's effect.
         // The failing run and the partial uninstall below start from this.
         ASSERT_EQ(install(L"/S /ATTACH=all /REPLACE"), 0);
         const ep::EndpointInfo oem = endpoint(kOemStream);
         EXPECT_TRUE(oem.oursRuns());
         EXPECT_TRUE(oem.backedUp);
         EXPECT_TRUE(endpoint(kLegacyOnly).oursRuns());
       }},
      {"a run that fails (Windows refuses the audio policy key) puts everything back",
       [&] {
         {
           ep::Key audio;
           ASSERT_EQ(audio.create(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, KEY_READ), ERROR_SUCCESS);
         }
         before = machine();
         // Stays in force to the end of the row, so machine() below reads the key while it is
         // read-only; the lock stops writes, not reads.
         ReadOnlyKey locked(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath);
         ASSERT_TRUE(locked.applied());
         EXPECT_EQ(install(L"/S /ALLOWUNSIGNED"), 1);
         EXPECT_EQ(machine(), before);
       }},
      {"uninstall with a detach that fails: that endpoint keeps its binding and backup, and the "
       "module, its registration, the settings and the files stay",
       [&] {
         before = machine();
         const auto composite = snapshot(HKEY_LOCAL_MACHINE, endpointPath(kComposite));
         {
           // Only this endpoint's effect key is locked, so its detach fails while those of the
           // other two can go through.
           ReadOnlyKey locked(HKEY_LOCAL_MACHINE, endpointPath(kOemStream) + WSTR("\\FxProperties"));
           ASSERT_TRUE(locked.applied());
           EXPECT_EQ(uninstall(), 1);
         }
         const Machine after = machine();
         // Files, registrations and the uninstall entry are compared as wholes. Settings and
         // endpoints are not, since the detaches that succeed change both: the bindings go, and so
         // do their backups.
         EXPECT_EQ(after.files, before.files);
         EXPECT_EQ(after.registrations, before.registrations);
         EXPECT_EQ(after.uninstallEntry, before.uninstallEntry);
         const ep::EndpointInfo oem = endpoint(kOemStream);
         EXPECT_TRUE(oem.oursRuns());
         EXPECT_TRUE(oem.backedUp);
         // The endpoints that could be given back have been.
         EXPECT_FALSE(endpoint(kComposite).oursRuns());
         EXPECT_FALSE(endpoint(kComposite).backedUp);
         EXPECT_FALSE(endpoint(kLegacyOnly).backedUp);
         // Giving back means more than removing our effect: the other vendor's is in its old slot
         // again.
         EXPECT_EQ(ep::narrow(endpoint(kLegacyOnly).preMix), ep::narrow(kOemLfx));
         (void)composite;
       }},
      {"uninstall without cvx.exe while endpoints are attached: refused, nothing removed",
       [&] {
         // kOemStream is still attached from the row before, which is what makes the uninstaller
         // refuse without cvx.exe.
         before = machine();
         fs::rename(dir_ / L"cvx.exe", dir_.parent_path() / L"cvx.exe.aside");
         EXPECT_NE(uninstall(), 0);
         // Put back before the snapshot, since machine() compares the contents of cvx.exe too.
         fs::rename(dir_.parent_path() / L"cvx.exe.aside", dir_ / L"cvx.exe");
         EXPECT_EQ(machine(), before);
       }},
      {"uninstall with the module loaded: everything given back, cvx.exe deleted at once",
       [&] {
         // A module loaded in this process keeps its file in use, so the uninstaller may be unable
         // to delete it at once.
         loaded = LoadLibraryW((dir_ / L"velcvxapo64.dll").c_str());
         ASSERT_NE(loaded, nullptr);
         ASSERT_EQ(uninstall(), 0);
         // kOemStream is no longer locked, so the effect it held before /REPLACE must be back from
         // its backup.
         EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), pristine);
         EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"));
         EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kRegistrationKeys[0]));
         EXPECT_FALSE(fs::exists(dir_ / L"cvx.exe"));
         EXPECT_FALSE(namesFile(pendingDeletions(), dir_ / L"cvx.exe"));
         // Either outcome is accepted: the file is already gone, or it is still there and its
         // deletion is waiting for the next start.
         if (fs::exists(dir_ / L"velcvxapo64.dll")) {
           EXPECT_TRUE(namesFile(pendingDeletions(), dir_ / L"velcvxapo64.dll"));
         }
       }},
      {"reinstall before the restart: the restart keeps the new files",
       [&] {
         ASSERT_EQ(install(L"/S /ATTACH=none"), 0);
         // Freed only after the install, so the new module had to be put in place while the old
         // one was in use.
         FreeLibrary(loaded);
         wchar_t system[MAX_PATH] = {};
         ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
         // Plays the part of the restart, in which pending deletions are carried out. One left
         // over from the uninstall would remove the module just installed, and the file check
         // below would fail.
         ASSERT_EQ(run(inQuotes(fs::path(system) / L"wineboot.exe") + L" -r"), 0);
         expectInstalledFiles();
         EXPECT_FALSE(namesFile(pendingDeletions(), dir_ / L"velcvxapo64.dll"));
       }},
      {"an attached endpoint that is gone: its backup stays and the uninstall fails; once the "
       "device is back, uninstalling again gives it back",
       [&] {
         // Starts from the reinstall above, with nothing attached. --replace is needed because
         // this endpoint holds another vendor's effect again.
         ASSERT_EQ(cvx(L"endpoint attach " + id(kOemStream) + L" --replace"), 0);
         const ep::WString backup = ep::WString(ep::kBackupsKeyPath) + WCHAR('\\') + endpointId(kOemStream);
         const auto saved = snapshot(HKEY_LOCAL_MACHINE, backup);
         // Without this, the comparison after the uninstall would also pass with no backup before
         // or after.
         ASSERT_FALSE(saved.empty());
         // Deleting the endpoint's key stands for the device going away; its backup is kept
         // elsewhere, under the backups key.
         ASSERT_EQ(ep::deleteTree(HKEY_LOCAL_MACHINE, endpointPath(kOemStream)), ERROR_SUCCESS);
         EXPECT_EQ(uninstall(), 1);
         EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, backup), saved);
         EXPECT_TRUE(fs::exists(dir_ / L"uninstall.exe")) << "kept, to finish later";
         EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
         // The driver comes back with its own values.
         ASSERT_TRUE(writeSyntheticEndpoints());
         // The second attempt runs the uninstall.exe that the failed one left in place.
         ASSERT_EQ(uninstall(), 0);
         expectClean(pristine);
       }},
      {"uninstall without cvx.exe and nothing attached: the module unregisters, everything goes",
       [&] {
         // With nothing attached there is nothing to detach, so the lack of cvx.exe must not stop
         // this uninstall as it did in the refused one above.
         ASSERT_EQ(install(L"/S /ATTACH=none"), 0);
         ASSERT_TRUE(fs::remove(dir_ / L"cvx.exe"));
         ASSERT_EQ(uninstall(), 0);
         expectClean(pristine);
       }},
      {"uninstall with the module deleted by hand: every key its registration wrote goes",
       [&] {
         ASSERT_EQ(install(L"/S /ATTACH=none"), 0);
         // With the file gone the module cannot unregister itself, so the uninstaller has to
         // remove the keys on its own; expectClean() checks each of kRegistrationKeys.
         ASSERT_TRUE(fs::remove(dir_ / L"velcvxapo64.dll"));
         ASSERT_EQ(uninstall(), 0);
         expectClean(pristine);
       }},
      {"upgrade from the previous release: tuning, bindings and backups stay, the files are new",
       [&] {
         ASSERT_FALSE(std::string(VELCVX_PREVIOUS_INSTALLER).empty()) << "no previous release given";
         ASSERT_EQ(installPrevious(L"/S /ATTACH=all"), 0);
         // /ATTACH=all leaves an endpoint with another vendor's effect alone, so this one is
         // attached by hand, which also gives the upgrade a backup to preserve.
         ASSERT_EQ(cvx(L"endpoint attach " + id(kOemStream) + L" --replace"), 0);
         writeUserTuning();
         before = machine();
         ASSERT_TRUE(endpoint(kOemStream).oursRuns());
         ASSERT_EQ(install(L"/S"), 0);
         const Machine after = machine();
         // The user's side is compared with `before`; the files are compared with this build's
         // package instead, because an upgrade is meant to change them.
         EXPECT_EQ(after.settings, before.settings);
         EXPECT_EQ(after.endpoints, before.endpoints);
         EXPECT_EQ(after.audioPolicy, before.audioPolicy);
         expectInstalledFiles();
         ASSERT_EQ(uninstall(), 0);
         expectClean(pristine);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.row();
    // An ASSERT inside a row returns from that row's lambda only, so the loop has to ask. It stops
    // because the next row would start from a state nobody described; EXPECT failures let the rows
    // go on. TearDown() still cleans up.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velcvx::windows_test
