// Registration through the module's DllRegisterServer and
// DllUnregisterServer, against the platform's registry store (a store of its
// own per test): the APO values, the class, application identifier and type
// library keys, unregistration, and stores that refuse a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apo/testing/module_test_support.h"
#include "apo/velcvx_ids.h"
#include "platform/testing/registry_test_support.h"

namespace velcvx::apo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClsid = "{187AB628-75CB-4096-B904-8017D949AF2D}";
const std::string kAppId = "{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}";
const std::string kLibId = "{F65A14B1-7D5E-475D-A752-130EFB9CA973}";
const std::string kIid = "{64ACEA50-5AA5-4140-8173-237FAF5DB0DE}";
const WString kApoParent = wide("AudioEngine\\AudioProcessingObjects");
const WString kApoKey = wide("AudioEngine\\AudioProcessingObjects\\" + kClsid);
const WString kClassKey = wide("CLSID\\" + kClsid);
const WString kTypeLibVersionKey = wide("TypeLib\\" + kLibId + "\\1.0");

// The twelve APO values in the order they are written.
std::vector<RegValue> expectedApoValues() {
  return {
      {wide("FriendlyName"), REG_SZ, regSzBytes(wide("VELMORA Clarivox APO"))},
      {wide("Copyright"), REG_SZ, regSzBytes(wide("Copyright (C) 2026 Velmora Audio"))},
      {wide("MajorVersion"), REG_DWORD, regDwordBytes(2)},
      {wide("MinorVersion"), REG_DWORD, regDwordBytes(0)},
      {wide("Flags"), REG_DWORD, regDwordBytes(15)},
      {wide("MinInputConnections"), REG_DWORD, regDwordBytes(1)},
      {wide("MaxInputConnections"), REG_DWORD, regDwordBytes(1)},
      {wide("MinOutputConnections"), REG_DWORD, regDwordBytes(1)},
      {wide("MaxOutputConnections"), REG_DWORD, regDwordBytes(1)},
      {wide("MaxInstances"), REG_DWORD, regDwordBytes(4294967295u)},
      {wide("NumAPOInterfaces"), REG_DWORD, regDwordBytes(1)},
      {wide("APOInterface0"), REG_SZ, regSzBytes(wide(kIid))},
  };
}

bool sameValue(const RegValue& a, const RegValue& b) {
  return velcvx::platform::wideEqualNoCase(a.name, b.name) && a.type == b.type && a.data == b.data;
}

// The key's values, compared without regard to the store's listing order.
void expectExactlyTheApoValues(const std::vector<RegValue>& actual) {
  const std::vector<RegValue> expected = expectedApoValues();
  ASSERT_EQ(actual.size(), expected.size());
  for (const RegValue& e : expected) {
    SCOPED_TRACE(narrow(e.name));
    const auto match = std::find_if(actual.begin(), actual.end(),
                                    [&](const RegValue& a) { return sameValue(a, e); });
    EXPECT_NE(match, actual.end());
  }
}

std::string realPath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module().ok()) << module().error(); }
  static const LoadedModule& module() { return LoadedModule::built(); }

  velcvx::platform::registry_test::TempRegistryRoot registry;
};

TEST_F(RegistrationTest, WritesTheApoRecord) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  const std::vector<RegValue> values = keyValues(HKEY_CLASSES_ROOT, kApoKey);
  expectExactlyTheApoValues(values);
  EXPECT_TRUE(subkeyNames(HKEY_CLASSES_ROOT, kApoKey).empty());
  const std::optional<RegValue> instances = keyValue(HKEY_CLASSES_ROOT, kApoKey, wide("MaxInstances"));
  ASSERT_TRUE(instances.has_value());
  DWORD maxInstances = 0;
  std::memcpy(&maxInstances, instances->data.data(), 4);
  EXPECT_EQ(maxInstances, 4294967295u);
}

TEST_F(RegistrationTest, WritesTheClassAndApplicationIdentifier) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kClassKey), wide("VelCvxAPO Class"));
  EXPECT_EQ(keyValues(HKEY_CLASSES_ROOT, kClassKey).size(), 1u);
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT, kClassKey), std::vector<WString>{wide("InprocServer32")});
  const WString inproc = kClassKey + wide("\\InprocServer32");
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, inproc), wide(realPath(module().path())));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, inproc, wide("ThreadingModel")), wide("Both"));
  EXPECT_EQ(keyValues(HKEY_CLASSES_ROOT, inproc).size(), 2u);

  const WString appIdKey = wide("AppID\\" + kAppId);
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, appIdKey), wide("VelCvxAPODLL"));
  EXPECT_EQ(keyValues(HKEY_CLASSES_ROOT, appIdKey).size(), 1u);
  const WString dllKey = wide("AppID\\VelCvxAPODLL.DLL");
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, dllKey, wide("AppID")), wide(kAppId));
  EXPECT_EQ(keyValues(HKEY_CLASSES_ROOT, dllKey).size(), 1u);
  // Every value of both scripts is a string.
  for (const WString& key : {kClassKey, inproc, appIdKey, dllKey}) {
    for (const RegValue& v : keyValues(HKEY_CLASSES_ROOT, key)) EXPECT_EQ(v.type, REG_SZ);
  }
  // No component categories.
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey + wide("\\Implemented Categories")));
}

TEST_F(RegistrationTest, WritesTheTypeLibraryKeys) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  const std::string path = realPath(module().path());
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey), wide("VelCvxAPO 1.0 TypeLibrary"));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey + wide("\\409\\win64")), wide(path));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey + wide("\\FLAGS")), wide("0"));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey + wide("\\HELPDIR")),
            wide(fs::path(path).parent_path().string()));
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT, wide("TypeLib\\" + kLibId)), std::vector<WString>{wide("1.0")});
}

TEST_F(RegistrationTest, RegisteringTwiceLeavesOneSetOfValues) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  // Something an earlier version might have left in the APO subkey.
  setStringValue(HKEY_CLASSES_ROOT, kApoKey, wide("Stale"), wide("old"));
  setStringValue(HKEY_CLASSES_ROOT, kClassKey, wide("Stale"), wide("old"));
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  expectExactlyTheApoValues(keyValues(HKEY_CLASSES_ROOT, kApoKey));
  EXPECT_EQ(keyValues(HKEY_CLASSES_ROOT, kClassKey).size(), 1u) << "the class key is rewritten too";
}

TEST_F(RegistrationTest, UnregistrationKeepsOnlyTheSharedKeys) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  // Another server's entries, which must survive.
  const WString otherClass = wide("CLSID\\{00000000-1111-2222-3333-444444444444}");
  setStringValue(HKEY_CLASSES_ROOT, otherClass, {}, wide("Other Class"));
  const WString otherApo = kApoParent + wide("\\{00000000-1111-2222-3333-444444444444}");
  setStringValue(HKEY_CLASSES_ROOT, otherApo, wide("FriendlyName"), wide("Other"));

  ASSERT_EQ(module()->DllUnregisterServer(), S_OK);
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, wide("TypeLib\\" + kLibId)));
  EXPECT_TRUE(subkeyNames(HKEY_CLASSES_ROOT, wide("AppID")).empty());
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, wide("AppID")));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, wide("TypeLib")));
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT, wide("CLSID")),
            std::vector<WString>{wide("{00000000-1111-2222-3333-444444444444}")});
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT, kApoParent),
            std::vector<WString>{wide("{00000000-1111-2222-3333-444444444444}")});
  std::vector<WString> roots = subkeyNames(HKEY_CLASSES_ROOT, {});
  std::sort(roots.begin(), roots.end());
  std::vector<WString> expectedRoots = {wide("AppID"), wide("AudioEngine"), wide("CLSID"), wide("TypeLib")};
  std::sort(expectedRoots.begin(), expectedRoots.end());
  EXPECT_EQ(roots, expectedRoots);
}

TEST_F(RegistrationTest, UnregisteringWhatIsNotRegisteredSucceeds) {
  EXPECT_EQ(module()->DllUnregisterServer(), S_OK) << "empty store";
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  ASSERT_EQ(module()->DllUnregisterServer(), S_OK);
  EXPECT_EQ(module()->DllUnregisterServer(), S_OK) << "second unregistration";
}

// The module path written for %MODULE% is the loaded module's own, found at
// run time: a copy loaded from elsewhere registers its own path.
TEST_F(RegistrationTest, RegistersThePathOfTheLoadedModule) {
  const fs::path dir = registry.base() / "installed here";
  fs::create_directories(dir);
  const fs::path copy = dir / "velcvxapo64.so";
  fs::copy_file(LoadedModule::builtPath(), copy);
  static LoadedModule* copied = nullptr;  // stays loaded, as modules do
  copied = new LoadedModule(copy.string());
  ASSERT_TRUE(copied->ok()) << copied->error();
  ASSERT_EQ((*copied)->DllRegisterServer(), S_OK);
  const std::string path = realPath(copy.string());
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kClassKey + wide("\\InprocServer32")), wide(path));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey + wide("\\409\\win64")), wide(path));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kTypeLibVersionKey + wide("\\HELPDIR")),
            wide(fs::path(path).parent_path().string()));
}

// Stores that refuse a write are made by planting files in the platform
// layer's own registry store: POSIX only.
#if !defined(_WIN32)
// A store that refuses the APO write: the AudioEngine key's place in the
// store is taken by a plain file, so the key can be neither opened nor
// created (this holds for root too, unlike file permissions). The COM
// registration still runs and succeeds; the APO failure is reported.
TEST_F(RegistrationTest, ReportsAFailedApoRegistration) {
  fs::create_directories(classesRootEntry({}));
  std::ofstream(classesRootEntry({u"AudioEngine"})) << "not a key";
  const HRESULT hr = module()->DllRegisterServer();
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kClassKey), wide("VelCvxAPO Class"));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, wide("AppID\\" + kAppId)));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kTypeLibVersionKey));
}

// Each value write refused in turn (its file's place taken by a directory):
// the values before it were written, none after it, and DllRegisterServer
// reports the failure. This also pins the order of the twelve writes.
TEST_F(RegistrationTest, ValuesAreWrittenInOrderAndAFailedWriteStops) {
  const std::vector<RegValue> expected = expectedApoValues();
  for (size_t refused = 0; refused < expected.size(); ++refused) {
    SCOPED_TRACE(narrow(expected[refused].name));
    velcvx::platform::registry_test::TempRegistryRoot store;
    // A subkey keeps the APO key from being deleted first, so the planted
    // directory survives into the registration.
    createKey(HKEY_CLASSES_ROOT, kApoKey + wide("\\Pin"));
    const fs::path keyDir = classesRootEntry({u"AudioEngine", u"AudioProcessingObjects",
                                              std::u16string(wide(kClsid))});
    ASSERT_TRUE(fs::is_directory(keyDir));
    fs::create_directory(keyDir / valueEntryName(expected[refused].name));

    const HRESULT hr = module()->DllRegisterServer();
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_CANTWRITE));
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i == refused) continue;
      const std::optional<RegValue> v = keyValue(HKEY_CLASSES_ROOT, kApoKey, expected[i].name);
      if (i < refused) {
        ASSERT_TRUE(v.has_value()) << narrow(expected[i].name) << " comes before";
        EXPECT_TRUE(sameValue(*v, expected[i]));
      } else {
        EXPECT_FALSE(v.has_value()) << narrow(expected[i].name) << " comes after";
      }
    }
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, kClassKey), wide("VelCvxAPO Class")) << "COM part ran";
  }
}

// A failure in the application identifier script ends the COM registration:
// no class key, no type library. The APO registration ran before it.
TEST_F(RegistrationTest, FailedAppIdScriptSkipsTheRest) {
  fs::create_directories(classesRootEntry({}));
  std::ofstream(classesRootEntry({u"AppID"})) << "not a key";
  EXPECT_TRUE(FAILED(module()->DllRegisterServer()));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, wide("TypeLib\\" + kLibId)));
  expectExactlyTheApoValues(keyValues(HKEY_CLASSES_ROOT, kApoKey));
}
#endif  // !_WIN32

// The APO subkey cannot be deleted (it has a subkey of its own): the COM
// keys are removed and the APO failure is reported.
TEST_F(RegistrationTest, ReportsAFailedApoUnregistration) {
  ASSERT_EQ(module()->DllRegisterServer(), S_OK);
  createKey(HKEY_CLASSES_ROOT, kApoKey + wide("\\Child"));
  EXPECT_EQ(module()->DllUnregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, wide("AppID\\" + kAppId)));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
}

}  // namespace
}  // namespace velcvx::apo::testing
