// Test-only helpers for the tests that drive the built module velcvxapo64
// the way a host does: load it at run time, look up its exports, create the
// object through its class factory, read the registry store it wrote, and
// inspect the module file (dynamic symbols, sections, embedded bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apo/testing/apo_test_support.h"
#include "apo/velcvx_ids.h"
#include "platform/apo_model.h"
#include "platform/wide_string.h"

namespace velcvx::apo::testing {

using WString = velcvx::platform::WString;

// The four entry points of one loaded copy of the module.
struct ModuleExports {
  HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*DllCanUnloadNow)() = nullptr;
  HRESULT (*DllRegisterServer)() = nullptr;
  HRESULT (*DllUnregisterServer)() = nullptr;
};

// A module loaded with LoadLibraryW. Modules stay loaded for the life of the
// test process (as the audio engine's host keeps them).
class LoadedModule {
 public:
  // Loads the file at `path`; failures are test failures (see ok()).
  explicit LoadedModule(const std::string& path);
  // The module this test binary was built with, loaded once.
  static LoadedModule& built();
  static std::string builtPath();

  bool ok() const { return handle_ != nullptr && exports_.DllGetClassObject != nullptr; }
  const ModuleExports& exports() const { return exports_; }
  const ModuleExports* operator->() const { return &exports_; }
  const std::string& path() const { return path_; }
  std::string error() const { return error_; }

  // The class factory for VelCvxAPO (one reference).
  ComPtr<IClassFactory> factory() const;
  // A new plain object, as IUnknown.
  ComPtr<IUnknown> createObject() const;

 private:
  std::string path_;
  std::string error_;
  HMODULE handle_ = nullptr;
  ModuleExports exports_;
};

// QueryInterface into a ComPtr (empty on failure).
template <class T>
ComPtr<T> query(IUnknown* object, REFIID iid) {
  ComPtr<T> out;
  if (object == nullptr || FAILED(object->QueryInterface(iid, out.putVoid()))) return {};
  return out;
}

inline constexpr GUID kSubFormatFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

// ---------------------------------------------------------------------------
// Driving the object.

// The object with its four interfaces.
struct Apo {
  ComPtr<IUnknown> unknown;
  ComPtr<IAudioProcessingObject> apo;
  ComPtr<IAudioProcessingObjectRT> rt;
  ComPtr<IAudioProcessingObjectConfiguration> config;

  static Apo create(const LoadedModule& module) {
    Apo a;
    a.unknown = module.createObject();
    a.apo = query<IAudioProcessingObject>(a.unknown.get(), IID_IAudioProcessingObject);
    a.rt = query<IAudioProcessingObjectRT>(a.unknown.get(), IID_IAudioProcessingObjectRT);
    a.config = query<IAudioProcessingObjectConfiguration>(a.unknown.get(),
                                                          IID_IAudioProcessingObjectConfiguration);
    return a;
  }
  bool ok() const { return unknown && apo && rt && config; }

  HRESULT initialize() {
    APOInitSystemEffects init{};
    init.APOInit.cbSize = sizeof init;
    init.APOInit.clsid = CLSID_VelCvxAPO;
    return apo->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init));
  }
};

// One input and one output connection descriptor over host media types.
struct Connections {
  explicit Connections(const FormatBytes& inFormat, const FormatBytes& outFormat)
      : inType(inFormat), outType(outFormat) {
    in.Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
    in.u32MaxFrameCount = 480;
    in.pFormat = &inType;
    in.u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
    out = in;
    out.pFormat = &outType;
  }
  explicit Connections(const FormatBytes& format) : Connections(format, format) {}

  HRESULT lock(IAudioProcessingObjectConfiguration* config) {
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    return config->LockForProcess(1, ins, 1, outs);
  }

  HostMediaType inType;
  HostMediaType outType;
  APO_CONNECTION_DESCRIPTOR in{};
  APO_CONNECTION_DESCRIPTOR out{};
};

// Buffers for one APOProcess call.
struct Buffers {
  explicit Buffers(UINT32 frames, bool inPlace = false)
      : input(frames * 2), output(frames * 2, kUntouched) {
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.001f * static_cast<float>(i % 500) - 0.25f;
    in.pBuffer = reinterpret_cast<UINT_PTR>(input.data());
    in.u32ValidFrameCount = frames;
    in.u32BufferFlags = BUFFER_VALID;
    in.u32Signature = APO_CONNECTION_PROPERTY_SIGNATURE;
    out.pBuffer = inPlace ? in.pBuffer : reinterpret_cast<UINT_PTR>(output.data());
    out.u32ValidFrameCount = kUntouchedCount;
    out.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(kUntouchedFlags);
    out.u32Signature = APO_CONNECTION_PROPERTY_SIGNATURE;
  }
  void process(IAudioProcessingObjectRT* rt) {
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    rt->APOProcess(1, ins, 1, outs);
  }
  bool outputUntouched() const {
    for (float s : output) {
      if (s != kUntouched) return false;
    }
    return true;
  }
  bool propertyUntouched() const {
    return out.u32ValidFrameCount == kUntouchedCount && out.u32BufferFlags == kUntouchedFlags;
  }

  static constexpr float kUntouched = 7.5f;
  static constexpr UINT32 kUntouchedCount = 0xBEEF;
  static constexpr int kUntouchedFlags = 0x55;
  std::vector<float> input;
  std::vector<float> output;
  APO_CONNECTION_PROPERTY in{};
  APO_CONNECTION_PROPERTY out{};
};

// ---------------------------------------------------------------------------
// Registry (read through this process's own registry functions, from the
// store the test has set up).

struct RegValue {
  WString name;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

bool keyExists(HKEY root, const WString& path);
std::vector<WString> subkeyNames(HKEY root, const WString& path);
// The values of a key in the store's enumeration order; empty when the key
// is missing.
std::vector<RegValue> keyValues(HKEY root, const WString& path);
std::optional<RegValue> keyValue(HKEY root, const WString& path, const WString& name);
// A REG_SZ value (name empty: the default value) without its terminator.
std::optional<WString> stringValue(HKEY root, const WString& path, const WString& name = {});
void createKey(HKEY root, const WString& path);
void setStringValue(HKEY root, const WString& path, const WString& name, const WString& value);

// The bytes of a REG_SZ value holding `text` with its terminator.
std::vector<uint8_t> regSzBytes(const WString& text);
std::vector<uint8_t> regDwordBytes(DWORD value);

WString wide(std::string_view utf8);
std::string narrow(const WString& text);
std::string guidText(const GUID& guid);

#if !defined(_WIN32)
// The directory or file the store uses for a key path of HKEY_CLASSES_ROOT
// (its components case-folded and encoded) under the current store root.
// (This platform layer's own store: POSIX only.)
std::filesystem::path classesRootEntry(std::initializer_list<std::u16string_view> components);
// The file name the store uses for a value.
std::string valueEntryName(std::u16string_view valueName);
#endif

// ---------------------------------------------------------------------------
// The module file.

std::vector<uint8_t> readFileBytes(const std::string& path);
#if !defined(_WIN32)
// Names of the symbols the module defines in its dynamic symbol table
// (global or weak, not undefined). (ELF: POSIX only.)
std::vector<std::string> definedDynamicSymbols(const std::vector<uint8_t>& elf);
// The contents of the section named `name`; nullopt when there is none.
std::optional<std::vector<uint8_t>> sectionContents(const std::vector<uint8_t>& elf,
                                                    const std::string& name);
#endif
// Offset of `needle` in `haystack`, or nullopt.
std::optional<size_t> findBytes(const std::vector<uint8_t>& haystack,
                                const std::vector<uint8_t>& needle);

// A version resource block (see apo/version_resource.h for the layout).
struct VersionBlock {
  uint16_t length = 0;
  uint16_t valueLength = 0;
  uint16_t type = 0;
  WString key;
  std::vector<uint8_t> value;
  std::vector<VersionBlock> children;
};
// Parses the block at `offset`; false when its lengths do not add up.
bool parseVersionBlock(const std::vector<uint8_t>& bytes, size_t offset, VersionBlock& out);

}  // namespace velcvx::apo::testing
