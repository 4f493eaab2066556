// The Windows module end to end, under Wine, in the prefix's real registry:
// regsvr32 registers velcvxapo64.dll; the COM runtime creates the object
// (CoCreateInstance, through the class's InprocServer32 key); the host of
// tools/host/apo_host.h drives it as the audio engine would; the output of a
// file is compared bit for bit with what the Linux build's `cvx process`
// made of the same file; a setting changed by `reg add` in another process
// reaches the running stream; regsvr32 /u leaves only the keys the scripts
// keep (NoRemove).
//
// CTest runs the cases in order, one at a time (they share the registry):
//   EndToEnd.WriteTheInputFile       writes VELCVX_E2E_DIR/input.wav
//   (build machine) cvx process      input.wav -> linux_output.wav
//   EndToEnd.*                       the rest
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apo/velcvx_ids.h"
#include "platform/testing/os_test_support.h"
#include "platform/wide_string.h"
#include "tools/host/apo_host.h"
#include "tools/host/default_settings.h"
#include "windows/wav_file_for_tests.h"

namespace velcvx::windows_test {
namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::toWide;
using velcvx::platform::WString;

constexpr uint32_t kRate = 48000;
const char* const kClsidText = "{187AB628-75CB-4096-B904-8017D949AF2D}";

std::string e2eFile(const char* name) { return std::string(VELCVX_E2E_DIR) + "/" + name; }

std::string nativeFile(const char* name) {
  return toUtf8(WString(platform::os_test::nativeProgramPath(e2eFile(name))));
}

std::string systemProgram(const char* name) {
  WCHAR system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return toUtf8(WString(system)) + "\\" + name;
}

std::wstring modulePath() { return platform::os_test::nativeProgramPath(VELCVX_MODULE_PATH); }

int regsvr32(bool unregister) {
  std::vector<std::string> args = {systemProgram("regsvr32.exe"), "/s"};
  if (unregister) args.emplace_back("/u");
  args.push_back(toUtf8(WString(modulePath())));
  return platform::os_test::runProcess(args);
}

// `reg add HKLM\<settings key> /v NAME /t REG_DWORD /d VALUE /f` in a
// process of its own.
int regAddDword(const char* name, DWORD value) {
  return platform::os_test::runProcess({systemProgram("reg.exe"), "add",
                                        "HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox", "/v", name,
                                        "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
}

bool keyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, toWide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring defaultValue(HKEY root, const std::string& path, const wchar_t* name = nullptr) {
  WCHAR text[1024] = {};
  DWORD bytes = sizeof(text) - sizeof(WCHAR);
  DWORD type = 0;
  if (RegGetValueW(root, toWide(path).c_str(), name, RRF_RT_REG_SZ, &type, text, &bytes) !=
      ERROR_SUCCESS) {
    return L"<missing>";
  }
  return text;
}

// The test signal: two tones at a moderate level, a stretch of silence
// (whole periods of zeros, flagged silent), a loud passage that the level
// control holds, and decaying noise; not a whole number of periods long.
FloatWav testSignal() {
  FloatWav wav;
  wav.sampleRate = kRate;
  wav.channels = 2;
  const int frames = 4 * kRate + 123;
  uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double left = 0.0;
    double right = 0.0;
    if (t < 1.5) {
      const double a = 0.05 + 0.1 * t;
      left = a * std::sin(2 * 3.141592653589793 * 544.0 * t);
      right = a * std::sin(2 * 3.141592653589793 * 2525.0 * t + 0.5);
    } else if (t >= 2.0 && t < 3.0) {
      left = 0.9 * std::sin(2 * 3.141592653589793 * 300.0 * t);
      right = -0.8 * std::sin(2 * 3.141592653589793 * 1200.0 * t);
    } else if (t >= 3.0) {
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 8388608.0 - 1.0) * std::exp(-2.0 * (t - 3.0));
      left = 0.5 * n;
      right = -0.25 * n;
    }
    wav.samples.push_back(static_cast<float>(left));
    wav.samples.push_back(static_cast<float>(right));
  }
  return wav;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Nothing of an earlier run.
    regsvr32(true);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora");
    CoUninitialize();
  }

  // regsvr32, the default settings of `cvx process`, then the object from
  // the COM runtime, checked to come from the registered module.
  void registerAndCreate(DWORD autoVolume, IUnknown** object) {
    ASSERT_EQ(regsvr32(false), 0);
    ASSERT_EQ(tools::writeDefaultSettings(autoVolume), ERROR_SUCCESS);
    ASSERT_EQ(GetModuleHandleW(L"velcvxapo64.dll"), nullptr) << "loaded before COM was asked";
    ASSERT_EQ(CoCreateInstance(apo::CLSID_VelCvxAPO, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(object)),
              S_OK);
    // The code behind the object is the module InprocServer32 names.
    HMODULE owner = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(*reinterpret_cast<void**>(*object)), &owner));
    WCHAR loaded[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(owner, loaded, MAX_PATH), 0u);
    EXPECT_EQ(std::filesystem::path(loaded), std::filesystem::path(modulePath()));
    EXPECT_EQ(std::filesystem::path(defaultValue(HKEY_CLASSES_ROOT,
                                                 std::string("CLSID\\") + kClsidText + "\\InprocServer32")),
              std::filesystem::path(modulePath()));
  }
};

TEST_F(EndToEnd, WriteTheInputFile) {
  std::filesystem::create_directories(std::filesystem::path(nativeFile("")));
  ASSERT_TRUE(writeFloatWav(nativeFile("input.wav"), testSignal()));
}

// Registration as COM and the audio engine read it, through regsvr32.
TEST_F(EndToEnd, RegistrationAndUnregistrationByRegsvr32) {
  ASSERT_EQ(regsvr32(false), 0);
  const std::string classKey = std::string("CLSID\\") + kClsidText;
  EXPECT_EQ(defaultValue(HKEY_CLASSES_ROOT, classKey), L"VelCvxAPO Class");
  EXPECT_EQ(defaultValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", L"ThreadingModel"), L"Both");
  EXPECT_EQ(defaultValue(HKEY_CLASSES_ROOT, "AppID\\VelCvxAPODLL.DLL", L"AppID"),
            L"{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}");
  EXPECT_EQ(defaultValue(HKEY_CLASSES_ROOT,
                         std::string("AudioEngine\\AudioProcessingObjects\\") + kClsidText,
                         L"FriendlyName"),
            L"VELMORA Clarivox APO");
  // The type library's registration leads the system to the module's
  // TYPELIB resource.
  ITypeLib* library = nullptr;
  EXPECT_EQ(LoadRegTypeLib(apo::LIBID_VelCvxAPOLib, 1, 0, 0x0409, &library), S_OK);
  if (library != nullptr) library->Release();

  ASSERT_EQ(regsvr32(true), 0);
  const char* gone[] = {
      "CLSID\\{187AB628-75CB-4096-B904-8017D949AF2D}",
      "AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}",
      "AppID\\VelCvxAPODLL.DLL",
      "TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}",
      "AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}",
  };
  for (const char* key : gone) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, key));
  }
  const char* kept[] = {"CLSID", "AppID", "TypeLib", "AudioEngine\\AudioProcessingObjects"};
  for (const char* key : kept) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, key));
  }
}

// The file through the object the COM runtime made, as `cvx process` runs
// it: 10 ms periods, the engine's latency flushed with zeros and removed.
TEST_F(EndToEnd, OutputMatchesTheLinuxBuildBitForBit) {
#if !defined(VELCVX_E2E_LINUX_REFERENCE)
  GTEST_SKIP() << "no Linux build to compare with (configure with VELCVX_LINUX_CVX)";
#endif
  FloatWav input;
  FloatWav reference;
  std::string problem;
  ASSERT_TRUE(readFloatWav(nativeFile("input.wav"), input, problem)) << problem;
  ASSERT_TRUE(readFloatWav(nativeFile("linux_output.wav"), reference, problem)) << problem;
  ASSERT_EQ(reference.sampleRate, kRate);
  ASSERT_EQ(reference.channels, 2);
  ASSERT_EQ(reference.samples.size(), input.samples.size());

  // The default settings of `cvx process`, which made the reference.
  IUnknown* object = nullptr;
  ASSERT_NO_FATAL_FAILURE(registerAndCreate(tools::kDefaultAutoVolume, &object));
  ASSERT_NE(object, nullptr);
  tools::StreamOptions options;
  options.sampleRate = kRate;
  tools::ApoStream stream;
  tools::HostError error;
  ASSERT_TRUE(stream.open(object, apo::CLSID_VelCvxAPO, options, error)) << error.message();
  const int64_t frames = static_cast<int64_t>(input.samples.size() / 2);
  const int64_t latency = tools::effectLatencyFrames(tools::kDefaultAutoVolume == 1);
  std::vector<float> raw;
  tools::SignalResult result;
  ASSERT_TRUE(tools::streamSignal(stream, input.samples.data(), frames, latency, raw, {}, result, error))
      << error.message();
  EXPECT_TRUE(stream.close(error)) << error.message();
  EXPECT_GT(result.silentPeriods, 0) << "the silent stretch went through as silence";

  ASSERT_GE(raw.size(), static_cast<size_t>(2 * (latency + frames)));
  const std::vector<float> output(raw.begin() + 2 * latency, raw.begin() + 2 * (latency + frames));
  EXPECT_NE(output, input.samples) << "the effect processed the audio";
  size_t differing = 0;
  size_t first = output.size();
  for (size_t i = 0; i < output.size(); ++i) {
    if (std::memcmp(&output[i], &reference.samples[i], sizeof(float)) != 0) {
      if (differing++ == 0) first = i;
    }
  }
  EXPECT_EQ(differing, 0u) << "first difference at sample " << first << " (frame " << first / 2
                           << "): " << (first < output.size() ? output[first] : 0.0f) << " here, "
                           << (first < output.size() ? reference.samples[first] : 0.0f) << " on Linux";
  EXPECT_EQ(regsvr32(true), 0);
}

// A setting written by another process (reg.exe) while the stream runs
// reaches it through the watcher's registry change notification: switched
// off, the object passes the audio through; on again, it processes. Each
// change is made again now and then, with a changing value of the test's
// own, in case it came while the watcher was between two armings. Waits are
// bounded; no timing is asserted.
TEST_F(EndToEnd, RegAddFromAnotherProcessReachesARunningStream) {
  IUnknown* object = nullptr;
  ASSERT_NO_FATAL_FAILURE(registerAndCreate(0, &object));
  ASSERT_NE(object, nullptr);
  tools::StreamOptions options;
  options.sampleRate = kRate;
  tools::ApoStream stream;
  tools::HostError error;
  ASSERT_TRUE(stream.open(object, apo::CLSID_VelCvxAPO, options, error)) << error.message();

  const FloatWav signal = testSignal();
  const size_t periodSamples = 2 * stream.periodFrames();
  size_t position = 0;
  // One period of the (non-silent) signal; true when it came out unchanged.
  auto passesThrough = [&] {
    if (position + periodSamples > signal.samples.size() / 3) position = 0;  // the tones only
    const float* in = signal.samples.data() + position;
    position += periodSamples;
    std::vector<float> out(periodSamples);
    EXPECT_TRUE(stream.process(in, out.data(), tools::PeriodMarking::alwaysValid, error))
        << error.message();
    return std::memcmp(out.data(), in, periodSamples * sizeof(float)) == 0;
  };
  auto changeUntil = [&](DWORD enabled, bool wantPassThrough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
      if (attempt % 50 == 0) {
        EXPECT_EQ(regAddDword("ClarivoxEnabled", enabled), 0);
        if (attempt > 0) {
          EXPECT_EQ(regAddDword("EndToEndTouch", static_cast<DWORD>(attempt)), 0);
        }
      }
      if (passesThrough() == wantPassThrough) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  for (int i = 0; i < 10; ++i) passesThrough();  // past the engine's silent first block
  ASSERT_FALSE(passesThrough()) << "processing at the start";
  EXPECT_TRUE(changeUntil(0, true)) << "switched off by reg add";
  EXPECT_TRUE(changeUntil(1, false)) << "switched on again by reg add";
  EXPECT_TRUE(stream.close(error)) << error.message();
  EXPECT_EQ(regsvr32(true), 0);
}

}  // namespace
}  // namespace velcvx::windows_test
