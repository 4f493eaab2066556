// The module file and its entry points, checked on the built velcvxapo64
// loaded at run time: the export table, the registration record's section,
// the resources it carries, the class factory and the module lock count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "apo/testing/module_test_support.h"
#include "apo/velcvx_ids.h"

namespace velcvx::apo::testing {
namespace {

std::string resourcePath(const char* name) { return std::string(VELCVX_APO_RESOURCES_DIR) + "/" + name; }

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is shared by the tests and keeps its lock count between them, so each test must
    // start from zero. A fatal failure here skips the test body, which would otherwise call
    // through a module that did not load or count from a wrong base.
    ASSERT_TRUE(module().ok()) << module().error();
    ASSERT_EQ(module()->DllCanUnloadNow(), S_OK) << "a previous test left a reference";
  }
  // Runs after the test body has returned, when its local ComPtr objects have already released
  // their references. Whatever still locks the module at this point was really leaked.
  void TearDown() override { EXPECT_EQ(module()->DllCanUnloadNow(), S_OK) << "reference leaked"; }
  static LoadedModule& module() { return LoadedModule::built(); }
};

// The ELF file's dynamic symbols and sections. (The Windows DLL's export
// table, imports and sections are checked in windows/.)
#if !defined(_WIN32)
TEST_F(ModuleTest, ExportsExactlyTheFourEntryPoints) {
  const std::vector<uint8_t> file = readFileBytes(module().path());
  ASSERT_FALSE(file.empty());
  std::vector<std::string> symbols = definedDynamicSymbols(file);
  // The symbol table promises no order, so the names are sorted to match the alphabetical list
  // below. Comparing whole vectors makes an additional export fail as well as a missing one.
  std::sort(symbols.begin(), symbols.end());
  const std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject",
                                             "DllRegisterServer", "DllUnregisterServer"};
  EXPECT_EQ(symbols, expected);
  // The file is named after the Windows module, without a "lib" prefix.
  EXPECT_EQ(module().path().substr(module().path().find_last_of('/') + 1), "velcvxapo64.so");
}

TEST_F(ModuleTest, RegistrationRecordLivesInItsOwnDataSection) {
  const std::optional<std::vector<uint8_t>> section =
      sectionContents(readFileBytes(module().path()), "RT_DATA");
  ASSERT_TRUE(section.has_value());
  // The section may be larger than the record, but the comparison below starts at its first byte,
  // so the record has to come first. It holds no pointers, so its bytes in the file equal those in
  // memory.
  ASSERT_GE(section->size(), sizeof(APO_REG_PROPERTIES));
  // The section holds the very record that GetRegistrationProperties copies.
  ComPtr<IUnknown> object = module().createObject();
  ASSERT_TRUE(object);
  ComPtr<IAudioProcessingObject> apo = query<IAudioProcessingObject>(object.get(), IID_IAudioProcessingObject);
  APO_REG_PROPERTIES* props = nullptr;
  ASSERT_EQ(apo->GetRegistrationProperties(&props), S_OK);
  EXPECT_EQ(std::memcmp(section->data(), props, sizeof(APO_REG_PROPERTIES)), 0);
  // GetRegistrationProperties hands the caller a copy allocated with the COM task allocator, and
  // the caller frees it.
  CoTaskMemFree(props);
}
#endif  // !_WIN32

TEST_F(ModuleTest, CarriesTheResourceFilesVerbatim) {
  const std::vector<uint8_t> file = readFileBytes(module().path());
  for (const char* name : {"velcvxapo_appid.rgs", "velcvxapo_class.rgs", "velcvxapo.idl"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> resource = readFileBytes(resourcePath(name));
    // An empty search pattern would prove nothing about the module's contents.
    ASSERT_FALSE(resource.empty());
    EXPECT_TRUE(findBytes(file, resource).has_value());
  }
  // The string table's one string, in UTF-16.
  EXPECT_TRUE(findBytes(file, [] {
                std::vector<uint8_t> s = regSzBytes(wide("VelCvxApo"));
                // The resource is stored without a terminator, while regSzBytes appends one: nine
                // characters give 20 bytes, cut here to 18.
                s.resize(s.size() - 2);
                return s;
              }()).has_value());
}

TEST_F(ModuleTest, CarriesTheVersionInformation) {
  const std::vector<uint8_t> file = readFileBytes(module().path());
  std::vector<uint8_t> key = regSzBytes(wide("VS_VERSION_INFO"));
  const std::optional<size_t> keyAt = findBytes(file, key);
  ASSERT_TRUE(keyAt.has_value());
  VersionBlock root;
  // A version block opens with three 16-bit fields (length, value length, type) directly before
  // its key, so the root block starts 6 bytes ahead of the key that was found.
  ASSERT_TRUE(parseVersionBlock(file, *keyAt - 6, root));
  EXPECT_EQ(narrow(root.key), "VS_VERSION_INFO");
  // The root's value is a VS_FIXEDFILEINFO, 13 fields of 32 bits, which is 52 bytes. The copy into
  // an array avoids reading the fields from a possibly unaligned address.
  ASSERT_EQ(root.value.size(), 52u);
  uint32_t fixed[13];
  std::memcpy(fixed, root.value.data(), sizeof fixed);
  EXPECT_EQ(fixed[0], 0xFEEF04BDu);
  // Each version takes two fields of two 16-bit halves, high half first: 0x00020000 gives 2 and 0,
  // 0x00000001 gives 0 and 1, together 2.0.0.1.
  EXPECT_EQ(fixed[2], 0x00020000u);  // file version 2.0
  EXPECT_EQ(fixed[3], 0x00000001u);  //              .0.1
  EXPECT_EQ(fixed[4], 0x00020000u);  // product version
  EXPECT_EQ(fixed[5], 0x00000001u);
  EXPECT_EQ(fixed[9], 2u);  // a DLL

  ASSERT_EQ(root.children.size(), 2u);
  const VersionBlock& stringInfo = root.children[0];
  EXPECT_EQ(narrow(stringInfo.key), "StringFileInfo");
  ASSERT_EQ(stringInfo.children.size(), 1u);
  const VersionBlock& table = stringInfo.children[0];
  // The table's key is the language followed by the code page in hexadecimal: 0409 is US English,
  // 04B0 is 1200, Unicode.
  EXPECT_EQ(narrow(table.key), "040904B0");
  std::vector<std::pair<std::string, std::string>> strings;
  for (const VersionBlock& s : table.children) {
    // The value is held as bytes, two for each UTF-16 unit. Its terminator is checked and then
    // dropped, so that the text compares with the plain strings below; back() needs the non-empty
    // check first.
    WString value(s.value.size() / 2, WCHAR{0});
    std::memcpy(value.data(), s.value.data(), s.value.size());
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.back(), 0) << "terminated";
    value.pop_back();
    strings.emplace_back(narrow(s.key), narrow(value));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CompanyName", "Velmora Audio"},
      {"FileDescription", "VELMORA Clarivox APO"},
      {"FileVersion", "2.0.0.1"},
      {"InternalName", "velcvxapo64.dll"},
      {"LegalCopyright", "Copyright (C) 2026 Velmora Audio"},
      {"OriginalFilename", "velcvxapo64.dll"},
      {"ProductName", "VELMORA Clarivox APO"},
      {"ProductVersion", "2.0.0.1"},
  };
  // Order counts here too: the strings must appear in the module exactly as listed.
  EXPECT_EQ(strings, expected);

  const VersionBlock& varInfo = root.children[1];
  EXPECT_EQ(narrow(varInfo.key), "VarFileInfo");
  ASSERT_EQ(varInfo.children.size(), 1u);
  EXPECT_EQ(narrow(varInfo.children[0].key), "Translation");
  // The same pair as the string table's key, now as two little-endian 16-bit values: 0x0409 is
  // stored as 09 04 and 0x04B0 as B0 04. The two must agree for a reader to find the strings.
  EXPECT_EQ(varInfo.children[0].value, (std::vector<uint8_t>{0x09, 0x04, 0xB0, 0x04}));
}

TEST_F(ModuleTest, GetClassObjectChecksItsArguments) {
  // Any non-null value serves as a marker: finding null afterwards proves that the call cleared
  // the pointer. It is set again before each further call for the same reason.
  void* out = &out;
  EXPECT_EQ(module()->DllGetClassObject(CLSID_VelCvxAPO, IID_IClassFactory, nullptr), E_POINTER);
  // Another CLSID (the AppID, and the interface's IID): not available, and
  // the out pointer is cleared.
  EXPECT_EQ(module()->DllGetClassObject(APPID_VelCvxAPODLL, IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = &out;
  EXPECT_EQ(module()->DllGetClassObject(IID_IVelCvxAPO, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = &out;
  // The class is right this time, but the request goes to the factory, which does not offer the
  // interfaces of the objects it creates.
  EXPECT_EQ(module()->DllGetClassObject(CLSID_VelCvxAPO, IID_IAudioProcessingObject, &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ModuleTest, ClassFactoryIsCreatedOnceAndKept) {
  ComPtr<IClassFactory> first = module().factory();
  ASSERT_TRUE(first);
  ComPtr<IUnknown> asUnknown;
  ASSERT_EQ(module()->DllGetClassObject(CLSID_VelCvxAPO, IID_IUnknown, asUnknown.putVoid()), S_OK);
  EXPECT_EQ(static_cast<void*>(asUnknown.get()), static_cast<void*>(first.get()));
  // Both outside references must go before the next check, since either one alone would make
  // DllCanUnloadNow answer S_FALSE. The S_OK also shows that the module's own hold on the cached
  // factory is not counted as a lock.
  first.reset();
  asUnknown.reset();
  ASSERT_EQ(module()->DllCanUnloadNow(), S_OK);
  // Released by every caller, the factory stays cached: the next request
  // returns the same object.
  IClassFactory* again = nullptr;
  ASSERT_EQ(module()->DllGetClassObject(CLSID_VelCvxAPO, IID_IClassFactory,
                                        reinterpret_cast<void**>(&again)),
            S_OK);
  // Takes charge of the reference just returned in the raw pointer, so that it is released at the
  // end of the test.
  ComPtr<IClassFactory> held(again);
  ComPtr<IClassFactory> other = module().factory();
  EXPECT_EQ(again, other.get());
}

// Three things lock the module: an outside factory reference, a server lock and a live object. The
// test combines them and then removes them step by step, so that each is also seen holding the
// module alone.
TEST_F(ModuleTest, CanUnloadNowFollowsEveryLock) {
  ComPtr<IClassFactory> factory = module().factory();
  ASSERT_TRUE(factory);
  EXPECT_EQ(module()->DllCanUnloadNow(), S_FALSE) << "an outside factory reference locks";
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  ComPtr<IUnknown> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.putVoid()), S_OK);
  // Without this release the factory reference would hide whether the other two locks count.
  factory.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_FALSE) << "server lock and live object";
  object.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_FALSE) << "server lock";
  factory = module().factory();
  // Balances the earlier LockServer(TRUE), through a newly requested factory because the first was
  // released. The lock belongs to the module, not to the reference it was taken through.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAudioProcessingObject, object.putVoid()), S_OK);
  factory.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_FALSE) << "live object";
  object.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, CreateInstanceRefusals) {
  ComPtr<IClassFactory> factory = module().factory();
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  void* out = &out;
  // An interface the object does not have: the object is destroyed again.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Aggregation is only for IUnknown.
  struct Outer : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    virtual ~Outer() = default;
  } outer;
  out = &out;
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IAudioProcessingObject, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  // The factory reference is itself a lock and has to go before the count can show whether a
  // refused object was left alive.
  factory.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_OK) << "no object survived a refused creation";
}

}  // namespace
}  // namespace velcvx::apo::testing
