#include "install/endpoint/testing/synthetic_endpoints.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include "tools/host/default_settings.h"
#else
#include <aclapi.h>
#endif

#include "install/endpoint/endpoint_keys.h"

namespace velcvx::tools::endpoint::testing {

namespace {

// PKEY_FX_Association (KSNODETYPE_ANY) and PKEY_FX_UserInterfaceClsid:
// values an endpoint carries that attach must leave alone.
constexpr const WCHAR* kAssociationValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},0");
constexpr const WCHAR* kUiValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},3");
constexpr const WCHAR* kNullGuid = WSTR("{00000000-0000-0000-0000-000000000000}");
constexpr const WCHAR* kRawMode = WSTR("{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}");

struct Endpoint {
  const WCHAR* keyName;
  DWORD state;
  const char* friendlyName;
  bool hasFx;
  std::vector<std::pair<const WCHAR*, RegValue>> fx;
};

std::vector<Endpoint> endpoints() {
  const RegValue association = stringValue(kNullGuid);
  return {
      {kOemStream, kStateActive, "Speakers (OEM Audio)", true,
       {{kAssociationValue, association},
        {kUiValue, stringValue(WSTR("{0E0E0E0E-5F50-4000-8000-000000000003}"))},
        {kStreamValue, stringValue(kOemSfx)},
        {kModeValue, stringValue(kOemMfx)},
        {kStreamModesValue, stringListValue({kDefaultModeText, kRawMode})},
        {kDisableSysFxValue, dwordValue(0)}}},
      {kLegacyOnly, kStateActive, "Headphones (Legacy Audio)", true,
       {{kAssociationValue, association},
        {kPreMixValue, stringValue(kOemLfx)},
        {kPostMixValue, stringValue(kOemGfx)},
        {kDisableSysFxValue, dwordValue(1)}}},
      {kNoFx, kStateActive, "HDMI Output (No Effects)", false, {}},
      {kComposite, kStateActive, "Line Out (Composite Audio)", true,
       {{kAssociationValue, association},
        {kCompositeStreamValue, stringListValue({kOemCompositeA, kOemCompositeB})},
        {kStreamModesValue, stringListValue({kDefaultModeText})}}},
      {kEmptySlots, kStateUnplugged | 0x10000000, "Front Panel (Plain)", true,
       {{kAssociationValue, association}}},
      {kDisabled, kStateDisabled, "Digital Output (Disabled)", true,
       {{kAssociationValue, association}}},
  };
}

void collect(const Key& key, const std::string& prefix, std::vector<TreeEntry>& out) {
  std::vector<NamedValue> values;
  key.values(values);
  for (const NamedValue& v : values) out.push_back({prefix + narrow(v.name), v.value});
  std::vector<WString> subkeys;
  key.subkeys(subkeys);
  for (const WString& s : subkeys) {
    out.push_back({prefix + narrow(s) + "\\", RegValue{0xFFFFFFFFu, {}}});
    Key sub;
    if (sub.openSubkey(key, s, KEY_READ) == ERROR_SUCCESS) collect(sub, prefix + narrow(s) + "\\", out);
  }
}

}  // namespace

WString endpointId(const WCHAR* keyName) { return WString(kRenderIdPrefix) + keyName; }

WString endpointPath(const WCHAR* keyName) {
  return WString(kRenderKeyPath) + WCHAR('\\') + keyName;
}

bool writeSyntheticEndpoints() {
  for (const Endpoint& e : endpoints()) {
    const WString path = endpointPath(e.keyName);
    Key key, properties;
    if (key.create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    if (key.write(kDeviceStateValue, dwordValue(e.state)) != ERROR_SUCCESS) return false;
    if (properties.create(HKEY_LOCAL_MACHINE, path + WCHAR('\\') + kPropertiesSubkey,
                          KEY_ALL_ACCESS) != ERROR_SUCCESS) {
      return false;
    }
    if (properties.write(kFriendlyNameValue, stringValue(wide(e.friendlyName))) != ERROR_SUCCESS ||
        properties.write(kDeviceDescValue, stringValue(WSTR("Speakers"))) != ERROR_SUCCESS) {
      return false;
    }
    if (!e.hasFx) continue;
    Key fx;
    if (fx.create(HKEY_LOCAL_MACHINE, path + WCHAR('\\') + kFxPropertiesSubkey, KEY_ALL_ACCESS) !=
        ERROR_SUCCESS) {
      return false;
    }
    for (const auto& [name, value] : e.fx) {
      if (fx.write(name, value) != ERROR_SUCCESS) return false;
    }
  }
  return true;
}

void removeSyntheticEndpoints() {
  for (const Endpoint& e : endpoints()) deleteTree(HKEY_LOCAL_MACHINE, endpointPath(e.keyName));
}

std::vector<TreeEntry> snapshot(HKEY root, const WString& path) {
  std::vector<TreeEntry> out;
  Key key;
  if (key.open(root, path, KEY_READ) == ERROR_SUCCESS) collect(key, "", out);
  return out;
}

#if defined(_WIN32)
namespace {

bool keyExists(HKEY root, const WCHAR* path) {
  Key k;
  return k.open(root, path, KEY_READ) == ERROR_SUCCESS;
}

}  // namespace
#endif

struct ScratchEndpoints::State {
#if !defined(_WIN32)
  ScopedRegistryStore store;
#else
  bool classWasRegistered = false;
  bool apoWasRegistered = false;
  bool audioKeyExisted = false;
#endif
};

ScratchEndpoints::ScratchEndpoints() : state_(new State) {}

bool ScratchEndpoints::begin(std::string& problem) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "cvx-endpoints-").string();
  for (int i = 0; folder_.empty() && i < 1000; ++i) {
    const std::string candidate = pattern + std::to_string(GetCurrentThreadId()) + "-" +
                                  std::to_string(i);
    if (std::filesystem::create_directory(candidate, ec)) folder_ = candidate;
  }
  if (folder_.empty()) {
    problem = "no test folder";
    return false;
  }
#if !defined(_WIN32)
  if (!state_->store.createTemporary(problem)) return false;
#else
  state_->classWasRegistered = keyExists(HKEY_CLASSES_ROOT, kClassKeyPath);
  state_->apoWasRegistered = keyExists(HKEY_CLASSES_ROOT, kApoKeyPath);
  state_->audioKeyExisted = keyExists(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath);
  removeSyntheticEndpoints();
  deleteTree(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Velmora"));
#endif
  if (!writeSyntheticEndpoints()) {
    problem = "cannot write the synthetic endpoints";
    return false;
  }
  return true;
}

ScratchEndpoints::~ScratchEndpoints() {
#if defined(_WIN32)
  removeSyntheticEndpoints();
  deleteTree(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Velmora"));
  if (!state_->classWasRegistered) deleteTree(HKEY_CLASSES_ROOT, kClassKeyPath);
  if (!state_->apoWasRegistered) deleteTree(HKEY_CLASSES_ROOT, kApoKeyPath);
  Key audio;
  if (audio.open(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath, KEY_SET_VALUE) == ERROR_SUCCESS) {
    audio.remove(kDisableProtectedAudioDgValue);
  }
  audio = Key();
  if (!state_->audioKeyExisted) deleteTree(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath);
#endif
  delete state_;
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

#if defined(_WIN32)
namespace {

// Replaces the DACL of root\path by one entry granting `access` to everyone.
bool setEveryonesAccess(HKEY root, const WString& path, DWORD access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  bool ok = false;
  if (AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = access;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &entry, nullptr, &acl) == ERROR_SUCCESS) {
      ok = SetSecurityInfo(key, SE_REGISTRY_KEY,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, acl, nullptr) == ERROR_SUCCESS;
      LocalFree(acl);
    }
    FreeSid(everyone);
  }
  RegCloseKey(key);
  return ok;
}

}  // namespace

ReadOnlyKey::ReadOnlyKey(HKEY root, WString path) : root_(root), path_(std::move(path)) {
  applied_ = setEveryonesAccess(root_, path_, KEY_READ);
}

ReadOnlyKey::~ReadOnlyKey() {
  if (applied_) setEveryonesAccess(root_, path_, KEY_ALL_ACCESS);
}
#endif

}  // namespace velcvx::tools::endpoint::testing
