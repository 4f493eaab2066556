// velcvxapo64.dll as Windows sees it, loaded under Wine: its export and
// import tables, its RT_DATA section, and its resources read back through
// the system's resource, version and type-library functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apo/resources/resource.h"
#include "apo/velcvx_ids.h"
#include "platform/apo_model.h"
#include "platform/testing/os_test_support.h"
#include "platform/wide_string.h"

#include <oleauto.h>

namespace velcvx::windows_test {
namespace {

using velcvx::platform::WString;

// Puts the id in the low 16 bits of a pointer with the rest zero, the same form MAKEINTRESOURCEW
// gives, by which the resource functions tell a number from a name string. Bits above 16 are
// dropped: 0x10001 would become 1.
LPCWSTR resourceId(UINT id) {
  return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id)));
}

// Binary mode keeps line endings as they are on disk, so the bytes can be compared with an
// embedded resource. A file that cannot be opened gives an empty vector, not an error, so the
// caller has to check for that.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The module, loaded once for all tests, and views into its mapped image.
class ModuleImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The path is kept beside the handle because the version and type-library functions take a
    // file name, not a module.
    path_ = new std::wstring(platform::os_test::nativeProgramPath(VELCVX_MODULE_PATH));
    module_ = LoadLibraryW(path_->c_str());
  }
  // A fatal failure here makes gtest skip the test body, so the tests can read through module_
  // without checking it again.
  void SetUp() override { ASSERT_NE(module_, nullptr) << "LoadLibraryW: " << GetLastError(); }

  // An HMODULE from LoadLibraryW is the address where the image is mapped, so the DOS header is
  // found right there.
  static const uint8_t* base() { return reinterpret_cast<const uint8_t*>(module_); }
  static const IMAGE_NT_HEADERS64* headers() {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base());
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base() + dos->e_lfanew);
  }
  // An entry whose VirtualAddress is 0 means the image has no such table; the tests assert on that
  // before they pass the address to at().
  static const IMAGE_DATA_DIRECTORY& directory(int index) {
    return headers()->OptionalHeader.DataDirectory[index];
  }
  // Relative virtual addresses count from the base of the mapped image. The loader has already
  // placed the sections, so adding the base is enough; the same sum on the raw file's bytes would
  // miss, since file offsets differ.
  template <class T>
  static const T* at(DWORD rva) {
    return reinterpret_cast<const T*>(base() + rva);
  }

  // Static because gtest builds a new fixture object for each test, while the loaded module has to
  // carry over between them.
  static std::wstring* path_;
  static HMODULE module_;
};

std::wstring* ModuleImage::path_ = nullptr;
HMODULE ModuleImage::module_ = nullptr;

TEST_F(ModuleImage, ExportsExactlyTheFourEntryPoints) {
  const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  // NumberOfFunctions counts address slots, named or not. A fifth function exported without a name
  // would leave the name list below unchanged but raise this count to 5.
  EXPECT_EQ(exports->NumberOfFunctions, 4u) << "no exports by ordinal only";
  std::vector<std::string> names;
  // The name table is itself an array of relative addresses, so each name takes a second at().
  const auto* nameRvas = at<DWORD>(exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.emplace_back(at<char>(nameRvas[i]));
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject",
                                             "DllRegisterServer", "DllUnregisterServer"};
  EXPECT_EQ(names, expected);
  // This is the name the linker recorded inside the export directory, which does not depend on
  // what the file on disk is called.
  EXPECT_STREQ(at<char>(exports->Name), "velcvxapo64.dll");
}

// Linked statically: every DLL it imports is one of the system's.
TEST_F(ModuleImage, ImportsOnlySystemDlls) {
  const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  WCHAR system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::vector<std::string> names;
  // The descriptor array carries no count; it ends with a zeroed entry, so a Name of 0 stops the
  // loop.
  for (const auto* d = at<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d->Name != 0; ++d) {
    const std::string name = at<char>(d->Name);
    names.push_back(name);
    SCOPED_TRACE(name);
    const std::filesystem::path inSystem = std::filesystem::path(system) / name;
    EXPECT_TRUE(std::filesystem::exists(inSystem)) << "not a system DLL";
    // DLL names ignore case on Windows, so the search runs on a lower-case copy. It matches
    // substrings, so a name such as libgcc_s_seh-1.dll is caught by "libgcc".
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Checked apart from the directory test, since a runtime DLL copied into the system directory
    // would pass that one.
    for (const char* runtime : {"libstdc++", "libgcc", "libwinpthread"}) {
      EXPECT_EQ(lower.find(runtime), std::string::npos) << "a compiler runtime DLL";
    }
  }
  EXPECT_FALSE(names.empty());
}

// The registration record is in a section of its own, named RT_DATA, and
// is what GetRegistrationProperties copies.
TEST_F(ModuleImage, RegistrationRecordLivesInItsOwnSection) {
  const IMAGE_NT_HEADERS64* nt = headers();
  // The section table starts right after the optional header, whose real length is in the file
  // header.
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const uint8_t*>(&nt->OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader);
  const IMAGE_SECTION_HEADER* rtData = nullptr;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    // Section names fill 8 bytes, padded with zeros, and have no terminator when all 8 are used.
    // The bound of 8 keeps the read inside the field and still covers the terminator of "RT_DATA",
    // so "RT_DATA2" does not match.
    if (std::strncmp(reinterpret_cast<const char*>(sections[i].Name), "RT_DATA", 8) == 0) {
      rtData = &sections[i];
    }
  }
  ASSERT_NE(rtData, nullptr);
  // Keeps the memcmp at the end within the section.
  ASSERT_GE(rtData->Misc.VirtualSize, sizeof(APO_REG_PROPERTIES));

  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  // Going through void (*)() is the form GCC accepts without a warning about casting between
  // unlike function types.
  const auto getClassObject = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllGetClassObject")));
  ASSERT_NE(getClassObject, nullptr);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(apo::CLSID_VelCvxAPO, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IAudioProcessingObject* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAudioProcessingObject, reinterpret_cast<void**>(&object)),
            S_OK);
  factory->Release();
  APO_REG_PROPERTIES* props = nullptr;
  ASSERT_EQ(object->GetRegistrationProperties(&props), S_OK);
  // Compares from the section's first byte, so the record has to come first in it; anything placed
  // ahead of it fails the test.
  EXPECT_EQ(std::memcmp(at<uint8_t>(rtData->VirtualAddress), props, sizeof(APO_REG_PROPERTIES)), 0);
  CoTaskMemFree(props);
  object->Release();
}

// Returns a copy of the resource, or an empty vector when the module has none with that id and
// type. The locked pointer refers to the loaded module and needs no release.
std::vector<uint8_t> resourceBytes(HMODULE module, UINT id, LPCWSTR type) {
  HRSRC info = FindResourceW(module, resourceId(id), type);
  if (info == nullptr) return {};
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, info)));
  return std::vector<uint8_t>(data, data + SizeofResource(module, info));
}

TEST_F(ModuleImage, RegistrarScriptsAreTheRgsFiles) {
  struct Case {
    UINT id;
    const char* file;
  };
  for (const Case& c : {Case{IDR_VELCVXAPO_APPID, "velcvxapo_appid.rgs"},
                        Case{IDR_VELCVXAPO, "velcvxapo_class.rgs"}}) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> expected =
        fileBytes(std::string(VELCVX_APO_RESOURCES_DIR) + "/" + c.file);
    // Without this, an unreadable script and an absent resource would both be empty and compare
    // equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(resourceBytes(module_, c.id, L"REGISTRY"), expected);
  }
}

TEST_F(ModuleImage, StringTableAndVersionInformation) {
  WCHAR name[64] = {};
  ASSERT_GT(LoadStringW(module_, IDS_PROJNAME, name, 64), 0);
  EXPECT_EQ(std::wstring(name), L"VelCvxApo");

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_->c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_->c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The query "\\" asks for the root block. The pointer returned here, like those for the strings
  // below, points into info, so info must outlive them and nothing is freed.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_EQ(fixedSize, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  struct Value {
    const wchar_t* name;
    const wchar_t* text;
  };
  const Value values[] = {
      {L"CompanyName", L"Velmora Audio"},
      {L"FileDescription", L"VELMORA Clarivox APO"},
      {L"FileVersion", L"2.0.0.1"},
      {L"OriginalFilename", L"velcvxapo64.dll"},
      {L"ProductName", L"VELMORA Clarivox APO"},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(velcvx::platform::toUtf8(WString(v.name)));
    wchar_t* text = nullptr;
    UINT chars = 0;
    // 040904B0 is the string table's key in hex: language 0409, US English, then code page 04B0,
    // which is 1200, Unicode.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + v.name;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &chars));
    EXPECT_EQ(std::wstring(text), v.text);
  }
}

// TYPELIB 1 is a real type library: the system loads it from the module
// and finds the library, the class and the interfaces with their methods.
TEST_F(ModuleImage, TypeLibraryDescribesTheClassAndItsInterfaces) {
  ITypeLib* library = nullptr;
  // REGKIND_NONE loads the library without registering it, so the test leaves the registry alone.
  ASSERT_EQ(LoadTypeLibEx(path_->c_str(), REGKIND_NONE, &library), S_OK);
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  EXPECT_TRUE(IsEqualGUID(attributes->guid, apo::LIBID_VelCvxAPOLib));
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  EXPECT_EQ(attributes->lcid, 0x0409u);
  EXPECT_EQ(attributes->syskind, SYS_WIN64);
  library->ReleaseTLibAttr(attributes);

  // The system's interface ids as published (typed here, not taken from
  // our declarations).
  static constexpr GUID kPublishedApo = {
      0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
  static constexpr GUID kPublishedApoRt = {
      0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
  static constexpr GUID kPublishedApoConfiguration = {
      0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};
  static constexpr GUID kPublishedSystemEffects = {
      0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}};
  static constexpr GUID kPublishedMediaType = {
      0x4E997F73, 0xB71F, 0x4798, {0x87, 0x3B, 0xED, 0x7D, 0xFC, 0xF1, 0x5B, 0x4D}};
  struct Case {
    const char* name;
    const GUID* guid;
    TYPEKIND kind;
    // Inherited methods are not counted, so an interface that adds none to its base has 0 here.
    // The base itself counts as one implemented interface, which is why each interface row ends in
    // 1.
    int functions;   // methods of its own (interfaces)
    int interfaces;  // implemented interfaces (the class)
  };
  const Case cases[] = {
      {"VelCvxAPO", &apo::CLSID_VelCvxAPO, TKIND_COCLASS, 0, 5},
      {"IVelCvxAPO", &apo::IID_IVelCvxAPO, TKIND_INTERFACE, 0, 1},
      {"IAudioProcessingObject", &kPublishedApo, TKIND_INTERFACE, 7, 1},
      {"IAudioProcessingObjectRT", &kPublishedApoRt, TKIND_INTERFACE, 3, 1},
      {"IAudioProcessingObjectConfiguration", &kPublishedApoConfiguration, TKIND_INTERFACE, 2, 1},
      {"IAudioSystemEffects", &kPublishedSystemEffects, TKIND_INTERFACE, 0, 1},
      {"IAudioMediaType", &kPublishedMediaType, TKIND_INTERFACE, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ITypeInfo* info = nullptr;
    // Looks the type up by its GUID, so a type declared in the library under another id fails
    // here, before its counts are compared.
    ASSERT_EQ(library->GetTypeInfoOfGuid(*c.guid, &info), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->typekind, c.kind);
    EXPECT_EQ(type->cFuncs, c.functions);
    EXPECT_EQ(type->cImplTypes, c.interfaces);
    if (c.kind == TKIND_COCLASS) {
      // The default interface is IVelCvxAPO.
      for (UINT i = 0; i < type->cImplTypes; ++i) {
        INT flags = 0;
        ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
        if ((flags & IMPLTYPEFLAG_FDEFAULT) == 0) continue;
        HREFTYPE ref = 0;
        ITypeInfo* implemented = nullptr;
        TYPEATTR* implementedType = nullptr;
        // The reference handle has meaning only to the type info that issued it, so the same info
        // object must turn it into the interface's own description.
        ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
        ASSERT_EQ(info->GetRefTypeInfo(ref, &implemented), S_OK);
        ASSERT_EQ(implemented->GetTypeAttr(&implementedType), S_OK);
        EXPECT_TRUE(IsEqualGUID(implementedType->guid, apo::IID_IVelCvxAPO));
        implemented->ReleaseTypeAttr(implementedType);
        implemented->Release();
      }
    }
    // The attributes belong to the type info that handed them out and go back to it before it is
    // released.
    info->ReleaseTypeAttr(type);
    info->Release();
  }
  library->Release();
}

}  // namespace
}  // namespace velcvx::windows_test
