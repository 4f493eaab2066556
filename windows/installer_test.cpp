// The Windows installer, in a fresh Wine prefix of its own, silently: what
// it puts in place (files, registrations, the default settings, the
// binding to the synthetic render endpoints, the Add/Remove Programs entry,
// nothing in the 32-bit registry view), the object the COM runtime creates
// from the installed module streaming bit for bit what the Linux build's
// `cvx process` makes with the same settings, and the uninstaller leaving
// only the keys the registrar scripts keep, with every endpoint value as it
// was. One case: the steps depend on each other.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apo/velcvx_ids.h"
#include "platform/testing/os_test_support.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_command.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"
#include "install/endpoint/testing/synthetic_endpoints.h"
#include "tools/host/apo_host.h"
#include "tools/host/default_settings.h"
#include "windows/wav_file_for_tests.h"

namespace velcvx::windows_test {
namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;

const wchar_t* const kClassKey = L"CLSID\\{187AB628-75CB-4096-B904-8017D949AF2D}";
const wchar_t* const kApoKey =
    L"AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}";
const wchar_t* const kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora Clarivox";

std::string e2eFile(const char* name) { return std::string(VELCVX_E2E_DIR) + "/" + name; }
fs::path nativeFile(const char* name) {
  return fs::path(platform::os_test::nativeProgramPath(e2eFile(name)));
}

// Runs `commandLine` as it is (the uninstaller wants `_?=DIR` unquoted) and
// waits for it; its exit code, or -1.
int runCommandLine(std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 0;
  const BOOL got = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return got ? static_cast<int>(code) : -1;
}

bool keyExists(HKEY root, const wchar_t* path, REGSAM view = KEY_WOW64_64KEY) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::optional<ep::RegValue> value(HKEY root, const wchar_t* path, const wchar_t* name) {
  ep::Key key;
  if (key.open(root, path, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  return key.read(name == nullptr ? ep::WStringView() : ep::WStringView(name));
}

std::wstring text(const std::optional<ep::RegValue>& v) {
  if (!v) return L"<missing>";
  return ep::stringOf(*v).value_or(L"<not a string>");
}

std::string systemProgram(const char* name) {
  WCHAR system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return ep::narrow(ep::WString(system)) + "\\" + name;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Installer, SilentInstallThenUninstallLeavesTheMachineAsItWas) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // windows-test.sh makes the prefix fresh; a second attempt of this test
  // (CTest repeats a failed one) first takes away what the first left.
  if (keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora") || keyExists(HKEY_CLASSES_ROOT, kClassKey)) {
    ep::testing::removeSyntheticEndpoints();
    for (const wchar_t* key : {L"SOFTWARE\\Velmora", kUninstallKey}) RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    for (const wchar_t* key : {kClassKey, kApoKey}) RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    HKEY audio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, 0, KEY_SET_VALUE, &audio) == ERROR_SUCCESS) {
      RegDeleteValueW(audio, L"DisableProtectedAudioDG");
      RegCloseKey(audio);
    }
  }
  ASSERT_TRUE(ep::testing::writeSyntheticEndpoints());
  const auto endpointsBefore = ep::testing::snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);

  // Silently, binding every active endpoint that takes the effect unasked,
  // and allowing unsigned modules so that the doctor can pass.
  const std::wstring installer = platform::os_test::nativeProgramPath(VELCVX_INSTALLER);
  ASSERT_EQ(runCommandLine(L"\"" + installer + L"\" /S /ATTACH=all /ALLOWUNSIGNED"), 0);

  wchar_t programFiles[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"ProgramW6432", programFiles, MAX_PATH), 0u);
  const fs::path dir = fs::path(programFiles) / L"Velmora" / L"Clarivox";
  for (const wchar_t* name : {L"velcvxapo64.dll", L"cvx.exe", L"uninstall.exe"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << fs::path(name).string();
  }
  const fs::path module = dir / L"velcvxapo64.dll";

  // Registrations.
  EXPECT_EQ(fs::path(text(value(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\InprocServer32").c_str(),
                                nullptr))),
            module);
  EXPECT_EQ(text(value(HKEY_CLASSES_ROOT, kApoKey, L"FriendlyName")), L"VELMORA Clarivox APO");
  // Add/Remove Programs.
  EXPECT_EQ(text(value(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString")),
            L"\"" + (dir / L"uninstall.exe").wstring() + L"\"");
  EXPECT_EQ(text(value(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString")),
            L"\"" + (dir / L"uninstall.exe").wstring() + L"\" /S");
  EXPECT_EQ(text(value(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName")), L"Clarivox");
  // The default settings: what `cvx settings reset` writes on Linux.
  const wchar_t* settingsKey = L"SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, settingsKey, L"ClarivoxEnabled"), ep::dwordValue(1));
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, settingsKey, L"AutoVolumeAdjustmentEnabled"), ep::dwordValue(0));
  const auto blob = value(HKEY_LOCAL_MACHINE, settingsKey, L"ClarivoxData");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->type, static_cast<DWORD>(REG_BINARY));
#if defined(VELCVX_E2E_LINUX_REFERENCE)
  EXPECT_EQ(blob->data, fileBytes(nativeFile("linux_blob.bin")));
#else
  EXPECT_EQ(blob->data.size(), 16056u);
#endif
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, L"DisableProtectedAudioDG"),
            ep::dwordValue(1));
  // Nothing in the 32-bit view.
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", KEY_WOW64_32KEY));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY));
  // The binding: the composite list gets ours; another vendor's stream
  // effect stays (it is replaced only when asked).
  ep::EndpointInfo composite, oem;
  std::string problem;
  ASSERT_TRUE(ep::findEndpoint(ep::testing::kComposite, composite, problem)) << problem;
  ASSERT_TRUE(ep::findEndpoint(ep::testing::kOemStream, oem, problem)) << problem;
  EXPECT_TRUE(composite.oursRuns());
  EXPECT_TRUE(composite.backedUp);
  EXPECT_EQ(ep::narrow(oem.stream), ep::narrow(ep::testing::kOemSfx));
  // The installed cvx.exe lists the endpoints with the effect where it is,
  // and says plainly that there is no audio service to restart here.
  {
    const fs::path listing = nativeFile("installed_cvx_list.txt");
    const std::wstring cmd = platform::os_test::widen(systemProgram("cmd.exe"));
    ASSERT_EQ(runCommandLine(L"\"" + cmd + L"\" /c \"\"" + (dir / L"cvx.exe").wstring() +
                             L"\" endpoint list --restart-audio > \"" + listing.wstring() +
                             L"\" 2>&1\""),
              0);
    const std::vector<uint8_t> bytes = fileBytes(listing);
    const std::string out(bytes.begin(), bytes.end());
    EXPECT_NE(out.find("Line Out (Composite Audio)\"  <- Clarivox"), std::string::npos) << out;
    EXPECT_NE(out.find("no FxProperties key"), std::string::npos) << out;
    EXPECT_NE(out.find("no Windows Audio service"), std::string::npos) << out;
  }
  // And the doctor agrees that everything holds.
  ep::DoctorOptions options;
  options.settingsVerdict = tools::settingsVerdict;
  const ep::DoctorResult doctor = ep::runDoctor(options);
  for (const ep::Check& c : doctor.checks) EXPECT_TRUE(c.ok) << c.title << ": " << c.detail;

  // The object, created by CLSID from the installed module, streams the
  // end-to-end file as the Linux build's `cvx process` does with these
  // settings.
  {
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(apo::CLSID_VelCvxAPO, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    HMODULE owner = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(*reinterpret_cast<void**>(object)), &owner));
    WCHAR loaded[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(owner, loaded, MAX_PATH), 0u);
    EXPECT_EQ(fs::path(loaded), module);
#if defined(VELCVX_E2E_LINUX_REFERENCE)
    FloatWav input, reference;
    ASSERT_TRUE(readFloatWav(nativeFile("input.wav").string(), input, problem)) << problem;
    ASSERT_TRUE(readFloatWav(nativeFile("linux_output_reset.wav").string(), reference, problem))
        << problem;
    ASSERT_EQ(reference.samples.size(), input.samples.size());
    tools::StreamOptions streamOptions;
    streamOptions.sampleRate = input.sampleRate;
    tools::ApoStream stream;
    tools::HostError error;
    ASSERT_TRUE(stream.open(object, apo::CLSID_VelCvxAPO, streamOptions, error)) << error.message();
    const int64_t frames = static_cast<int64_t>(input.samples.size() / 2);
    const int64_t latency = tools::effectLatencyFrames(tools::levelerSwitchedOn());
    std::vector<float> raw;
    tools::SignalResult result;
    ASSERT_TRUE(tools::streamSignal(stream, input.samples.data(), frames, latency, raw, {}, result,
                                    error))
        << error.message();
    EXPECT_TRUE(stream.close(error)) << error.message();
    ASSERT_GE(raw.size(), static_cast<size_t>(2 * (latency + frames)));
    const std::vector<float> output(raw.begin() + 2 * latency, raw.begin() + 2 * (latency + frames));
    EXPECT_NE(output, input.samples) << "the effect processed the audio";
    size_t differing = 0;
    for (size_t i = 0; i < output.size(); ++i) {
      if (std::memcmp(&output[i], &reference.samples[i], sizeof(float)) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0u) << "samples that differ from the Linux build's";
#else
    object->Release();
#endif
  }
  CoFreeUnusedLibraries();
  CoUninitialize();

  // The uninstaller, run in place so that it can be waited for.
  ASSERT_EQ(runCommandLine(L"\"" + (dir / L"uninstall.exe").wstring() + L"\" /S _?=" + dir.wstring()),
            0);
  EXPECT_FALSE(fs::exists(module));
  EXPECT_FALSE(fs::exists(dir / L"cvx.exe"));
  std::error_code ec;
  fs::remove(dir / L"uninstall.exe", ec);  // what _?= leaves behind
  fs::remove(dir, ec);
  fs::remove(dir.parent_path(), ec);

  EXPECT_EQ(ep::testing::snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), endpointsBefore);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, L"DisableProtectedAudioDG"))
      << "DisableProtectedAudioDG was absent before";
  for (const wchar_t* key : {kClassKey, kApoKey, L"AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}",
                             L"AppID\\VelCvxAPODLL.DLL",
                             L"TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}"}) {
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, key)) << fs::path(key).string();
  }
  for (const wchar_t* key : {L"CLSID", L"AppID", L"TypeLib", L"AudioEngine\\AudioProcessingObjects"}) {
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, key)) << fs::path(key).string() << " (the scripts keep it)";
  }
  ep::testing::removeSyntheticEndpoints();
}

}  // namespace
}  // namespace velcvx::windows_test
