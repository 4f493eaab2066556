#include "install/endpoint/endpoint_doctor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/os_services.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"

namespace velcvx::tools::endpoint {

namespace {

uint32_t littleEndian(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

Check checkModule(const std::string& path) {
  Check c;
  c.title = "the module file exists and is 64-bit";
  if (path.empty()) {
    c.detail = "the class is not registered, so no module file is named";
    c.fix = "register the module: cvx setup install (or regsvr32 velcvxapo64.dll)";
    return c;
  }
  std::string problem;
  c.ok = isModule64(path, problem);
  c.detail = c.ok ? path : path + ": " + problem;
  if (!c.ok) c.fix = "install again (cvx setup install) so that the registration names the module";
  return c;
}

Check checkClass() {
  Check c;
  c.title = "the COM class is registered";
  Key key;
  const LSTATUS rc = key.open(HKEY_CLASSES_ROOT, kInprocServerKeyPath, KEY_READ);
  std::optional<WString> threading;
  if (rc == ERROR_SUCCESS) {
    if (auto v = key.read(WSTR("ThreadingModel"))) threading = stringOf(*v);
  }
  c.ok = rc == ERROR_SUCCESS && threading && platform::wideEqualNoCase(*threading, WSTR("Both"));
  c.detail = rc != ERROR_SUCCESS ? explainStatus(rc, "HKEY_CLASSES_ROOT\\" + narrow(kInprocServerKeyPath))
             : c.ok ? "HKEY_CLASSES_ROOT\\" + narrow(kInprocServerKeyPath) + ", ThreadingModel Both"
                    : "ThreadingModel is not \"Both\"";
  if (!c.ok) c.fix = "register the module again: cvx setup install (or regsvr32 velcvxapo64.dll)";
  return c;
}

Check checkApoRegistration() {
  Check c;
  c.title = "the audio engine's registration of the effect is there";
  Key key;
  const LSTATUS rc = key.open(HKEY_CLASSES_ROOT, kApoKeyPath, KEY_READ);
  c.ok = rc == ERROR_SUCCESS && key.read(WSTR("FriendlyName")).has_value() &&
         key.read(WSTR("APOInterface0")).has_value();
  c.detail = rc != ERROR_SUCCESS ? explainStatus(rc, "HKEY_CLASSES_ROOT\\" + narrow(kApoKeyPath))
             : c.ok              ? "HKEY_CLASSES_ROOT\\" + narrow(kApoKeyPath)
                                 : "the key lacks FriendlyName or APOInterface0";
  if (!c.ok) c.fix = "register the module again: cvx setup install (or regsvr32 velcvxapo64.dll)";
  return c;
}

Check checkSettings(const DoctorOptions& options) {
  Check c;
  c.title = "the settings keep the effect on";
  if (!options.settingsVerdict) {
    c.ok = true;
    c.detail = "not checked";
    return c;
  }
  c.ok = options.settingsVerdict(c.detail);
  if (!c.ok) c.fix = "cvx settings show says why; cvx settings reset writes the defaults";
  return c;
}

bool bound(const EndpointInfo& info, std::string& why) {
  if (!info.hasFxProperties()) {
    why = "its FxProperties key is gone";
    return false;
  }
  if (!info.oursRuns()) {
    why = info.usesCurrentSlots() && (isOurClsid(info.preMix) || isOurClsid(info.postMix))
              ? "it now uses the current effect slots, so Windows ignores the pre-mix binding"
              : "the effect is no longer in its effect settings (a driver or Windows update "
                "rewrites them)";
    return false;
  }
  const bool streamSlot =
      isOurClsid(info.stream) || std::any_of(info.compositeStream.begin(), info.compositeStream.end(),
                                             [](const WString& c) { return isOurClsid(c); });
  if (streamSlot && !std::any_of(info.streamModes.begin(), info.streamModes.end(),
                                 [](const WString& m) {
                                   return platform::wideEqualNoCase(m, kDefaultModeText);
                                 })) {
    why = "the stream slot's processing modes lack the default mode";
    return false;
  }
  return true;
}

void checkEndpoints(std::vector<Check>& checks) {
  std::vector<EndpointInfo> all;
  std::string problem;
  if (!listEndpoints(all, problem)) {
    checks.push_back({"the render endpoints can be read", false, problem,
                      "run cvx from a prompt opened with 'Run as administrator'"});
    return;
  }
  bool anyRuns = false;
  for (const EndpointInfo& info : all) {
    const std::string who = narrow(info.id) +
                            (info.friendlyName.empty() ? "" : " \"" + narrow(info.friendlyName) + "\"");
    std::string why;
    const bool isBound = bound(info, why);
    if (isBound && !info.enhancementsOff) anyRuns = true;
    if (!info.backedUp && !isBound) continue;
    Check b;
    b.title = "endpoint " + who + " is bound";
    b.ok = isBound;
    b.detail = isBound ? std::string(info.backedUp ? "attached by cvx, " : "bound outside cvx, ") +
                             slotName(info.backedUp ? info.backupSlot : Slot::stream) + " slot"
                       : why;
    if (!b.ok) b.fix = "cvx endpoint doctor --repair (or cvx endpoint attach " + narrow(info.id) + ")";
    checks.push_back(b);
    Check e;
    e.title = "endpoint " + who + " has its enhancements on";
    e.ok = !info.enhancementsOff;
    e.detail = e.ok ? "on" : "off: Windows runs none of its effects";
    if (!e.ok) {
      e.fix = "cvx endpoint doctor --repair, or tick 'Enable audio enhancements' in the device's "
              "properties";
    }
    checks.push_back(e);
  }
  // Attached endpoints that are gone altogether (a driver update may give
  // a device a new endpoint id).
  for (const WString& id : attachedEndpointIds()) {
    const bool listed = std::any_of(all.begin(), all.end(), [&](const EndpointInfo& e) {
      return platform::wideEqualNoCase(e.id, id);
    });
    if (listed) continue;
    checks.push_back({"endpoint " + narrow(id) + " that cvx attached still exists", false,
                      "it is no longer among the render endpoints (a driver update may have given "
                      "the device a new id)",
                      "attach the device again under its new id (cvx endpoint list); the old "
                      "backup is kept in case the endpoint comes back"});
  }
  Check any;
  any.title = "an endpoint runs the effect";
  any.ok = anyRuns;
  any.detail = anyRuns ? "yes" : "no render endpoint has the effect bound with enhancements on";
  if (!anyRuns) any.fix = "cvx endpoint attach --default (see cvx endpoint list)";
  checks.push_back(any);
}

Check checkUnsignedLoading() {
  Check c;
  c.title = "the audio engine loads unsigned modules (DisableProtectedAudioDG)";
  Key key;
  std::optional<uint32_t> word;
  if (key.open(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath, KEY_READ) == ERROR_SUCCESS) {
    if (auto v = key.read(kDisableProtectedAudioDgValue)) word = dwordOf(*v);
  }
  c.ok = word == 1u;
  c.detail =
      c.ok ? "HKEY_LOCAL_MACHINE\\" + narrow(kAudioPolicyKeyPath) + " DisableProtectedAudioDG = 1"
           : "the module is not signed, and recent Windows runs effects in a protected audio\n"
             "    engine process that loads only signed modules. DisableProtectedAudioDG = 1\n"
             "    (REG_DWORD under HKEY_LOCAL_MACHINE\\" +
                 narrow(kAudioPolicyKeyPath) +
                 ")\n"
                 "    lets it load unsigned ones: any unsigned effect module of any endpoint then\n"
                 "    runs in the audio engine, which weakens the protection of the audio path\n"
                 "    (for instance of protected content) on the whole machine";
  if (!c.ok) {
    c.fix = "if you accept that: cvx endpoint doctor --allow-unsigned (cvx setup remove "
            "restores it)";
  }
  return c;
}

}  // namespace

// The earlier state goes under Saved\Audio; its Absent value, written last,
// marks a complete save.
bool allowUnsignedModules(std::string& result) {
  Key audio;
  LSTATUS rc = audio.create(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath,
                            KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) {
    result = explainStatus(rc, "HKEY_LOCAL_MACHINE\\" + narrow(kAudioPolicyKeyPath));
    return false;
  }
  const std::optional<RegValue> current = audio.read(kDisableProtectedAudioDgValue);
  if (current && dwordOf(*current) == 1u) {
    result = "DisableProtectedAudioDG is 1 already";
    return true;
  }
  Key saved;
  const bool savedBefore =
      saved.open(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath, KEY_READ) == ERROR_SUCCESS &&
      saved.read(kBackupAbsentValue).has_value();
  if (!savedBefore) {
    deleteTree(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath);
    WString valuesPath = WString(kAudioPolicyBackupKeyPath) + WCHAR('\\') + kBackupValuesSubkey;
    Key values;
    rc = values.create(HKEY_LOCAL_MACHINE, valuesPath, KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS && current) rc = values.write(kDisableProtectedAudioDgValue, *current);
    if (rc == ERROR_SUCCESS) rc = saved.create(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath, KEY_ALL_ACCESS);
    std::vector<WString> absent;
    if (!current) absent.emplace_back(kDisableProtectedAudioDgValue);
    if (rc == ERROR_SUCCESS) rc = saved.write(kBackupAbsentValue, stringListValue(absent));
    if (rc != ERROR_SUCCESS) {
      deleteTree(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath);
      result = explainStatus(rc, "cvx's key") + "; DisableProtectedAudioDG left as it was";
      return false;
    }
  }
  rc = audio.write(kDisableProtectedAudioDgValue, dwordValue(1));
  if (rc != ERROR_SUCCESS) {
    result = explainStatus(rc, "DisableProtectedAudioDG");
    return false;
  }
  result = "set DisableProtectedAudioDG = 1 (REG_DWORD); the audio engine loads unsigned modules "
           "after the Windows Audio service restarts";
  return true;
}

bool DoctorResult::allHold() const {
  return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
}

std::string registeredModulePath() {
  Key key;
  if (key.open(HKEY_CLASSES_ROOT, kInprocServerKeyPath, KEY_READ) != ERROR_SUCCESS) return {};
  const auto v = key.read(WStringView());
  if (!v) return {};
  const auto text = stringOf(*v);
  if (!text) return {};
  return narrow(v->type == REG_EXPAND_SZ ? platform::expandEnvironmentStrings(*text) : *text);
}

bool isModule64(const std::string& path, std::string& problem) {
  const std::filesystem::path file = platform::pathFromUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    problem = "the file does not exist or cannot be read";
    return false;
  }
  std::vector<uint8_t> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.size() >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
    const uint32_t pe = littleEndian(head, 0x3C, 4);
    if (pe + 26 > head.size() || littleEndian(head, pe, 4) != 0x00004550u) {
      problem = "not a Windows module (no PE header)";
      return false;
    }
    const uint32_t machine = littleEndian(head, pe + 4, 2);
    const uint32_t magic = littleEndian(head, pe + 24, 2);
    if (machine != 0x8664u || magic != 0x20Bu) {
      problem = "a 32-bit or non-x64 module: the 64-bit audio engine cannot load it";
      return false;
    }
    return true;
  }
  if (platform::kLoadsElfModules && head.size() >= 20 && head[0] == 0x7F && head[1] == 'E' &&
      head[2] == 'L' && head[3] == 'F') {
    if (head[4] != 2 || littleEndian(head, 18, 2) != 62u) {
      problem = "not a 64-bit x86-64 shared object";
      return false;
    }
    return true;
  }
  problem = "not a module file";
  return false;
}

bool restoreAudioPolicy(std::string& problem) {
  Key saved;
  if (saved.open(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath, KEY_READ) != ERROR_SUCCESS) {
    return true;
  }
  const auto absentValue = saved.read(kBackupAbsentValue);
  if (!absentValue) {  // never completed: nothing was changed
    saved = Key();
    deleteTree(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath);
    return true;
  }
  Key audio;
  LSTATUS rc = audio.open(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (rc == ERROR_SUCCESS) {
    Key values;
    std::vector<NamedValue> list;
    if (values.openSubkey(saved, kBackupValuesSubkey, KEY_READ) == ERROR_SUCCESS) values.values(list);
    for (const NamedValue& v : list) {
      if (rc == ERROR_SUCCESS) rc = audio.write(v.name, v.value);
    }
    for (const WString& name : stringListOf(*absentValue).value_or(std::vector<WString>{})) {
      if (rc == ERROR_SUCCESS) rc = audio.remove(name);
    }
  }
  if (rc != ERROR_SUCCESS) {
    problem = explainStatus(rc, "DisableProtectedAudioDG");
    return false;
  }
  saved = Key();
  rc = deleteTree(HKEY_LOCAL_MACHINE, kAudioPolicyBackupKeyPath);
  if (rc != ERROR_SUCCESS) {
    problem = explainStatus(rc, "cvx's saved audio policy");
    return false;
  }
  return true;
}

DoctorResult runDoctor(const DoctorOptions& options) {
  DoctorResult result;
  if (options.repair) {
    for (const WString& id : attachedEndpointIds()) {
      EndpointInfo info;
      std::string problem, why;
      if (!findEndpoint(id, info, problem)) {
        result.repairs.push_back(problem);
        continue;
      }
      if (bound(info, why) && !info.enhancementsOff) continue;
      const Report r = attach(id, AttachOptions{});
      result.repairs.push_back(r.message);
    }
  }
  if (options.allowUnsigned) {
    std::string text;
    allowUnsignedModules(text);
    result.repairs.push_back(text);
  }
  const std::string module = registeredModulePath();
  result.checks.push_back(checkModule(module));
  result.checks.push_back(checkClass());
  result.checks.push_back(checkApoRegistration());
  result.checks.push_back(checkSettings(options));
  checkEndpoints(result.checks);
  result.checks.push_back(checkUnsignedLoading());
  return result;
}

}  // namespace velcvx::tools::endpoint
